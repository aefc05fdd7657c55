#!/usr/bin/env python3
"""A stand-in for a router's configuration telegram service, for tests on a private network.

Listens for configuration telegrams on UDP port 25353 (all addresses, shared with other instances, so
several devices can run in one network namespace) and answers as one device: discovery, the reads of
serial number, address and firmware text, command execution, reboot and the block-wise file transfer.
Telegrams carry a 2-byte big-endian length (of what follows it), a class byte, a command byte and data;
requests to one device start their data with its serial number and a byte 0.

Answers go by broadcast to 255.255.255.255, port 25352 (or with --reply-to sender to the sender's address
and port), out of the interface given with --interface. The stand-in never runs a received command line:
it answers with the scripted --exec-output and records the line in its log. A received file is stored
under --store with the name it was sent with, so a test can compare it byte for byte.

The log (--log) gets one line per event: a CLOCK_MONOTONIC time stamp in seconds, the event and details,
e.g. "12.345 KEEPALIVE", "12.350 EXEC /bin/config_man.sh /var/tmp/x.vkf", "12.400 BLOCK 1000".

Standard library only. Runs until SIGTERM or SIGINT.
"""

import argparse
import ctypes
import heapq
import ipaddress
import os
import re
import select
import signal
import socket
import sys
import time

SO_BINDTODEVICE = getattr(socket, "SO_BINDTODEVICE", 25)

CLASS_KEEPALIVE = 0x00
CLASS_READALL, CMD_READALL = 0x01, 0xF0
CLASS_READ, CMD_SERIAL, CMD_ADDRESS, CMD_FIRMWARE = 0x02, 0x03, 0x04, 0x05
CLASS_CONTROL, CMD_REBOOT, CMD_EXEC = 0x21, 0x01, 0x02
CLASS_FILE, CMD_START, CMD_END, CMD_BLOCK = 0x31, 0x01, 0x02, 0x03

FILE_NAME = re.compile(r"^[A-Za-z0-9._-]+$")


def telegram(cls, cmd, data=b""):
    length = 2 + len(data)
    return bytes([length >> 8 & 0xFF, length & 0xFF, cls, cmd]) + data


def element(data):
    return bytes([len(data) >> 8 & 0xFF, len(data) & 0xFF]) + data


def mac_bytes(text):
    parts = text.split(":")
    if len(parts) != 6:
        raise ValueError("a MAC address has six parts: %r" % text)
    return bytes(int(p, 16) for p in parts)


class Device:
    def __init__(self, args):
        self.args = args
        self.serial = args.serial.encode("latin-1")
        self.silent_until = 0.0
        self.transfer = None  # (name, bytearray, blocks so far) while a file comes in
        self.pending = []  # heap of (due time, sequence, datagram, address)
        self.sequence = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if args.interface:
            self.sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, args.interface.encode() + b"\0")
        self.sock.bind((args.bind, args.port))
        self.port = self.sock.getsockname()[1]
        fail = args.fail_transfer or ""
        self.fail_start = fail == "start"
        self.fail_end = fail == "end"
        self.fail_block = int(fail.split(":", 1)[1]) if fail.startswith("block:") else 0

    def log(self, event, detail=""):
        if not self.args.log:
            return
        with open(self.args.log, "a", encoding="utf-8") as f:
            f.write("%.3f %s%s\n" % (time.monotonic(), event, " " + detail if detail else ""))

    def answer(self, sender, cls, cmd, data=b"", delay_ms=None):
        delay = (self.args.delay_ms if delay_ms is None else delay_ms) / 1000.0
        target = sender if self.args.reply_to == "sender" else ("255.255.255.255", self.args.reply_port)
        self.sequence += 1
        heapq.heappush(self.pending, (time.monotonic() + delay, self.sequence, telegram(cls, cmd, data), target))

    def discovery_answer(self):
        block = (ipaddress.IPv4Address(self.args.ip).packed + ipaddress.IPv4Address(self.args.mask).packed
                 + mac_bytes(self.args.mac) + bytes.fromhex(self.args.address_extra))
        later = [self.args.firmware.encode("latin-1"), b"sim"][: self.args.later_elements]
        later += [b""] * (self.args.later_elements - len(later))
        data = (element(self.args.type.encode("latin-1")) + element(self.args.name.encode("latin-1"))
                + element(self.serial) + element(block) + b"".join(element(e) for e in later))
        return data

    def handle(self, datagram, sender):
        if len(datagram) < 4:
            self.log("SHORT", datagram.hex())
            return
        cls, cmd, data = datagram[2], datagram[3], datagram[4:]
        if cls == CLASS_KEEPALIVE:
            self.log("KEEPALIVE")
            return
        if time.monotonic() < self.silent_until:
            self.log("SILENT", "%02X %02X" % (cls, cmd))
            return
        if cls == CLASS_READALL and cmd == CMD_READALL:
            self.log("DISCOVERY", "from %s:%d" % sender)
            self.answer(sender, CLASS_READALL, CMD_READALL, self.discovery_answer())
            return
        serial, zero, rest = data.partition(b"\0")
        if not zero or serial != self.serial:
            return  # for another device
        if cls == CLASS_READ and cmd == CMD_SERIAL:
            self.log("READ serial")
            self.answer(sender, CLASS_READ, CMD_SERIAL, self.serial)
        elif cls == CLASS_READ and cmd == CMD_ADDRESS:
            self.log("READ address")
            self.answer(sender, CLASS_READ, CMD_ADDRESS, ipaddress.IPv4Address(self.args.ip).packed)
        elif cls == CLASS_READ and cmd == CMD_FIRMWARE:
            self.log("READ firmware")
            self.answer(sender, CLASS_READ, CMD_FIRMWARE, self.args.firmware.encode("latin-1"))
        elif cls == CLASS_CONTROL and cmd == CMD_EXEC:
            self.log("EXEC", rest.decode("latin-1"))
            self.answer(sender, CLASS_CONTROL, CMD_EXEC, self.args.exec_output.encode("latin-1"),
                        delay_ms=self.args.delay_ms + self.args.exec_delay_ms)
        elif cls == CLASS_CONTROL and cmd == CMD_REBOOT:
            self.log("REBOOT")
            self.answer(sender, CLASS_CONTROL, CMD_REBOOT, b"OK")
            if self.args.silent_after_reboot:
                self.silent_until = time.monotonic() + self.args.delay_ms / 1000.0 + self.args.silent_after_reboot
        elif cls == CLASS_FILE and cmd == CMD_START:
            name = rest.partition(b"\0")[0].decode("latin-1")
            if not FILE_NAME.match(name) or name in (".", ".."):
                self.log("START refused", repr(name))
                return
            self.log("START", name)
            if self.fail_start:
                return
            self.transfer = (name, bytearray(), 0)
            self.answer(sender, CLASS_FILE, CMD_START, b"OK")
        elif cls == CLASS_FILE and cmd == CMD_BLOCK:
            if self.transfer is None:
                self.log("BLOCK without start", str(len(rest)))
                return
            name, content, blocks = self.transfer
            blocks += 1
            self.log("BLOCK", str(len(rest)))
            if blocks == self.fail_block:
                self.transfer = None
                return
            content += rest
            self.transfer = (name, content, blocks)
            self.answer(sender, CLASS_FILE, CMD_BLOCK, b"OK")
        elif cls == CLASS_FILE and cmd == CMD_END:
            if self.transfer is None:
                self.log("END without start")
                return
            name, content, _ = self.transfer
            self.transfer = None
            self.log("END", "%s %d" % (name, len(content)))
            if self.fail_end:
                return
            if self.args.store:
                os.makedirs(self.args.store, exist_ok=True)
                target = os.path.join(self.args.store, name)
                with open(target + ".part", "wb") as f:
                    f.write(content)
                os.replace(target + ".part", target)
            self.answer(sender, CLASS_FILE, CMD_END, b"OK")
        else:
            self.log("UNKNOWN", "%02X %02X" % (cls, cmd))

    def run(self):
        running = [True]

        def stop(*_):
            running[0] = False

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        print("device_sim %s ready on port %d" % (self.args.serial, self.port), flush=True)
        while running[0]:
            now = time.monotonic()
            while self.pending and self.pending[0][0] <= now:
                _, _, datagram, target = heapq.heappop(self.pending)
                try:
                    self.sock.sendto(datagram, target)
                except OSError as e:
                    self.log("SEND failed", str(e))
            timeout = max(0.0, self.pending[0][0] - now) if self.pending else 0.5
            try:
                readable, _, _ = select.select([self.sock], [], [], min(timeout, 0.5))
            except InterruptedError:
                continue
            if readable:
                datagram, sender = self.sock.recvfrom(65535)
                self.handle(datagram, sender)


def end_with_parent():
    """Asks the kernel to end this process when the one that started it ends (a test that crashed)."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--serial", required=True)
    p.add_argument("--type", default="KRV27-SIM")
    p.add_argument("--name", default="Unit1")
    p.add_argument("--firmware", default="Router Version 1.0.7 -- sim")
    p.add_argument("--ip", default="192.0.2.10", help="address reported in discovery and address reads")
    p.add_argument("--mask", default="255.255.255.0")
    p.add_argument("--mac", default="02:00:00:00:00:01")
    p.add_argument("--address-extra", default="", help="hex bytes appended to the address block")
    p.add_argument("--later-elements", type=int, default=2, help="elements after the address block")
    p.add_argument("--bind", default="0.0.0.0", help="local address to listen on")
    p.add_argument("--port", type=int, default=25353, help="0: a free port, printed when ready")
    p.add_argument("--reply-port", type=int, default=25352)
    p.add_argument("--reply-to", choices=["broadcast", "sender"], default="broadcast")
    p.add_argument("--interface", default="", help="interface to listen and broadcast on")
    p.add_argument("--delay-ms", type=int, default=0, help="delay before every answer")
    p.add_argument("--exec-delay-ms", type=int, default=0, help="further delay before a command's answer")
    p.add_argument("--exec-output", default="OK")
    p.add_argument("--silent-after-reboot", type=float, default=0.0, help="seconds without any answer")
    p.add_argument("--fail-transfer", default="", help="start | block:N | end: that telegram is not answered")
    p.add_argument("--store", default="", help="folder for received files")
    p.add_argument("--log", default="")
    args = p.parse_args()
    end_with_parent()
    try:
        Device(args).run()
    except (OSError, ValueError) as e:
        print("device_sim: %s" % e, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
