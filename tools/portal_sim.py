#!/usr/bin/env python3
"""The lab's stand-in for the remote-access portal's web server.

Serves the info exchange below /portal (getinfo.php, setinfo.php) with answers scripted per account in an
INI file (see lab/portal-answers.ini for the format), re-read for every request so that a test can change
the portal's mind between two requests. Every request is appended to a request log, one line each, so
tests can see what the client sent; the values that the info pages, the autologin address and the login
form received, decoded as the portal reads them, follow as a line "<client> RECEIVED <what> <JSON object>"
(never a password).

With --accounts it is also the portal's web application below /portal/index.php, for both server
generations:
  - the in-tunnel pages (plain HTTP): the autologin address, which leads by redirect to the device list;
  - the server's own pages (HTTPS with --https, behind OpenVPN's port-share in the lab): the login page
    (form "login"), an optional SMS step per account, the page that hands the client the tunnel password
    and asks for the tunnel on the script console, and the logout address;
  - for both: the device list, whose forms post the machine connect and disconnect tasks and the logout,
    and which links a device configuration download ("action=tounit").
Pages define SetEnvironment, makeTransparent and clearTransparent; what they receive is reported back
to /portal/pagecall.php and written to the page-call log (--calls), one line per call.
A machine connected through the pages switches an account's getinfo answer from `getinfo_idle` to
`getinfo` (accounts without `getinfo_idle` always get `getinfo`). An account's `autologin_close = N`
closes N autologin requests in a row without an answer and serves the next one.

With --hello the server also answers "/" with a line naming the address it was reached on: the lab uses
that as the web page of the machines behind the server.

Standard library only. Runs until SIGTERM or SIGINT.
"""

import argparse
import configparser
import html
import http.server
import json
import os
import re
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

IP_FREEBIND = getattr(socket, "IP_FREEBIND", 15)
SILENT_LIMIT_S = 120  # "!silent" keeps a connection open at most this long
DEVICE_LIST = "/portal/index.php?option=com_kelvaj&view=devices"
COOKIE = "qlabsession"


class Answer:
    """What one scripted value (or a page) tells the server to do."""

    def __init__(self, status=200, body=b"", ctype="text/html", action="send", location=None, headers=None):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.action = action  # send | close | silent
        self.location = location  # Location header of a redirect
        self.headers = headers or []  # further (name, value) pairs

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
    def __init__(self, answers_path, log_path, accounts_path="", calls_path=""):
        self.answers_path = answers_path
        self.log_path = log_path
        self.accounts_path = accounts_path
        self.calls_path = calls_path
        self.log_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.sessions = {}  # session id -> {"user": ..., "stage": "sms" | "in", "tunnel": ask for it}
        self.connected = {}  # user -> id of the machine connected through the pages
        self.autologin_closed = {}  # user -> autologin requests closed in a row (key autologin_close)

    def log(self, line):
        self._append(self.log_path, line)

    def page_call(self, line):
        self._append(self.calls_path, line)

    def received(self, request, what, values):
        """Records the decoded values a page received."""
        self.log("%s RECEIVED %s %s" % (request.client, what, json.dumps(values, ensure_ascii=False, sort_keys=True)))

    def _append(self, path, line):
        if not path:
            return
        now = time.time()
        stamp = "%s.%03d" % (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)), int(now * 1000) % 1000)
        with self.log_lock, open(path, "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (stamp, line))

    def _answers(self):
        cfg = configparser.ConfigParser(interpolation=None)
        cfg.optionxform = str  # keys as written
        with open(self.answers_path, encoding="utf-8") as f:
            cfg.read_file(f)
        return cfg

    def setting(self, user, key, fallback=None):
        """A value of the user's section (or [DEFAULT]); fallback when absent or the file is unusable."""
        try:
            cfg = self._answers()
        except (OSError, configparser.Error):
            return fallback
        if cfg.has_section(user):
            return cfg.get(user, key, fallback=fallback)
        return cfg.defaults().get(key, fallback)

    def scripted(self, user, key):
        """The answer scripted for this user and request kind; an Answer with status 500 if unusable."""
        try:
            cfg = self._answers()
            if cfg.has_section(user):
                value = cfg.get(user, key, fallback=None)
            else:
                value = cfg.defaults().get(key)
            if value is None:
                return Answer(status=500, body=b"no answer scripted\n", ctype="text/plain")
            return Answer.parse(value.strip())
        except (OSError, configparser.Error, ValueError) as e:
            return Answer(status=500, body=("answers file: %s\n" % e).encode("utf-8"), ctype="text/plain")

    def password_of(self, user):
        """The account's password from the accounts file (user:password a line), or None."""
        if not self.accounts_path or not user:
            return None
        try:
            with open(self.accounts_path, encoding="utf-8") as f:
                for line in f:
                    line = line.rstrip("\r\n")
                    if not line or line.startswith("#") or ":" not in line:
                        continue
                    name, _, password = line.partition(":")
                    if name == user:
                        return password
        except OSError:
            pass
        return None

    # Sessions: one per browser, by cookie.
    def session(self, sid):
        with self.state_lock:
            return dict(self.sessions.get(sid, {})) if sid else {}

    def open_session(self, user, stage, tunnel=False):
        sid = secrets.token_hex(16)
        with self.state_lock:
            self.sessions[sid] = {"user": user, "stage": stage, "tunnel": tunnel}
        return sid

    def set_stage(self, sid, stage, tunnel=False):
        with self.state_lock:
            if sid in self.sessions:
                self.sessions[sid].update(stage=stage, tunnel=tunnel)

    def take_tunnel_request(self, sid):
        """True once after a login whose device list is to ask the client for the tunnel."""
        with self.state_lock:
            session = self.sessions.get(sid)
            if not session or not session.get("tunnel"):
                return False
            session["tunnel"] = False
            return True

    def end_session(self, sid):
        with self.state_lock:
            self.sessions.pop(sid, None)

    def set_machine(self, user, machine):
        with self.state_lock:
            if machine:
                self.connected[user] = machine
            else:
                self.connected.pop(user, None)

    def close_autologin(self, user):
        """True when this autologin request is to be closed unanswered: the account's `autologin_close`
        says how many in a row; the next one is served and the count starts again."""
        try:
            limit = int(self.setting(user, "autologin_close", "0"))
        except ValueError:
            limit = 0
        with self.state_lock:
            closed = self.autologin_closed.get(user, 0)
            self.autologin_closed[user] = closed + 1 if closed < limit else 0
            return closed < limit

    def machine_of(self, user):
        with self.state_lock:
            return self.connected.get(user)


def page_getinfo(portal, request):
    query = request.query
    user = query.get("user", [""])[0]
    portal.received(request, "getinfo", {"user": user, "info": query.get("info", [""])[0]})
    if query.get("info", [""])[0] == "device":
        return portal.scripted(user, "getinfo_device")
    if portal.machine_of(user) is None and portal.setting(user, "getinfo_idle") is not None:
        return portal.scripted(user, "getinfo_idle")
    return portal.scripted(user, "getinfo")


def page_setinfo(portal, request):
    values = {key: request.query.get(key, [""])[0] for key in ("user", "version", "os")}
    portal.received(request, "setinfo", values)
    return portal.scripted(values["user"], "setinfo")


def page_call(portal, request):
    q = request.query
    args = [q.get(k, [""])[0] for k in ("fn", "a", "b")]
    portal.page_call("%s %s" % (request.client, " ".join(urllib.parse.quote(a, safe="@.:") for a in args)))
    return Answer(status=204)


# The pages' shared script: the functions the client calls, each reporting what it received.
PAGE_SCRIPT = """
<script>
  var environment = {};
  function report(fn, a, b) {
    fetch('/portal/pagecall.php?fn=' + encodeURIComponent(fn) + '&a=' + encodeURIComponent(a || '') +
          '&b=' + encodeURIComponent(b || ''), {cache: 'no-store'}).catch(function () {});
  }
  function SetEnvironment(key, value) {
    environment[key] = value;
    report('SetEnvironment', key, value);
    var el = document.getElementById('env-' + key);
    if (el) el.textContent = key === 'vpn_state' ? (value === '3' || value === '4' ? 'tunnel up' : value === '0' ? 'no tunnel' : 'tunnel state ' + value) : value;
  }
  function makeTransparent() { report('makeTransparent'); document.body.style.opacity = '0.4'; }
  function clearTransparent() { report('clearTransparent'); document.body.style.opacity = '1'; }
</script>
"""

STYLE = """
<style>
  body { margin: 0; background: #f3f5f8; font-family: "DejaVu Sans", sans-serif; color: #1f2933; }
  header { background: #23436b; color: #fff; padding: 10px 18px; font-size: 18px; }
  header small { font-size: 12px; opacity: .8; margin-left: 10px; }
  main { padding: 18px; }
  .card { background: #fff; border: 1px solid #cbd2d9; border-radius: 6px; padding: 18px 22px; max-width: 620px; }
  label { display: block; font-size: 13px; font-weight: bold; margin: 10px 0 4px; }
  input[type=text], input[type=password] { width: 100%; box-sizing: border-box; padding: 6px; font-size: 14px; }
  button { margin-top: 14px; padding: 7px 14px; font-size: 14px; }
  table { border-collapse: collapse; width: 100%; margin-top: 8px; }
  td, th { border-bottom: 1px solid #e4e7eb; padding: 6px; text-align: left; font-size: 14px; }
  td button { margin: 0; }
  .error { color: #b42318; font-weight: bold; }
</style>
"""


def html_page(title, body, head=""):
    text = ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>%s</title>%s%s%s</head>"
            "<body><header>Quarvo Lab portal<small>%s</small></header><main>%s</main></body></html>\n"
            % (html.escape(title), STYLE, PAGE_SCRIPT, head, html.escape(title), body))
    return Answer(body=text.encode("utf-8"))


def login_page(message=""):
    error = '<p class="error">%s</p>' % html.escape(message) if message else ""
    body = """<form class="card" name="login" method="post" action="/portal/index.php">
  <input type="hidden" name="task" value="login">
  %s
  <label for="username">Account</label><input type="text" id="username" name="username" autocomplete="username">
  <label for="passwd">Password</label><input type="password" id="passwd" name="passwd">
  <input type="hidden" name="w2gDevice" value="vanterm">
  <button type="submit">Log in</button>
</form>""" % error
    return html_page("Login", body)


def sms_page(message=""):
    error = '<p class="error">%s</p>' % html.escape(message) if message else ""
    body = """<form class="card" name="login" method="post" action="/portal/index.php">
  <input type="hidden" name="task" value="login">
  %s
  <p>A code has been sent to your phone.</p>
  <label for="smscode">SMS code</label><input type="text" id="smscode" name="smscode">
  <input type="hidden" name="w2gDevice" value="vanterm">
  <button type="submit">Confirm</button>
</form>""" % error
    return html_page("SMS code", body)


def js_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("<", "\\x3c") + "'"


def devices_page(portal, user, console=()):
    """The device list: one machine per account, its connect/disconnect form, the download, the logout."""
    machine = portal.machine_of(user)
    label = portal.setting(user, "machine", "Lab machine A")
    serial = portal.setting(user, "unit_serial", "LAB-0001")
    unit = portal.setting(user, "unit_name", "LabRouterA")
    devtype = portal.setting(user, "unit_type", "router")
    connected = machine is not None
    task = "disconnect" if connected else "connect"
    download = ("/portal/index.php?option=com_kelvaj&action=tounit&serial=%s&unitname=%s&devicetype=%s&id=1"
                % tuple(urllib.parse.quote(v) for v in (serial, unit, devtype)))
    body = """<div class="card">
  <p>Logged in as <b>%s</b>. Tunnel: <span id="env-vpn_state">unknown</span>.</p>
  <table><tr><th>Machine</th><th>State</th><th></th><th></th></tr>
  <tr><td>%s</td><td id="machine-state">%s</td>
  <td><form name="machine" method="post" action="%s"><input type="hidden" name="task" value="%s">
      <input type="hidden" name="machine" value="1"><button type="submit" id="machine-button">%s</button></form></td>
  <td><a id="download" href="%s">Configuration file</a></td></tr></table>
  <form name="logout" method="post" action="/portal/index.php?option=com_user&amp;task=logout">
    <input type="hidden" name="task" value="logout"><button type="submit" id="logout-button">Log out</button></form>
</div>""" % (html.escape(user), html.escape(label), "connected" if connected else "not connected",
             html.escape(DEVICE_LIST), task, "Disconnect" if connected else "Connect", html.escape(download))
    head = ""
    if console:
        head = "<script>%s</script>" % "".join("console.log(%s);" % js_string(line) for line in console)
    return html_page("Devices", body, head)


def cookie_of(request):
    for part in request.headers.get("Cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == COOKIE:
            return value
    return ""


def with_cookie(answer, sid):
    answer.headers.append(("Set-Cookie", "%s=%s; Path=/portal; HttpOnly" % (COOKIE, sid)))
    return answer


def page_index(portal, request):
    """/portal/index.php: the pages of both generations, chosen by query and posted form."""
    q = request.query
    form = request.form
    sid = cookie_of(request)
    session = portal.session(sid)
    user = session.get("user", "")
    signed_in = session.get("stage") == "in"
    option = q.get("option", [""])[0]
    view = q.get("view", [""])[0]

    if request.command == "GET" and q.get("action", [""])[0] == "tounit":
        name = "%s.vkf" % (q.get("unitname", ["unit"])[0] or "unit")
        content = ("# Lab router configuration\nserial=%s\nunitname=%s\ndevicetype=%s\n"
                   % tuple(q.get(k, [""])[0] for k in ("serial", "unitname", "devicetype"))).encode("utf-8")
        return Answer(body=content, ctype="application/octet-stream",
                      headers=[("Content-Disposition", 'attachment; filename="%s"' % name.replace('"', ""))])

    if option == "com_kelvaj" and view == "autologin":
        name = q.get("user", [""])[0]
        portal.received(request, "autologin", {"user": name})
        if portal.close_autologin(name):
            return Answer(action="close")
        password = q.get("password", [""])[0]
        known = portal.password_of(name)
        if known is None or known != password:
            return html_page("Login failed", '<p class="error">Login failed.</p>')
        # A new login starts without a machine.
        portal.end_session(sid)
        portal.set_machine(name, None)
        return with_cookie(Answer(status=302, location=DEVICE_LIST), portal.open_session(name, "in"))

    task = form.get("task", [""])[0]
    if task == "logout" or (request.command == "GET" and option == "com_user" and q.get("task", [""])[0] == "logout"):
        # Logging out ends the session and the machine connection with it.
        if user:
            portal.set_machine(user, None)
        portal.end_session(sid)
        return login_page()

    if request.command == "POST" and task == "login":
        if "smscode" in form:
            if session.get("stage") != "sms":
                return login_page("Please log in first.")
            code = portal.setting(user, "sms", "")
            if form.get("smscode", [""])[0] != code:
                return sms_page("Wrong code.")
            portal.set_stage(sid, "in", tunnel=request.tls)
            return Answer(status=303, location=DEVICE_LIST)
        name = form.get("username", [""])[0]
        portal.received(request, "login", {"username": name})
        known = portal.password_of(name)
        if known is None or known != form.get("passwd", [""])[0]:
            return login_page("Wrong user name or password.")
        portal.end_session(sid)
        portal.set_machine(name, None)
        if portal.setting(name, "sms"):
            return with_cookie(sms_page(), portal.open_session(name, "sms"))
        new = portal.open_session(name, "in", tunnel=request.tls)
        return with_cookie(Answer(status=303, location=DEVICE_LIST), new)

    if request.command == "POST" and task in ("connect", "disconnect"):
        if not signed_in:
            return login_page("Please log in first.")
        portal.set_machine(user, form.get("machine", ["1"])[0] if task == "connect" else None)
        # The client reads the portal's information once more.
        return devices_page(portal, user, ["CMD:QRV_UPDATE"])

    if option == "com_kelvaj" and view == "devices":
        if not signed_in:
            return login_page("Please log in first.")
        # Right after a login on the server's own pages, the page asks for the tunnel (once).
        console = []
        if request.tls and portal.take_tunnel_request(sid):
            console = ["CMD:QRV_P1:" + (portal.password_of(user) or ""), "CMD:QRV_CONNECT"]
        return devices_page(portal, user, console)

    return login_page()


PAGES = {
    "/portal/getinfo.php": page_getinfo,
    "/portal/setinfo.php": page_setinfo,
}
APP_PAGES = {
    "/portal/index.php": page_index,
    "/portal/pagecall.php": page_call,
    "/portal/": page_index,
    "/portal": page_index,
}


class Request:
    """What a page handler sees of one request."""

    def __init__(self, handler, query, form):
        self.command = handler.command
        self.headers = handler.headers
        self.query = query
        self.form = form
        self.client = handler.client_address[0]
        self.tls = handler.server.tls


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the client asks for it
    server_version = "LabPortal/1.0"

    def log_message(self, fmt, *args):  # the request log replaces the default stderr lines
        pass

    def do_GET(self):
        self.serve(b"")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = 0
        body = self.rfile.read(min(max(length, 0), 65536)) if length > 0 else b""
        self.serve(body)

    def serve(self, body):
        portal = self.server.portal
        split = urllib.parse.urlsplit(self.path)
        # The autologin address carries the password: the log keeps it out.
        portal.log("%s %s %s" % (self.client_address[0], self.command,
                                 re.sub(r"([?&][^=&#]*passw[^=&#]*=)[^&#]*", r"\1***", self.path, flags=re.I)))
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        page = PAGES.get(split.path)
        if page is None and self.server.app:
            page = APP_PAGES.get(split.path)
        if page is not None:
            answer = page(portal, Request(self, query, form))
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
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.wfile.write(answer.body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, portal, hello, app, tls_context=None):
        self.portal = portal
        self.hello = hello
        self.app = app
        self.tls_context = tls_context
        self.tls = tls_context is not None
        super().__init__(address, Handler)

    def server_bind(self):
        # The tunnel address may appear only after the server starts (the tun device comes up later).
        self.socket.setsockopt(socket.IPPROTO_IP, IP_FREEBIND, 1)
        super().server_bind()

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a slow or broken client holds up no one.
        if self.tls_context is not None:
            request.settimeout(30)
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                return
            request.settimeout(None)
        super().finish_request(request, client_address)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bind", action="append", required=True, help="address to listen on (repeatable)")
    ap.add_argument("--port", type=int, default=80, help="0: one the system chooses (printed)")
    ap.add_argument("--answers", default="", help="INI file of scripted answers")
    ap.add_argument("--log", default="", help="request log, one line per request")
    ap.add_argument("--pidfile", default="")
    ap.add_argument("--hello", action="store_true", help='also answer "/" with the address reached')
    ap.add_argument("--accounts", default="", help="accounts file (user:password): serve the portal pages")
    ap.add_argument("--calls", default="", help="page-call log: what the pages' functions received")
    ap.add_argument("--https", default="", help="ADDR:PORT for the server's own pages over HTTPS (port 0: chosen)")
    ap.add_argument("--cert", default="", help="certificate (PEM) for --https")
    ap.add_argument("--key", default="", help="private key (PEM) for --https")
    args = ap.parse_args()

    portal = Portal(args.answers, args.log, args.accounts, args.calls)
    app = bool(args.accounts)
    servers = [Server((addr, args.port), portal, args.hello, app) for addr in args.bind]
    https = None
    if args.https:
        if not (args.cert and args.key):
            ap.error("--https needs --cert and --key")
        addr, _, port = args.https.rpartition(":")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        https = Server((addr, int(port)), portal, False, app, context)
    for s in servers + ([https] if https else []):
        threading.Thread(target=s.serve_forever, daemon=True).start()

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
    # The port actually bound (the one given, or the one the system chose for port 0).
    print("portal: listening on %s port %d" % (", ".join(args.bind), servers[0].server_address[1]), flush=True)
    if https:
        print("portal: HTTPS on %s port %d" % https.server_address[:2], flush=True)
    done.wait()
    for s in servers + ([https] if https else []):
        s.shutdown()
        s.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
