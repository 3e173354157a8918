#!/usr/bin/env python3
"""Development user-management service (UMS) for tests and the demo.

An HTTPS service that answers the operations under /api/um/ from a users
file, with the reply envelope {"code", "data", "mesg"}:

  GET  login/spec            no parameters: HTTP 200 (the probe).
                             with realm: data {"auths": [{"args": [field...]}...], "mfa": N}
  POST login                 one parameter per asked field, ttl, _session:
                             data {"login": LOGIN, "token": TOKEN}; wrong answers: code 401
  POST user/query            t, cnt, ttl: a one-time password, data {"code": OTP};
                             unknown or expired token: code 401
  GET  logout                t: ends the token; unknown or expired token: code 404

Refusals are envelopes with a code other than 200 sent with HTTP status 200;
paths outside these get HTTP 404.

Users file (JSON; read at start and again whenever it changes on disk):

  {
    "mfa": 0,
    "methods": [
      {"args": [{"id": "login", "type": "text", "label": "用户名", "hint": "..."},
                {"id": "password", "type": "password", "label": "密码", "hint": "..."}]},
      {"args": [{"id": "code", "type": "text", "label": "动态口令", "hint": "..."}]}
    ],
    "users": [
      {"login": "alice", "password": "alice123", "code": "246810"},
      {"login": "bob", "password": "bob123", "code": {"totp": "JBSWY3DPEHPK3PXP"}}
    ]
  }

- `methods` is served as `auths` (only id, type, label and hint of each
  field); a method may carry other keys (a "name", say) for the reader.
- The asked fields are those of the first method, and those of every method
  when `mfa` is not 0. A sign-in matches the first user whose value for each
  asked field's id equals the answer; a user without a value for an asked
  field never matches. A value is a text, or {"totp": BASE32} for a time-based
  code (RFC 6238: SHA-1, 6 digits, 30 s steps, one step of slack either way).
  `login` is the name the service answers, and is the expected answer of a
  field whose id is "login".

A one-time password is valid for `ttl` seconds (default 300); the service
keeps nothing but a record of it. With --otp-hook, CMD (split like a shell
would) runs with the login and the password as two more arguments before the
answer goes out; its failure is logged and does not change the answer.

--call-log FILE appends one JSON line per request: time, method, path,
content_type, params (a list of [name, value] pairs in the order sent, query
first), status (HTTP), code and data of the answer, and hook (the hook's
outcome, when one ran). Values are logged as sent: this is a test tool.

Run: devums.py --cert server.crt --key server.key [--listen 127.0.0.1:0]
     [--users users.json] [--port-file FILE] [--otp-hook CMD] [--call-log FILE]
The address it listens on is printed as a URL on standard output.
devums.py --totp BASE32 prints the current time-based code and exits.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import http.server
import json
import os
import secrets
import shlex
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

API_PREFIX = "/api/um/"
DEFAULT_TOKEN_TTL = 259200
DEFAULT_OTP_TTL = 300
MAX_BODY = 64 * 1024
HOOK_TIMEOUT = 8  # below the 9 s the system waits for a UMS answer
CONNECTION_TIMEOUT = 30
# Letters and digits that cannot be mistaken for each other when typed.
OTP_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789"
OTP_LENGTH = 12
FORM_TYPE = "application/x-www-form-urlencoded"

MESG_BAD_LOGIN = "用户名或密码错误"
MESG_BAD_TOKEN = "令牌无效或已过期"


def log(fmt, *args):
    stamp = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    print("devums %s %s" % (stamp, fmt % args), file=sys.stderr, flush=True)


def totp(secret, at=None, step=30, digits=6):
    """RFC 6238 code for a base32 secret at Unix time `at` (default now)."""
    key = base64.b32decode(secret.upper().replace(" ", "") + "=" * (-len(secret) % 8))
    counter = int((time.time() if at is None else at) // step)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10 ** digits).zfill(digits)


class Reply:
    def __init__(self, code, data=None, mesg=""):
        self.code, self.data, self.mesg = code, data, mesg

    def envelope(self):
        out = {"code": self.code}
        if self.data is not None:
            out["data"] = self.data
        if self.mesg:
            out["mesg"] = self.mesg
        return out


class ConfigError(Exception):
    pass


def _check_text(value, what):
    if not isinstance(value, str):
        raise ConfigError("%s must be a string" % what)


class Config:
    """A parsed users file."""

    def __init__(self, raw):
        if not isinstance(raw, dict):
            raise ConfigError("the top level must be an object")
        self.mfa = raw.get("mfa", 0)
        if not isinstance(self.mfa, int) or isinstance(self.mfa, bool):
            raise ConfigError("mfa must be an integer")
        methods = raw.get("methods")
        if not isinstance(methods, list) or not methods:
            raise ConfigError("methods must be a non-empty list")
        self.methods = []
        for i, method in enumerate(methods):
            args = method.get("args") if isinstance(method, dict) else None
            if not isinstance(args, list):
                raise ConfigError("methods[%d].args must be a list" % i)
            fields = []
            for j, field in enumerate(args):
                if not isinstance(field, dict):
                    raise ConfigError("methods[%d].args[%d] must be an object" % (i, j))
                for key in ("id", "type", "label", "hint"):
                    _check_text(field.get(key, ""), "methods[%d].args[%d].%s" % (i, j, key))
                if not field.get("id"):
                    raise ConfigError("methods[%d].args[%d].id is empty" % (i, j))
                fields.append({k: field.get(k, "") for k in ("id", "type", "label", "hint")})
            self.methods.append(fields)
        users = raw.get("users", [])
        if not isinstance(users, list):
            raise ConfigError("users must be a list")
        for i, user in enumerate(users):
            if not isinstance(user, dict) or not isinstance(user.get("login"), str) or not user["login"]:
                raise ConfigError("users[%d] needs a login" % i)
            for key, value in user.items():
                if not (isinstance(value, str) or (isinstance(value, dict)
                                                   and isinstance(value.get("totp"), str))):
                    raise ConfigError("users[%d].%s must be a string or {\"totp\": ...}" % (i, key))
        self.users = users

    def description(self):
        return {"auths": [{"args": fields} for fields in self.methods], "mfa": self.mfa}

    def asked_ids(self):
        methods = self.methods if self.mfa != 0 else self.methods[:1]
        ids = []
        for fields in methods:
            for field in fields:
                if field["id"] not in ids:
                    ids.append(field["id"])
        return ids

    def find_user(self, params):
        ids = self.asked_ids()
        for user in self.users:
            if all(_answer_matches(user.get(i), params[i]) for i in ids):
                return user
        return None


def _answer_matches(expected, given):
    raw = given.encode("utf-8", "surrogateescape")
    if isinstance(expected, str):
        return hmac.compare_digest(expected.encode("utf-8"), raw)
    if isinstance(expected, dict):
        now = time.time()
        return any(hmac.compare_digest(totp(expected["totp"], now + d).encode(), raw)
                   for d in (-30, 0, 30))
    return False


class UsersFile:
    """The users file, parsed again when its size or modification time changes."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._stamp = self._stat()
        self._config = self._load()

    def _stat(self):
        st = os.stat(self.path)
        return st.st_mtime_ns, st.st_size, st.st_ino

    def _load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return Config(json.load(f))
        except (OSError, ValueError) as e:
            raise ConfigError("%s: %s" % (self.path, e)) from None

    def get(self):
        with self._lock:
            try:
                stamp = self._stat()
                if stamp != self._stamp:
                    self._stamp = stamp
                    self._config = self._load()
                    log("reloaded %s", self.path)
            except (OSError, ConfigError) as e:
                log("keeping the previous users: %s", e)
            return self._config


class Tokens:
    def __init__(self):
        self._lock = threading.Lock()
        self._items = {}

    def issue(self, login, ttl, session):
        token = secrets.token_hex(20)
        with self._lock:
            self._items[token] = (login, time.monotonic() + ttl, session)
        return token

    def login_of(self, token):
        with self._lock:
            item = self._items.get(token)
            if item is None:
                return None
            if item[1] <= time.monotonic():
                del self._items[token]
                return None
            return item[0]

    def end(self, token):
        with self._lock:
            item = self._items.pop(token, None)
        return item is not None and item[1] > time.monotonic()


def _positive_int(params, name, default):
    value = params.get(name)
    if value is None:
        return default
    if not value.isascii() or not value.isdigit() or int(value) <= 0:
        raise ValueError("%s must be a positive integer" % name)
    return int(value)


class Ums:
    """The operations, independent of HTTP."""

    def __init__(self, users, otp_hook=None, call_log=None):
        self.users = users
        self.tokens = Tokens()
        self.otp_hook = otp_hook
        self.call_log = call_log
        self._log_lock = threading.Lock()

    def handle(self, method, path, pairs, content_type):
        """Answers one request. Returns (HTTP status, Reply)."""
        params = {}
        for name, value in pairs:
            params.setdefault(name, value)
        entry = {}
        status, reply = 200, None
        op = path[len(API_PREFIX):] if path.startswith(API_PREFIX) else None
        routes = {
            "login/spec": ("GET", self._spec),
            "login": ("POST", self._login),
            "user/query": ("POST", self._query),
            "logout": ("GET", self._logout),
        }
        if op not in routes:
            status, reply = 404, Reply(404, mesg="no operation %s" % path)
        elif routes[op][0] != method:
            reply = Reply(405, mesg="%s wants %s, not %s" % (op, routes[op][0], method))
        elif method == "POST" and not (content_type or "").lower().startswith(FORM_TYPE):
            reply = Reply(415, mesg="the body must be %s" % FORM_TYPE)
        else:
            try:
                reply = routes[op][1](params, entry)
            except ValueError as e:
                reply = Reply(400, mesg=str(e))
        self._record(method, path, pairs, content_type, status, reply, entry)
        return status, reply

    def _spec(self, params, _entry):
        if "realm" not in params:
            return Reply(200)
        return Reply(200, self.users.get().description())

    def _login(self, params, _entry):
        config = self.users.get()
        missing = [i for i in config.asked_ids() if i not in params]
        if missing:
            return Reply(400, mesg="missing %s" % ", ".join(missing))
        ttl = _positive_int(params, "ttl", DEFAULT_TOKEN_TTL)
        user = config.find_user(params)
        if user is None:
            return Reply(401, mesg=MESG_BAD_LOGIN)
        token = self.tokens.issue(user["login"], ttl, params.get("_session"))
        return Reply(200, {"login": user["login"], "token": token})

    def _query(self, params, entry):
        login = self.tokens.login_of(params.get("t", ""))
        if login is None:
            return Reply(401, mesg=MESG_BAD_TOKEN)
        _positive_int(params, "cnt", 1)
        _positive_int(params, "ttl", DEFAULT_OTP_TTL)
        code = "".join(secrets.choice(OTP_ALPHABET) for _ in range(OTP_LENGTH))
        if self.otp_hook:
            entry["hook"] = self._run_hook(login, code)
        return Reply(200, {"code": code})

    def _logout(self, params, _entry):
        if not self.tokens.end(params.get("t", "")):
            return Reply(404, mesg=MESG_BAD_TOKEN)
        return Reply(200, mesg="已退出")

    def _run_hook(self, login, code):
        argv = [*self.otp_hook, login, code]
        try:
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=HOOK_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired) as e:
            outcome = "failed: %s" % e
        else:
            if proc.returncode == 0:
                return "ok"
            outcome = "failed: exit status %d: %s" % (proc.returncode, proc.stderr.strip())
        log("otp hook for %s %s", login, outcome)
        return outcome

    def _record(self, method, path, pairs, content_type, status, reply, entry):
        if not self.call_log:
            return
        line = {
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "method": method,
            "path": path,
            "content_type": content_type,
            "params": [[n, v] for n, v in pairs],
            "status": status,
            "code": reply.code,
            "data": reply.data,
            **entry,
        }
        # Answers cut inside a UTF-8 sequence reach the log as \xNN escapes.
        text = json.dumps(line, ensure_ascii=False).encode("utf-8", "surrogateescape")
        text = text.decode("utf-8", "backslashreplace") + "\n"
        with self._log_lock, open(self.call_log, "a", encoding="utf-8") as f:
            f.write(text)


def _parse_form(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="utf-8",
                                  errors="surrogateescape")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devums/1"
    timeout = CONNECTION_TIMEOUT
    # Head and body leave in separate writes; with Nagle's algorithm the body
    # would wait for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        url = urllib.parse.urlsplit(self.path)
        pairs = _parse_form(url.query)
        content_type = self.headers.get("Content-Type")
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            # The body stays unread, so the connection cannot be reused.
            self.close_connection = True
            if length < 0:
                self._send(400, Reply(400, mesg="bad Content-Length"))
            else:
                self._send(413, Reply(413, mesg="body above %d bytes" % MAX_BODY))
            return
        body = self.rfile.read(length) if length else b""
        if self.command == "POST" and (content_type or "").lower().startswith(FORM_TYPE):
            pairs += _parse_form(body.decode("utf-8", "surrogateescape"))
        status, reply = self.server.ums.handle(self.command, url.path, pairs, content_type)
        self._send(status, reply)

    def _send(self, status, reply):
        body = json.dumps(reply.envelope(), ensure_ascii=False).encode("utf-8", "surrogateescape")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        log("%s %s", self.address_string(), fmt % args)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, ums, context):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.ums = ums
        super().__init__((host, port), Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True,
                                          do_handshake_on_connect=False)

    def server_bind(self):
        # The base class looks the host's name up, which may wait on DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, not the accepting one.
        request.settimeout(CONNECTION_TIMEOUT)
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError) as e:
            log("%s TLS handshake failed: %s", client_address[0], e)
            return
        super().finish_request(request, client_address)


def _split_listen(value):
    host, sep, port = value.rpartition(":")
    if not sep or not port.isdigit():
        raise argparse.ArgumentTypeError("expected ADDRESS:PORT, got %r" % value)
    return host.strip("[]") or "127.0.0.1", int(port)


def _write_atomically(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def _terminate(_signum, _frame):
    raise SystemExit(0)


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="development user-management service")
    parser.add_argument("--cert", help="server certificate (PEM)")
    parser.add_argument("--key", help="server private key (PEM)")
    parser.add_argument("--listen", type=_split_listen, default="127.0.0.1:0",
                        help="ADDRESS:PORT to listen on; port 0 picks a free one")
    parser.add_argument("--users", default=os.path.join(here, "users.json"))
    parser.add_argument("--port-file", help="write the chosen port here once listening")
    parser.add_argument("--otp-hook", type=shlex.split, metavar="CMD",
                        help="run CMD LOGIN OTP whenever a one-time password is issued")
    parser.add_argument("--call-log", metavar="FILE", help="append one JSON line per request")
    parser.add_argument("--totp", metavar="BASE32", help="print the current code and exit")
    args = parser.parse_args(argv)
    if args.totp:
        print(totp(args.totp))
        return 0
    if not args.cert or not args.key:
        parser.error("--cert and --key are required")
    try:
        users = UsersFile(args.users)
    except (OSError, ConfigError) as e:
        print("devums: %s" % e, file=sys.stderr)
        return 2
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    host, port = args.listen
    server = Server(host, port, Ums(users, args.otp_hook, args.call_log), context)
    signal.signal(signal.SIGTERM, _terminate)
    try:
        port = server.server_address[1]
        if args.port_file:
            _write_atomically(args.port_file, "%d\n" % port)
        print("https://%s:%d" % ("[%s]" % host if ":" in host else host, port), flush=True)
        log("listening on %s port %d, users from %s", host, port, args.users)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
