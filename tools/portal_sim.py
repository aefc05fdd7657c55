#!/usr/bin/env python3
"""The lab's stand-in for the remote-access portal's web server.

Serves the info exchange below /portal (getinfo.php, setinfo.php) with answers scripted per account in an
INI file (see lab/portal-answers.ini for the format), re-read for every request so that a test can change
the portal's mind between two requests. Every request is appended to a request log, one line each, so
tests can see what the client sent.

Pages are handlers in PAGES (path -> function); later stand-ins for the portal's pages join there.
With --hello the server also answers "/" with a line naming the address it was reached on: the lab uses
that as the web page of the machines behind the server.

Standard library only. Runs until SIGTERM or SIGINT.
"""

import argparse
import configparser
import http.server
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse

IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
SILENT_LIMIT_S = 120  # "!silent" keeps a connection open at most this long


class Answer:
    """What one scripted value tells the server to do."""

    def __init__(self, status=200, body=b"", ctype="text/html", action="send", location=None):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.action = action  # send | close | silent
        self.location = location  # Location header of a redirect

    @staticmethod
    def parse(value):
        """Turns a value of the answers file into an Answer (see lab/portal-answers.ini)."""
        if not value.startswith("!"):
            return Answer(body=(value + "\n").encode("utf-8"))
        word, _, rest = value[1:].partition(" ")
        rest = rest.strip()
        if word == "close":
            return Answer(action="close")
        if word == "silent":
            return Answer(action="silent")
        if word == "raw":
            return Answer(body=rest.encode("utf-8"))
        if word == "redirect":
            if not rest:
                raise ValueError("!redirect needs a location: %r" % value)
            return Answer(status=302, location=rest)
        if word == "status":
            code, _, body = rest.partition(" ")
            if not code.isdigit():
                raise ValueError("!status needs a number: %r" % value)
            return Answer(status=int(code), body=(body + "\n").encode("utf-8") if body else b"")
        if word == "type":
            ctype, _, body = rest.partition(" ")
            if not ctype:
                raise ValueError("!type needs a content type: %r" % value)
            return Answer(ctype=ctype, body=(body + "\n").encode("utf-8"))
        raise ValueError("unknown directive in %r" % value)


class Portal:
    def __init__(self, answers_path, log_path):
        self.answers_path = answers_path
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def log(self, line):
        if not self.log_path:
            return
        stamp = time.strftime("%Y-%m-%d %H:%M:%S")
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (stamp, line))

    def scripted(self, user, key):
        """The answer scripted for this user and request kind; an Answer with status 500 if unusable."""
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.optionxform = str  # keys as written
        try:
            with open(self.answers_path, encoding="utf-8") as f:
                cfg.read_file(f)
            if cfg.has_section(user):
                value = cfg.get(user, key, fallback=None)
            else:
                value = cfg.defaults().get(key)
            if value is None:
                return Answer(status=500, body=b"no answer scripted\n", ctype="text/plain")
            return Answer.parse(value.strip())
        except (OSError, configparser.Error, ValueError) as e:
            return Answer(status=500, body=("answers file: %s\n" % e).encode("utf-8"), ctype="text/plain")


def page_getinfo(portal, query):
    user = query.get("user", [""])[0]
    key = "getinfo_device" if query.get("info", [""])[0] == "device" else "getinfo"
    return portal.scripted(user, key)


def page_setinfo(portal, query):
    return portal.scripted(query.get("user", [""])[0], "setinfo")


PAGES = {
    "/portal/getinfo.php": page_getinfo,
    "/portal/setinfo.php": page_setinfo,
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the client asks for it
    server_version = "LabPortal/1.0"

    def log_message(self, fmt, *args):  # the request log replaces the default stderr lines
        pass

    def do_GET(self):
        portal = self.server.portal
        split = urllib.parse.urlsplit(self.path)
        portal.log("%s %s %s" % (self.client_address[0], self.command, self.path))
        page = PAGES.get(split.path)
        if page is not None:
            answer = page(portal, urllib.parse.parse_qs(split.query, keep_blank_values=True))
        elif self.server.hello and split.path == "/":
            answer = Answer(body=("lab host %s\n" % self.server.server_address[0]).encode("utf-8"))
        else:
            answer = Answer(status=404, body=b"not found\n", ctype="text/plain")
        self.carry_out(answer)

    def carry_out(self, answer):
        if answer.action == "close":
            self.close_connection = True
            return
        if answer.action == "silent":
            self.close_connection = True
            self.connection.settimeout(SILENT_LIMIT_S)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            return
        self.send_response(answer.status)
        self.send_header("Content-Type", answer.ctype)
        if answer.location:
            self.send_header("Location", answer.location)
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.wfile.write(answer.body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, portal, hello):
        self.portal = portal
        self.hello = hello
        super().__init__(address, Handler)

    def server_bind(self):
        # The tunnel address may appear only after the server starts (the tun device comes up later).
        self.socket.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
        super().server_bind()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", action="append", required=True, help="address to listen on (repeatable)")
    ap.add_argument("--port", type=int, default=80, help="0: one the system chooses (printed)")
    ap.add_argument("--answers", default="", help="INI file of scripted answers")
    ap.add_argument("--log", default="", help="request log, one line per request")
    ap.add_argument("--pidfile", default="")
    ap.add_argument("--hello", action="store_true", help='also answer "/" with the address reached')
    args = ap.parse_args()

    portal = Portal(args.answers, args.log)
    servers = [Server((addr, args.port), portal, args.hello) for addr in args.bind]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    # The port actually bound (the one given, or the one the system chose for port 0).
    print("portal: listening on %s port %d" % (", ".join(args.bind), servers[0].server_address[1]), flush=True)
    done.wait()
    for s in servers:
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
