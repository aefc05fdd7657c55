#!/usr/bin/env python3
"""The lab's stand-in for a remote router's two serial servers.

Each serial server has a TCP port that carries the tunnel frames (2 bytes Length, big-endian, 1 signal byte,
Length data bytes) and a UDP port for the claim (B, C 00/01, D 01, D F0, T 01). Behind each server sits a
simulated serial device:

  echo        sends every data byte back; its input lines are wired like a loopback plug: CTS follows
              the client's RTS, DSR and DCD follow its DTR (a signal frame goes out when they change)
  pty:PATH    a pseudo-terminal whose slave is linked at PATH: a test opens PATH as "the machine's
              serial device", reads what the client sent and writes the machine's answers

The script file (INI, re-read for every request, like the portal stand-in's answers) shapes the claim
service, one section per server, [serial1] and [serial2]:

  silent = 1          answer no UDP request at all
  delay_ms = N        answer each UDP request N ms late
  holder = ADDR       the interface is held by ADDR (taken over whenever this value changes; empty: free)
  status = N          answer B with N instead of what the holder gives (1 held by another address, else 0)
  d01 = TEXT          the answer to D 01 (default "1")
  names = A,B,C,D     the description's four name fields
  a5 = TEXT           field 5 of the description's line A (the send delay in tenths of a millisecond with
                      the client's default factor); TEXT need not be a number
  description = TEXT  the whole answer to T 01 instead (\\n stands for a line end)
  signals = N         the signal byte the device sends when a client connects (pty device; default none)

Every request and connection is appended to the log, one line each: time, client address, what.
Standard library only, one thread. Runs until SIGTERM or SIGINT.
"""

import argparse
import configparser
import heapq
import os
import selectors
import signal
import socket
import sys
import time
import tty

IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
OUT_LIMIT = 1 << 20  # bytes queued to one connection before the server stops reading it

REQUESTS = {
    b"\x42": "B",
    b"\x43\x00": "C 00",
    b"\x43\x01": "C 01",
    b"\x44\x01": "D 01",
    b"\x44\xf0": "D F0",
    b"\x54\x01": "T 01",
}


def frame(signals, data=b""):
    return len(data).to_bytes(2, "big") + bytes([signals & 0xFF]) + data


class Router:
    def __init__(self, args):
        self.sel = selectors.DefaultSelector()
        self.timers = []  # (when, seq, action)
        self.seq = 0
        self.script_path = args.script
        self.log_path = args.log
        self.servers = []
        tcp_ports = [int(p) for p in args.tcp_ports.split(",")]
        udp_ports = [int(p) for p in args.udp_ports.split(",")]
        devices = [args.device1, args.device2]
        for i in range(2):
            self.servers.append(SerialServer(self, i + 1, args.bind, tcp_ports[i], udp_ports[i], devices[i]))

    # -- helpers shared by the servers
    def log(self, line):
        if not self.log_path:
            return
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (stamp, line))

    def script(self, number):
        """The section of the script for serial server `number` as a dict (empty when there is none)."""
        if not self.script_path:
            return {}
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.optionxform = str
        try:
            with open(self.script_path, encoding="utf-8") as f:
                cfg.read_file(f)
        except (OSError, configparser.Error) as e:
            print("router: script: %s" % e, file=sys.stderr, flush=True)
            return {}
        name = "serial%d" % number
        return dict(cfg.items(name)) if cfg.has_section(name) else {}

    def later(self, delay_s, action):
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay_s, self.seq, action))

    def run(self, stop):
        while not stop["now"]:
            timeout = 0.5
            if self.timers:
                timeout = max(0.0, min(timeout, self.timers[0][0] - time.monotonic()))
            for key, mask in self.sel.select(timeout):
                key.data(mask)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, action = heapq.heappop(self.timers)
                action()


class SerialServer:
    def __init__(self, router, number, address, tcp_port, udp_port, device):
        self.router = router
        self.number = number
        self.address = address
        self.holder = ""
        self.scripted_holder = None
        self.conn = None  # the one client connection; a new one replaces it
        self.dtr = self.rts = False
        self.device_signals = 0

        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
        self.listener.bind((address, tcp_port))
        self.listener.listen(4)
        self.listener.setblocking(False)
        router.sel.register(self.listener, selectors.EVENT_READ, self.accept)
        self.tcp_port = self.listener.getsockname()[1]

        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
        self.udp.bind((address, udp_port))
        self.udp.setblocking(False)
        router.sel.register(self.udp, selectors.EVENT_READ, self.datagram)
        self.udp_port = self.udp.getsockname()[1]

        self.device = device
        self.pty_master = self.pty_slave = None
        if device.startswith("pty:"):
            self.open_pty(device[4:])
        elif device != "echo":
            raise SystemExit("unknown device %r (echo or pty:PATH)" % device)

    def describe(self):
        return "serial %d: tcp %s port %d, udp port %d, device %s" % (
            self.number, self.address, self.tcp_port, self.udp_port, self.device)

    # -- the simulated serial device
    def open_pty(self, link):
        self.pty_master, self.pty_slave = os.openpty()
        tty.setraw(self.pty_slave)
        os.set_blocking(self.pty_master, False)
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(self.pty_slave), tmp)
        os.replace(tmp, link)
        self.router.sel.register(self.pty_master, selectors.EVENT_READ, self.pty_readable)

    def pty_readable(self, _mask):
        try:
            data = os.read(self.pty_master, 8192)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data and self.conn:
            self.conn.send(frame(self.device_signals, data))

    def from_client(self, signals, data):
        """A frame from the client: its line state, then its data for the device."""
        self.rts, self.dtr = bool(signals & 1), bool(signals & 2)
        if self.device == "echo":
            lines = (1 if self.rts else 0) | (6 if self.dtr else 0)
            if lines != self.device_signals:
                self.device_signals = lines
                if not data and self.conn:
                    self.conn.send(frame(lines))
            if data and self.conn:
                self.conn.send(frame(self.device_signals, data))
        elif data:
            try:
                os.write(self.pty_master, data)
            except OSError:
                pass  # the device's buffer is full: bytes are lost, as on a real line

    # -- TCP
    def accept(self, _mask):
        try:
            sock, peer = self.listener.accept()
        except OSError:
            return
        if self.conn:
            self.conn.close()
        self.conn = Connection(self, sock, peer[0])
        self.router.log("%s TCP %d connect" % (peer[0], self.tcp_port))
        script = self.router.script(self.number)
        if self.device != "echo" and script.get("signals", "").strip():
            try:
                self.device_signals = int(script["signals"], 0)
                self.conn.send(frame(self.device_signals))
            except ValueError:
                pass

    def closed(self, conn):
        if self.conn is conn:
            self.conn = None
            self.router.log("%s TCP %d close" % (conn.peer, self.tcp_port))

    # -- UDP claim service
    def datagram(self, _mask):
        try:
            data, peer = self.udp.recvfrom(2048)
        except OSError:
            return
        name = REQUESTS.get(data, "?? " + data.hex())
        self.router.log("%s UDP %d %s" % (peer[0], self.udp_port, name))
        script = self.router.script(self.number)
        held = script.get("holder", "").strip()
        if held != self.scripted_holder:
            self.scripted_holder = held
            self.holder = held
        if script.get("silent", "0").strip() not in ("", "0"):
            return
        reply = self.answer(name, peer[0], script)
        if reply is None:
            return
        try:
            delay = int(script.get("delay_ms", "0")) / 1000.0
        except ValueError:
            delay = 0.0
        if delay > 0:
            self.router.later(delay, lambda: self.udp.sendto(reply, peer))
        else:
            self.udp.sendto(reply, peer)

    def answer(self, name, peer, script):
        if name == "B":
            if script.get("status", "").strip():
                return script["status"].strip().encode()
            return b"1" if self.holder and self.holder != peer else b"0"
        if name == "C 01":
            self.holder = peer
            return b"1"
        if name == "C 00":
            self.holder = ""
            return b"1"
        if name == "D 01":
            return script.get("d01", "1").encode()
        if name == "D F0":
            return self.holder.encode()
        if name == "T 01":
            if "description" in script:
                return script["description"].replace("\\n", "\n").encode()
            names = (script.get("names", "RS232,Lab device,Port %d,Lab" % self.number).split(",") + [""] * 4)[:4]
            a5 = script.get("a5", "100").strip()
            text = "Name: %s\nA: 5 - 2 - 0,1,%s,1,1,1,1\nB: 7 - 0 - 0,1,1,1,1,1,1\n" % (",".join(names), a5)
            return text.encode()
        return None


class Connection:
    def __init__(self, server, sock, peer):
        self.server = server
        self.sel = server.router.sel
        self.sock = sock
        self.peer = peer
        self.inbuf = bytearray()
        self.outbuf = bytearray()
        self.reading = True
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sel.register(sock, selectors.EVENT_READ, self.ready)

    def events(self):
        return (selectors.EVENT_READ if self.reading else 0) | (selectors.EVENT_WRITE if self.outbuf else 0)

    def update(self):
        if self.sock is None:
            return
        self.sel.modify(self.sock, self.events() or selectors.EVENT_READ, self.ready)

    def send(self, data):
        if self.sock is None:
            return
        self.outbuf += data
        self.flush()

    def flush(self):
        try:
            while self.outbuf:
                n = self.sock.send(self.outbuf)
                del self.outbuf[:n]
        except BlockingIOError:
            pass
        except OSError:
            self.close()
            return
        self.reading = len(self.outbuf) < OUT_LIMIT
        self.update()

    def ready(self, mask):
        if mask & selectors.EVENT_WRITE:
            self.flush()
        if self.sock is None or not (mask & selectors.EVENT_READ) or not self.reading:
            return
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close()
            return
        self.inbuf += data
        while len(self.inbuf) >= 3:
            length = int.from_bytes(self.inbuf[0:2], "big")
            if len(self.inbuf) < 3 + length:
                break
            signals = self.inbuf[2]
            payload = bytes(self.inbuf[3:3 + length])
            del self.inbuf[:3 + length]
            self.server.from_client(signals, payload)

    def close(self):
        if self.sock is None:
            return
        try:
            self.sel.unregister(self.sock)
        except (KeyError, ValueError):
            pass
        self.sock.close()
        self.sock = None
        self.server.closed(self)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", default="127.0.0.1", help="the router's address")
    ap.add_argument("--tcp-ports", default="7001,7002", help="the two serial servers' TCP ports (0: any)")
    ap.add_argument("--udp-ports", default="25400,25401", help="their claim ports (0: any)")
    ap.add_argument("--device1", default="echo", help="echo, or pty:PATH")
    ap.add_argument("--device2", default="echo", help="echo, or pty:PATH")
    ap.add_argument("--script", default="", help="INI file shaping the claim service")
    ap.add_argument("--log", default="", help="request log, one line per request or connection")
    ap.add_argument("--pidfile", default="")
    args = ap.parse_args()

    router = Router(args)
    stop = {"now": False}

    def request_stop(*_):
        stop["now"] = True

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    for s in router.servers:
        print("router: " + s.describe(), flush=True)
    router.run(stop)
    return 0


if __name__ == "__main__":
    sys.exit(main())
