#!/usr/bin/python3
"""vcomtool with a serial library's RFC 2217 client (pyserial's rfc2217://) against the router stand-in's
echo device, wired like a loopback plug (DTR -> DSR and DCD, RTS -> CTS): the lines come back, a baud
change is acknowledged, data is byte-exact both ways, a second client and a client of another user are
refused, and the trace written at the end holds the line changes.

    vcomtool_pyserial_test.py VCOMTOOL ROUTER_SIM
"""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import serial

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_for(predicate, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def read_line(process, pattern, seconds=10.0):
    """The first match of pattern in the process's standard output within the time."""
    end = time.monotonic() + seconds
    os.set_blocking(process.stdout.fileno(), False)
    buffer = b""
    while time.monotonic() < end:
        chunk = process.stdout.read()
        if chunk:
            buffer += chunk
        m = re.search(pattern, buffer.decode(errors="replace"))
        if m:
            return m, buffer
        if process.poll() is not None:
            break
        time.sleep(0.05)
    return None, buffer


def refused(url, user=None):
    """True when opening url fails (run as another user with setpriv when user is given)."""
    code = "import serial, sys\ntry:\n    serial.serial_for_url(%r, timeout=1)\nexcept (serial.SerialException, OSError):\n" \
           "    sys.exit(3)\nsys.exit(0)\n" % url
    command = [sys.executable, "-c", code]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    return subprocess.run(command, timeout=30).returncode == 3


def main():
    vcomtool, router_sim = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vcomtool-test-")
    env = dict(os.environ, QUARVO_VCOM_FOLDER=os.path.join(work, "vcom"))
    router = subprocess.Popen([sys.executable, router_sim, "--bind", "127.0.0.1", "--tcp-ports", "0,0",
                               "--udp-ports", "0,0", "--log", os.path.join(work, "router.log")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    tool = None
    try:
        m, out = read_line(router, r"serial 1: tcp \S+ port (\d+)")
        if not m:
            print("router stand-in did not start: %s" % out.decode(errors="replace"))
            return 1
        trace = os.path.join(work, "trace.txt")
        tool = subprocess.Popen([vcomtool, "127.0.0.1:%s" % m.group(1), "--rfc2217-port", "0", "--send-delay",
                                 "2", "--trace", trace, "--debug"],
                                stdout=subprocess.PIPE, stderr=open(os.path.join(work, "tool.err"), "wb"),
                                env=env)
        m, out = read_line(tool, r"link (\S+)\nrfc2217 (\d+)\n")
        if not m:
            print("vcomtool did not announce its port: %s" % out.decode(errors="replace"))
            return 1
        link, port = m.group(1), int(m.group(2))
        check(os.path.islink(link), "the link %s exists" % link)
        url = "rfc2217://127.0.0.1:%d" % port

        s = serial.serial_for_url(url, baudrate=115200, timeout=2)
        # Opened with DTR and RTS on: the plug answers with all three lines.
        check(wait_for(lambda: s.cts and s.dsr and s.cd), "DTR and RTS on: CTS, DSR and DCD on")
        s.dtr = False
        check(wait_for(lambda: s.cts and not s.dsr and not s.cd), "DTR off: DSR and DCD off, CTS on")
        s.rts = False
        check(wait_for(lambda: not s.cts), "RTS off: CTS off")
        s.dtr = True
        check(wait_for(lambda: s.dsr and s.cd and not s.cts), "DTR on again: DSR and DCD on")
        s.rts = True
        check(wait_for(lambda: s.cts), "RTS on again: CTS on")
        s.baudrate = 9600  # raises unless the endpoint acknowledges it
        s.baudrate = 115200
        check(True, "baud rate changes acknowledged")

        data = bytes(random.Random(2217).getrandbits(8) for _ in range(200000)) + b"\xff\xff\x00\xff"
        s.reset_input_buffer()
        s.write(data)
        got = b""
        end = time.monotonic() + 20
        while len(got) < len(data) and time.monotonic() < end:
            got += s.read(len(data) - len(got))
        check(got == data, "%d bytes back byte for byte (%d came)" % (len(data), len(got)))

        check(refused(url), "a second client is refused")
        s.close()

        if os.geteuid() == 0:
            check(refused(url, user=65534), "a client of another user is refused")
            errors = open(os.path.join(work, "tool.err"), encoding="utf-8", errors="replace").read()
            check("refused: only root may use this port" in errors, "the refusal of the other user is logged")
        else:
            print("skip the other user: not root")
        again = serial.serial_for_url(url, timeout=2)
        check(wait_for(lambda: again.cts), "the owner connects again afterwards")
        again.close()

        tool.send_signal(signal.SIGTERM)
        check(tool.wait(timeout=10) == 0, "vcomtool ends on SIGTERM")
        check(not os.path.lexists(link), "the link is removed")
        text = open(trace, encoding="utf-8").read() if os.path.exists(trace) else ""
        for line in ("line     DTR off", "line     RTS off", "line     DSR off", "line     CTS on"):
            check(line in text, "the trace holds '%s'" % line)
        check("app>dev" in text and "dev>app" in text and "reply after" in text,
              "the trace holds data both ways with reply times")
    finally:
        for p in (tool, router):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
