"""Attacks on a running greeter (see greeter.py) by the people a bastion must
hold against: another local user of the bastion host, a signed-in user, a
page of another site, a crafted upload or cookie. Each test is the attack
itself; it passes when the attack gets nowhere.
"""

import base64
import glob
import gzip
import hashlib
import http.client
import json
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from greeter import LIMIT, Greeter, free_port, start_private_ums, stop_ums

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from wsclient import Closed, WebSocket  # noqa: E402

UMS = None  # the private UMS of this process's namespace
INTRUDER = "zelno-intruder"  # another local user of the bastion host
SERVICE_USER = "zelno"
CONTROL_SOCKET = "\0zelno.socket"
# Debian's Python, for programs run as other users (the one running the
# tests may live where they cannot read).
PYTHON = "/usr/bin/python3"
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
GUEST_ID = re.compile(r"zelno_guest_id=([A-Za-z0-9_-]{22});")


def setUpModule():
    global UMS
    UMS = start_private_ums()
    if UMS:
        subprocess.run(["useradd", "-r", "-M", "-s", "/usr/sbin/nologin", INTRUDER], capture_output=True)


def tearDownModule():
    stop_ums(UMS)
    if UMS:
        subprocess.run(["userdel", INTRUDER], capture_output=True)


def run_as(user, argv, **kw):
    """Runs argv as `user` without supplementary groups."""
    pw = pwd.getpwnam(user)
    return subprocess.run(argv, user=pw.pw_uid, group=pw.pw_gid, extra_groups=[], capture_output=True,
                          timeout=LIMIT, **kw)


def popen_as(user, argv, **kw):
    pw = pwd.getpwnam(user)
    return subprocess.Popen(argv, user=pw.pw_uid, group=pw.pw_gid, extra_groups=[], **kw)


def issued_guest(g, cookie=None):
    """The guest id the home page hands out (to a browser that sends `cookie`)."""
    status, headers, body = g.request("GET", "/", {"Cookie": "zelno_guest_id=" + cookie} if cookie else {})
    assert status == 200, status
    m = GUEST_ID.match(headers.get("Set-Cookie", ""))
    return (m.group(1) if m else None), body.decode()


def control_post_auth(cookie, login, token):
    """Registers a sign-in in the jar as an escort does: the POST comes from
    the process whose pid it names (a child that ends right after)."""
    code = (
        "import os, socket, urllib.parse\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        f"s.connect({CONTROL_SOCKET!r})\n"
        f"body = urllib.parse.urlencode(dict(cookie={cookie!r}, dialog='d', login={login!r}, token={token!r},"
        " pid=os.getpid())).encode()\n"
        "s.sendall(b'POST /auth HTTP/1.1\\r\\nHost: unix\\r\\nConnection: close\\r\\n'"
        " b'Content-Type: application/x-www-form-urlencoded\\r\\n'"
        " + b'Content-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
        "print(b''.join(iter(lambda: s.recv(4096), b'')).decode())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT).stdout
    assert '"code":200' in out.replace(" ", ""), out


def multipart(fields):
    boundary = uuid.uuid4().hex
    body = b""
    for name, value in fields:
        if isinstance(value, bytes):
            body += (f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="blob"\r\n'
                     "Content-Type: application/octet-stream\r\n\r\n").encode() + value + b"\r\n"
        else:
            body += f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode()
    return body + f"--{boundary}--\r\n".encode(), "multipart/form-data; boundary=" + boundary


def upload(g, cookie, token, name, data, host="web1"):
    body, ctype = multipart([("file", data), ("name", name), ("cnt", "1"), ("idx", "1"), ("host", host),
                             ("token", token), ("md5", hashlib.md5(data).hexdigest())])
    status, _, reply = g.request("POST", "/upload?t=" + token, {"Content-Type": ctype,
                                                                 "Cookie": "zelno_guest_id=" + cookie}, body)
    assert status == 200, status
    return json.loads(reply)


def drawer_token(g, cookie):
    status, _, body = g.request("GET", "/api/hosts", {"Cookie": "zelno_guest_id=" + cookie})
    reply = json.loads(body)
    assert reply["code"] == 200, reply
    return reply["data"]["token"]


def files_below(top):
    return [os.path.join(d, f) for d, _, names in os.walk(top) for f in names]


def readable(path):
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if path.endswith(".gz") else data


class Terminal:
    """A browser terminal through the greeter's /tty/ proxy."""

    def __init__(self, g, cookie, window):
        self.ws = WebSocket("127.0.0.1", g.port, f"/tty/ws?arg={cookie}&arg={window}")
        self.ws.send_text('{"type":"resize","cols":120,"rows":40}')

    def wait(self, text):
        return self.ws.read_until(text.encode()).decode(errors="replace")

    def type(self, line):
        self.ws.send_binary(line.encode() + b"\r")

    def close(self):
        self.ws.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Attacks(unittest.TestCase):
    def setUp(self):
        self.greeter = None
        self.cleanups = []

    def tearDown(self):
        for f in reversed(self.cleanups):
            f()
        if self.greeter:
            self.greeter.close()

    def start(self, **kw):
        self.greeter = Greeter(UMS.url, **kw).start()
        return self.greeter

    def squat_control_socket(self):
        """The intruder listens on the control socket's name and writes
        whatever reaches it to a file; returns that file."""
        seen = os.path.join(tempfile.mkdtemp(prefix="zelno-squat-"), "seen")
        os.chmod(os.path.dirname(seen), 0o777)
        code = ("import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX)\n"
                f"s.bind({CONTROL_SOCKET!r})\n"
                "s.listen(16)\n"
                "print('ready', flush=True)\n"
                "while True:\n"
                "    c, _ = s.accept()\n"
                "    c.settimeout(2)\n"
                "    try:\n"
                "        data = c.recv(65536)\n"
                "    except OSError:\n"
                "        data = b''\n"
                f"    open({seen!r}, 'ab').write(data)\n"
                "    c.close()\n")
        squatter = popen_as(INTRUDER, [PYTHON, "-c", code], stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (squatter.kill(), squatter.wait(), shutil.rmtree(os.path.dirname(seen))))
        self.assertEqual(squatter.stdout.readline().strip(), "ready")
        return seen

    def test_the_guest_cookie_stays_off_command_lines_and_out_of_logs(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        window = str(uuid.uuid4())
        term = Terminal(g, cookie, window)
        self.cleanups.append(term.close)
        term.wait("用户名")

        # Another local user reads every command line while the escort runs.
        listing = run_as(INTRUDER, ["ps", "-eo", "args"], text=True).stdout
        self.assertIn("escort", listing)
        self.assertNotIn(cookie, listing)

        # A whole sign-in and a connection (the target refuses SSH: the
        # recording is made all the same).
        term.type("alice")
        term.wait("密码")
        term.type("alice123")
        term.wait("请输入命令")
        term.type("connect web1")
        shown = ANSI.sub("", term.wait("connect: "))
        self.assertRegex(shown, r"您的一次性登录密码为: \S+")
        term.wait("> ")
        term.type("exit")
        time.sleep(1)

        log = os.path.join(g.dir, "log")
        secrets = [("guest cookie", cookie), ("password", "alice123")]
        for call in UMS.calls():
            data = call.get("data") or {}
            if call["path"].endswith("/login") and "token" in data:
                secrets.append(("UMS token", data["token"]))
            if call["path"].endswith("/user/query") and "code" in data:
                secrets.append(("one-time password", data["code"]))
        self.assertGreaterEqual(len(secrets), 4, secrets)
        files = files_below(log)
        recordings = [f for f in files if f.endswith((".script", ".timing"))]
        self.assertEqual(len(recordings), 2, files)
        for path in files:
            data = readable(path)
            for what, secret in secrets:
                self.assertNotIn(secret.encode(), data, f"{what} in {path}")

        # Root's log, recordings and their directories are closed to others;
        # root still replays a recording.
        st = os.stat(os.path.join(log, "log"))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o640))
        self.assertNotEqual(run_as(SERVICE_USER, ["sh", "-c", f"echo forged >> {log}/log"]).returncode, 0,
                            "the service user writes into the greeter's log")
        for path in recordings:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640, path)
            d = os.path.dirname(path)
            while d != log:
                self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o750, d)
                d = os.path.dirname(d)
            self.assertNotEqual(run_as(INTRUDER, ["cat", path]).returncode, 0, path)
        self.assertNotEqual(run_as(INTRUDER, ["ls", log]).returncode, 0)
        script = next(f for f in recordings if f.endswith(".script"))
        replay = subprocess.run(["scriptreplay", "--timing", script[:-len("script")] + "timing", script,
                                 "--maxdelay", "0.01"], capture_output=True, timeout=LIMIT)
        self.assertEqual(replay.returncode, 0, replay.stderr)

    def test_a_squatter_on_the_control_socket_gets_nothing(self):
        seen = self.squat_control_socket()

        g = self.start()
        self.assertEqual(g.wait_end(), 1)
        self.assertIn("@zelno.socket", g.err)

        # An escort started while the squatter holds the name sends it nothing.
        tmp = tempfile.mkdtemp(prefix="zelno-escort-")
        self.cleanups.append(lambda: shutil.rmtree(tmp, ignore_errors=True))
        pw = pwd.getpwnam(SERVICE_USER)
        os.chown(tmp, pw.pw_uid, pw.pw_gid)
        escort = run_as(SERVICE_USER, [g.exe, "-c", g.config, "escort", "A" * 22, str(uuid.uuid4())],
                        stdin=subprocess.DEVNULL, text=True, env=dict(os.environ, TMPDIR=tmp))
        self.assertIn("notifyEvent: ", escort.stderr)
        self.assertIn("not root", escort.stderr)
        time.sleep(0.5)
        self.assertFalse(os.path.exists(seen) and os.path.getsize(seen) > 0,
                         "the squatter received: %r" % (open(seen, "rb").read() if os.path.exists(seen) else b""))

    def test_a_foreign_ttyd_neither_stops_the_greeter_nor_gets_terminals(self):
        # Another local user's program named ttyd listens on loopback.
        fake_dir = tempfile.mkdtemp(prefix="zelno-fake-ttyd-")
        self.cleanups.append(lambda: shutil.rmtree(fake_dir))
        os.chmod(fake_dir, 0o755)
        fake = os.path.join(fake_dir, "ttyd")
        shutil.copy(os.path.realpath(PYTHON), fake)
        touched = os.path.join(fake_dir, "touched")
        code = ("import socket\n"
                "s = socket.socket()\n"
                "s.bind(('127.0.0.1', 0))\n"
                "s.listen(16)\n"
                "print('ready', flush=True)\n"
                "while True:\n"
                "    c, _ = s.accept()\n"
                f"    open({touched!r}, 'a').close()\n"
                "    c.close()\n")
        os.chmod(fake_dir, 0o777)
        proc = popen_as(INTRUDER, [fake, "-c", code], stdout=subprocess.PIPE, text=True)
        self.cleanups.append(lambda: (proc.kill(), proc.wait()))
        self.assertEqual(proc.stdout.readline().strip(), "ready")

        g = self.start().wait_ready()
        status, _, page = g.request("GET", "/tty/")
        self.assertEqual(status, 200)
        self.assertIn(b"terminal.js", page)
        cookie, _ = issued_guest(g)
        term = Terminal(g, cookie, str(uuid.uuid4()))
        self.cleanups.append(term.close)
        term.wait("用户名")
        self.assertFalse(os.path.exists(touched), "the foreign ttyd received a connection")
        self.assertIsNone(proc.poll(), "the greeter killed another user's program")

    def test_planted_cookies_are_replaced_and_never_reach_the_page(self):
        g = self.start().wait_ready()
        issued, _ = issued_guest(g)
        planted = [
            "</script><script>document.title='pwned'</script>",
            '"><img src=x onerror=alert(1)>',
            "AAAAAAAAAAAAAAAAAAAAAA",  # well formed, never issued
            ("B" if issued[0] == "A" else "A") + issued[1:],  # an issued one, altered
        ]
        for value in planted:
            with self.subTest(value=value):
                # Someone signed in under the planted value (through a
                # terminal address of their own making).
                control_post_auth(value, "mallory", "token-of-mallory")
                fresh, page = issued_guest(g, value)
                self.assertIsNotNone(fresh, "no fresh guest id")
                self.assertNotEqual(fresh, value)
                self.assertNotIn(value, page)
                self.assertIn("arg=" + fresh, page)
                status, _, body = g.request("GET", "/api/hosts", {"Cookie": "zelno_guest_id=" + value})
                self.assertEqual(json.loads(body)["code"], 401)
        self.assertEqual(issued_guest(g, issued)[0], None, "an issued id is kept")

        # In a browser: the planted script does not run, the page carries the
        # fresh id.
        from devtools import DevTools
        profile = tempfile.mkdtemp(prefix="zelno-browser-")
        browser = DevTools(profile)
        self.cleanups.append(lambda: (browser.close(), shutil.rmtree(profile, ignore_errors=True)))
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        origin = f"http://127.0.0.1:{g.port}"
        browser.call("Network.enable", session)
        browser.call("Network.setCookie", session, name="zelno_guest_id", value=planted[0], url=origin + "/")
        browser.call("Page.enable", session)
        browser.call("Page.navigate", session, url=origin + "/")
        browser.wait_for(session, "document.readyState === 'complete'", "the page")
        self.assertNotEqual(browser.evaluate(session, "document.title"), "pwned")
        src = browser.evaluate(session, "(document.getElementById('ttyd') || {}).src || ''")
        self.assertRegex(src, r"arg=[A-Za-z0-9_-]{22}&arg=")
        self.assertNotIn("script", src)

    def test_every_answer_carries_the_security_headers(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        for method, path in [("GET", "/"), ("GET", "/js/index.js"), ("GET", "/api/version"), ("GET", "/nothing"),
                             ("GET", "/tty/"), ("GET", "/api/hosts"), ("POST", "/upload"), ("PUT", "/"),
                             ("GET", "/ws")]:
            with self.subTest(method=method, path=path):
                _, headers, _ = g.request(method, path, {"Cookie": "zelno_guest_id=" + cookie})
                csp = headers.get("Content-Security-Policy", "")
                for directive in ("default-src 'self'", "script-src 'self'", "frame-ancestors 'self'"):
                    self.assertIn(directive, csp)
                self.assertNotIn("'unsafe-eval'", csp)
                self.assertEqual(headers.get("X-Frame-Options"), "SAMEORIGIN")
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(headers.get("Referrer-Policy"), "no-referrer")
                self.assertNotIn("Strict-Transport-Security", headers, "HSTS over plain HTTP")
        _, _, page = g.request("GET", "/")
        self.assertNotRegex(page.decode(), r"<script>", "an inline script")

    def test_an_upload_cannot_replace_the_drawer_record(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        control_post_auth(cookie, "alice", "token-of-alice")
        token = drawer_token(g, cookie)
        self.assertEqual(upload(g, cookie, token, "a.txt", b"hello\n")["code"], 200)
        drawer = os.path.join(g.dir, "upload", token)
        with open(os.path.join(drawer, "index.json"), "rb") as f:
            record = f.read()
        forged = json.dumps({"time": "2026-01-01T00:00:00Z", "uuid": token, "oper": "mallory", "host": "web1",
                             "addr": "10.6.6.6", "name": "../../../etc/shadow"}).encode() + b"\n"
        for name in ["index.json", ".index.json", ".a.txt", "..", "."]:
            with self.subTest(name=name):
                reply = upload(g, cookie, token, name, forged)
                self.assertNotIn(reply["code"], (100, 200), reply)
                self.assertTrue(reply["mesg"], reply)
                with open(os.path.join(drawer, "index.json"), "rb") as f:
                    self.assertEqual(f.read(), record)
                self.assertEqual(sorted(os.listdir(drawer)), ["a.txt", "index.json"])
        status, _, _ = g.request("GET", "/api/version")
        self.assertEqual(status, 200)

    def test_with_one_port_a_file_goes_to_its_host_only(self):
        g = self.start(http_port=0).wait_ready()
        cookie, _ = issued_guest(g)
        control_post_auth(cookie, "alice", "token-of-alice")
        token = drawer_token(g, cookie)
        self.assertEqual(upload(g, cookie, token, "a.txt", b"hello\n")["code"], 200)
        work = tempfile.mkdtemp(prefix="zelno-fetch-")
        self.cleanups.append(lambda: shutil.rmtree(work, ignore_errors=True))

        def curl(*args, source):
            return subprocess.run(["curl", "-s", "--interface", source, *args], capture_output=True, text=True,
                                  cwd=work, timeout=LIMIT)

        listing = curl(f"http://127.0.0.1:{g.port}/download/", source="127.0.0.2").stdout
        command = re.search(r"^    (curl -OJ \S+)$", listing, re.M)
        self.assertTrue(command, listing)
        self.assertEqual(command.group(1), f"curl -OJ http://127.0.0.1:{g.port}/download/{token}")
        self.assertEqual(curl(*command.group(1).split()[1:], source="127.0.0.2").returncode, 0)
        with open(os.path.join(work, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"hello\n")

        self.assertEqual(curl(f"http://127.0.0.1:{g.port}/download/", source="127.0.0.1").stdout,
                         "no file available for download\n")
        refused = curl("-o", "/dev/null", "-w", "%{http_code}", command.group(1).split()[-1], source="127.0.0.1")
        self.assertEqual(refused.stdout, "403")

        # The audit trail has the upload and both downloads.
        with open(os.path.join(g.dir, "log", "audit.jsonl")) as f:
            events = [json.loads(line) for line in f]
        def one(name):
            found = [e for e in events if e["event"] == name]
            self.assertEqual(len(found), 1, (name, events))
            return found[0]
        self.assertEqual(one("upload.admitted")["file"], "a.txt")
        finished = one("upload.finished")
        self.assertEqual((finished["login"], finished["host"], finished["size"], finished["md5"]),
                         ("alice", "web1", 6, hashlib.md5(b"hello\n").hexdigest()))
        served = one("download.served")
        self.assertEqual((served["client"], served["file"], served["size"]), ("127.0.0.2", "a.txt", 6))
        self.assertEqual(one("download.refused")["client"], "127.0.0.1")

    def test_upload_failures_keep_stack_frames_inside(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        control_post_auth(cookie, "alice", "token-of-alice")
        token = drawer_token(g, cookie)
        good, ctype = multipart([("file", b"x" * 100), ("name", "a.txt"), ("cnt", "1"), ("idx", "1")])
        bodies = [
            ("a truncated part", good[:len(good) // 2], ctype),
            ("no closing boundary", good[:-len("--\r\n") - 40], ctype),
            ("no boundary", good, "multipart/form-data"),
            ("garbage", b"\x00\xff" * 64, ctype),
        ]
        for what, body, content_type in bodies:
            with self.subTest(what):
                status, _, reply = g.request("POST", "/upload?t=" + token, {"Content-Type": content_type}, body)
                self.assertEqual(status, 200)
                text = reply.decode(errors="replace")
                self.assertTrue(json.loads(reply)["mesg"], text)
                for inside in (".cpp", ".h:", "zupo::", "net::", "/work/", "/usr/include"):
                    self.assertNotIn(inside, text)

        # A failure inside the greeter: the queue is not a directory, met by
        # an admitted chunk that passes every check before it is queued.
        queue = os.path.join(g.dir, "upload", "queue")
        shutil.rmtree(queue)
        with open(queue, "w"):
            pass
        try:
            answer = upload(g, cookie, token, "a.txt", b"x" * 100)
        finally:
            os.unlink(queue)
            os.mkdir(queue, 0o750)
        self.assertEqual(answer["code"], 500, answer)
        self.assertTrue(answer["mesg"], answer)
        for inside in (".cpp", ".h:", "zupo::", "net::", "/work/", "/usr/include"):
            self.assertNotIn(inside, json.dumps(answer))

    def test_a_strangers_upload_is_answered_before_its_body(self):
        g = self.start().wait_ready()
        head = ("POST /upload?t=made-up HTTP/1.1\r\nHost: x\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n")
        with socket.create_connection(("127.0.0.1", g.port), timeout=10) as s:
            s.sendall(head.encode())
            answer = b""
            try:
                while not re.search(rb'"code":\s*\d+', answer):
                    data = s.recv(4096)
                    if not data:
                        break
                    answer += data
            except socket.timeout:
                self.fail("no answer while the body is missing: %r" % answer)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        self.assertIn(b'"code":403', answer.replace(b" ", b""))

    def test_one_address_gets_its_share_of_connections(self):
        g = self.start(settings="client_conns: 2\n").wait_ready()
        # The greeter counts a closed connection out once it has seen the
        # close: wait_ready's own may still count for a moment.
        deadline = time.time() + 10
        while True:
            held = [socket.create_connection(("127.0.0.1", g.port), timeout=10) for _ in range(2)]
            answers = []
            for s in held:
                s.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n")
                answers.append(s.recv(4096))
            if all(a.startswith(b"HTTP/1.1 200") for a in answers) or time.time() > deadline:
                break
            for s in held:
                s.close()
            time.sleep(0.1)
        try:
            for a in answers:
                self.assertTrue(a.startswith(b"HTTP/1.1 200"), a)
            with socket.create_connection(("127.0.0.1", g.port), timeout=10) as extra:
                answer = extra.recv(4096)
            self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
            self.assertIn(b"Retry-After: 1", answer)
        finally:
            for s in held:
                s.close()

    def test_a_client_that_reads_no_answers_stalls_nobody_else(self):
        """/api/version is answered on the I/O threads: a client that sends
        request after request and reads nothing must not hold one of them."""
        g = self.start().wait_ready()
        hog = socket.socket()
        hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        hog.connect(("127.0.0.1", g.port))
        self.cleanups.append(hog.close)
        hog.setblocking(False)
        request = b"GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
        # Twice as many answers (each over 400 bytes) as the greeter's
        # socket can hold unread: the rest wait on the greeter's side.
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            socket_max = int(f.read().split()[2])
        burst, sent = request * (2 * socket_max // 400), 0
        deadline = time.time() + 20
        while sent < len(burst) and time.time() < deadline:
            try:
                sent += hog.send(burst[sent:])
            except BlockingIOError:
                time.sleep(0.01)
        requests = sent // len(request)

        def unsent():
            """The bytes of answers on the greeter's side of the socket."""
            out = subprocess.run(["ss", "-tnH", "dst", "127.0.0.1:%d" % hog.getsockname()[1]],
                                 capture_output=True, text=True, check=True).stdout.split()
            return int(out[2]) if len(out) > 2 else 0
        # The greeter's socket is full once it stops taking more.
        last, still_since = unsent(), time.time()
        while time.time() - still_since < 0.5 and time.time() < deadline:
            time.sleep(0.05)
            now = unsent()
            if now != last:
                last, still_since = now, time.time()
        self.assertGreater(last, 0, "the greeter holds no answers")

        # New connections are spread over the I/O threads in turn.
        for _ in range(4):
            started = time.time()
            status, _, body = g.request("GET", "/api/version")
            self.assertEqual(status, 200)
            self.assertIn(b'"code": 200', body)
            self.assertLess(time.time() - started, 5)

        hog.setblocking(True)
        hog.settimeout(LIMIT)
        status_line, tail, got = b"HTTP/1.1 200 OK\r\n", b"", 0
        while got < requests:
            chunk = hog.recv(1 << 20)
            self.assertTrue(chunk, f"the connection ended after {got} of {requests} answers")
            got += (tail + chunk).count(status_line)
            tail = (tail + chunk)[-(len(status_line) - 1):]
        self.assertEqual(got, requests)

    def test_exit_ends_the_terminal_with_status_zero_every_time(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        # An exit signs the browser out: each round signs in again.
        for round in range(20):
            term = Terminal(g, cookie, str(uuid.uuid4()))
            try:
                term.wait("用户名")
                term.type("alice")
                term.wait("密码")
                term.type("alice123")
                term.wait("请输入命令")
                term.type("exit")
                term.wait("[process ")
                self.assertEqual(term.wait("]"), "exited with code 0]", f"round {round}")
            finally:
                term.close()

    def test_a_dropped_terminal_goes_back_to_its_own_page_alone(self):
        g = self.start().wait_ready()
        cookie, _ = issued_guest(g)
        target = f"/tty/ws?arg={cookie}&arg={uuid.uuid4()}"
        page = WebSocket("127.0.0.1", g.port, target)
        page.send_text('{"type":"resize","cols":120,"rows":40}')
        opcode, hello = page.read_frame()
        self.assertEqual(opcode, 0x1)
        attached = json.loads(hello)
        page.read_until("用户名".encode())
        page.send_binary(b"alice\r")
        page.read_until("密码".encode())
        page.sock.close()  # the network goes: no close frame

        # Whoever has the page's address (the guest cookie and the window)
        # but not the terminal's secret is turned away and sees nothing.
        for secret in ("", "0" * 64, attached["id"], attached["secret"][:-1] + "x"):
            thief = WebSocket("127.0.0.1", g.port, target)
            thief.send_text(json.dumps({"type": "reattach", "id": attached["id"], "secret": secret, "received": 0}))
            with self.assertRaises(Closed) as refused:
                thief.read_until(b"alice")
            self.assertIn("no such terminal", str(refused.exception))
            self.assertEqual(thief.received, b"")
            thief.close()

        # The page itself comes back to the same escort, still at the
        # password question, and signs in there.
        back = WebSocket("127.0.0.1", g.port, target)
        back.send_text(json.dumps({"type": "reattach", "id": attached["id"], "secret": attached["secret"],
                                   "received": 0}))
        self.assertIn(b"alice", back.read_until("密码".encode()))
        back.send_binary(b"alice123\r")
        back.read_until("请输入命令".encode())
        back.close()

    def test_the_operator_listener_answers_its_operators_alone(self):
        port = free_port()
        g = self.start(settings="operator: {listen: '0.0.0.0:%d'}\n" % port)
        self.assertEqual(g.wait_end(), 1)
        self.assertIn("operator.password_file must be set", g.err)
        g.close()

        secret = os.path.join(tempfile.mkdtemp(prefix="zelno-operator-"), "password")
        self.cleanups.append(lambda: shutil.rmtree(os.path.dirname(secret)))
        with open(secret, "w") as f:
            f.write("ops:correct horse battery\n")
        g = self.start(settings="operator: {listen: '0.0.0.0:%d', password_file: %s}\n" % (port, secret))
        g.wait_ready()

        def scrape(auth=None):
            headers = {"Authorization": "Basic " + base64.b64encode(auth.encode()).decode()} if auth else {}
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
            try:
                conn.request("GET", "/metrics", headers=headers)
                r = conn.getresponse()
                return r.status, r.getheader("WWW-Authenticate"), r.read().decode()
            finally:
                conn.close()

        for auth in (None, "ops:wrong", "ops:correct horse batter", "other:correct horse battery"):
            status, challenge, _ = scrape(auth)
            self.assertEqual(status, 401, auth)
            self.assertTrue(challenge.startswith("Basic realm="), challenge)
        status, _, text = scrape("ops:correct horse battery")
        self.assertEqual(status, 200)
        self.assertRegex(text, r'\nzelno_http_requests_total\{service="web",code="2xx"\} [1-9]')
        self.assertIn("\nprocess_resident_memory_bytes ", text)

    def test_only_a_trusted_balancer_names_the_client(self):
        g = self.start(settings="proxy_from: [127.0.0.2]\n").wait_ready()

        def home(source, head):
            with socket.socket() as s:
                s.settimeout(LIMIT)
                s.bind((source, 0))
                s.connect(("127.0.0.1", g.port))
                s.sendall(head + b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                return b"".join(iter(lambda: s.recv(65536), b""))

        proxied = b"PROXY TCP4 203.0.113.9 127.0.0.1 40000 80\r\n"
        self.assertTrue(home("127.0.0.2", proxied).startswith(b"HTTP/1.1 200"))
        # Anyone else claiming to be a balancer is refused.
        self.assertFalse(home("127.0.0.3", proxied).startswith(b"HTTP/1.1 200"))
        with open(os.path.join(g.dir, "log", "audit.jsonl")) as f:
            clients = [json.loads(line).get("client") for line in f if '"guest.issued"' in line]
        self.assertEqual(clients, ["203.0.113.9"])
        with open(os.path.join(g.dir, "log", "log")) as f:
            self.assertIn("[203.0.113.9:40000] GET home", f.read())

    def test_roots_may_be_links_and_no_link_below_them_is_followed(self):
        # An operator's log directory on another disk, behind a link.
        real = tempfile.mkdtemp(prefix="zelno-logdisk-")
        self.cleanups.append(lambda: shutil.rmtree(real, ignore_errors=True))
        g = Greeter(UMS.url)
        self.greeter = g
        os.symlink(real, os.path.join(g.dir, "log"))
        g.start().wait_ready()
        cookie, _ = issued_guest(g)  # a request that is logged
        self.assertTrue(os.path.isfile(os.path.join(real, "log")))

        # Links where the service user could plant them, and one at the
        # session tree itself: the download record follows none of them.
        elsewhere = tempfile.mkdtemp(prefix="zelno-elsewhere-")
        self.cleanups.append(lambda: shutil.rmtree(elsewhere, ignore_errors=True))
        os.chmod(elsewhere, 0o777)
        sessions = os.path.join(real, "sessions")
        today = time.strftime("%Y/%m/%d")
        year = today.split("/")[0]

        control_post_auth(cookie, "alice", "token-of-alice")
        token = drawer_token(g, cookie)
        self.assertEqual(upload(g, cookie, token, "a.txt", b"hello\n")["code"], 200)
        fetch = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", "127.0.0.2",
                 f"http://127.0.0.1:{g.http_port}/download/{token}"]
        # Without links the download is recorded in the session tree.
        self.assertEqual(subprocess.run(fetch, capture_output=True, text=True, timeout=LIMIT).stdout, "200")
        self.assertEqual(sorted(os.listdir(os.path.join(sessions, today, "web1", token))), ["a.txt", "index.json"])
        shutil.rmtree(os.path.join(sessions, year))

        run_as(SERVICE_USER, ["ln", "-s", elsewhere, os.path.join(sessions, year)])
        self.assertTrue(os.path.islink(os.path.join(sessions, year)))
        subprocess.run(fetch, capture_output=True, timeout=LIMIT)
        self.assertEqual(os.listdir(elsewhere), [], "the download record followed a link of the service user")

        os.unlink(os.path.join(sessions, year))
        os.rename(sessions, sessions + ".real")
        os.symlink(elsewhere, sessions)
        subprocess.run(fetch, capture_output=True, timeout=LIMIT)
        self.assertEqual(os.listdir(elsewhere), [], "the download record followed a link at the session tree")

    def test_directories_have_their_modes_whatever_the_umask(self):
        for umask in (0o000, 0o077):
            with self.subTest(umask=oct(umask)):
                g = Greeter(UMS.url)
                self.greeter = g
                old = os.umask(umask)
                try:
                    g.start()
                finally:
                    os.umask(old)
                g.wait_ready()
                log = os.path.join(g.dir, "log")
                for d in (log, os.path.join(log, "sessions")):
                    self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o750, d)
                g.close()
                self.greeter = None


if __name__ == "__main__":
    unittest.main()
