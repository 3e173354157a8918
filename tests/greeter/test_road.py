"""The greeter on the whole road: real target hosts running sshd, the
development UMS whose one-time passwords become the accounts' passwords,
and browser terminals through the greeter's /tty/ proxy (../stage puts it
all up, in a network namespace of this process's own). Needs ZELNO_EXE,
ZELNO_TTYD, the test CA of the CTest fixture "ums" in the trust store, and
root.
"""

import ctypes
import functools
import glob
import gzip
import hashlib
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

from greeter import EXE, LIMIT, TTYD, free_port

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "stage"))
sys.path.insert(0, os.path.join(TESTS, "support"))
import stage  # noqa: E402
from wsclient import WebSocket  # noqa: E402

CLONE_NEWNET = 0x40000000
NET = "10.95"  # private to this process's namespace
PREFIX = "zroad-"
OPERATOR = "http://127.0.0.1:9464"  # the operator listener's default address
PROMETHEUS = "/usr/bin/prometheus"
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
GUEST_ID = re.compile(r"zelno_guest_id=([A-Za-z0-9_-]{22});")
MENU = "请输入命令"

ROAD = None  # what stage.start returned
WORKDIR = None
GREETER = None


def setUpModule():
    global ROAD, WORKDIR, GREETER
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    WORKDIR = tempfile.mkdtemp(prefix="zelno-road-")
    # Accounts of this test alone: other tests set the shared ones' passwords.
    users = [{"login": "zr" + secrets.token_hex(3), "password": secrets.token_urlsafe(9)} for _ in range(2)]
    with open(os.path.join(WORKDIR, "users.json"), "w") as f:
        json.dump({"mfa": 0,
                   "methods": [{"name": "password", "args": [
                       {"id": "login", "type": "text", "label": "用户名", "hint": "-"},
                       {"id": "password", "type": "password", "label": "密码", "hint": "-"}]}],
                   "users": users}, f)
    try:
        ROAD = stage.start(WORKDIR, zelno=EXE, ttyd=TTYD, port=free_port(), http_port=free_port(), net=NET,
                           prefix=PREFIX, count=1, users=os.path.join(WORKDIR, "users.json"),
                           user="zelno-road")
        ROAD["users"] = users
        # A file, not a pipe: nobody reads the greeter's (and its ttyd's)
        # stderr while the test runs, and a full pipe would stall them.
        with open(os.path.join(WORKDIR, "greeter.err"), "w") as err:
            GREETER = subprocess.Popen(stage.greet_argv(ROAD), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
        wait_ready()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    if GREETER and GREETER.poll() is None:
        GREETER.terminate()
        GREETER.wait(timeout=LIMIT)
    if WORKDIR:
        stage.stop(WORKDIR)
        shutil.rmtree(WORKDIR, ignore_errors=True)


def wait_ready():
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        if GREETER.poll() is not None:
            raise AssertionError("the greeter ended with status %d:\n%s" % (GREETER.returncode, greeter_err()))
        try:
            urllib.request.urlopen(ROAD["url"] + "api/version", timeout=5).read()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("the greeter does not answer at " + ROAD["url"])


def diagnosed(test):
    """Shows the greeter's state when the test fails: its log, its
    processes, and where their threads wait."""
    @functools.wraps(test)
    def run(self):
        try:
            test(self)
        except BaseException:
            report()
            raise
    return run


def report():
    print("--- greeter stderr:\n" + greeter_err()[-4000:], file=sys.stderr)
    for path in sorted(glob.glob(os.path.join(ROAD["log"], "*"))):
        if os.path.isfile(path) and not path.endswith((".gz", ".jsonl")):
            with open(path, errors="replace") as f:
                print("--- %s (end):\n%s" % (path, "".join(f.readlines()[-60:])), file=sys.stderr)
    ps = subprocess.run(["ps", "-e", "--forest", "-o", "pid,stat,etime,wchan:24,args"], capture_output=True, text=True)
    ours = [line for line in ps.stdout.splitlines() if WORKDIR in line or "script" in line or "ssh" in line]
    print("--- processes:\n" + "\n".join(ours), file=sys.stderr)
    gdb = shutil.which("gdb")
    for line in ours:
        if gdb and ("ttyd" in line or " greet" in line):
            pid = line.split()[0]
            bt = subprocess.run([gdb, "-p", pid, "-batch", "-ex", "thread apply all bt 12"], capture_output=True,
                                text=True, timeout=LIMIT)
            print("--- threads of %s:\n%s" % (pid, "\n".join(x for x in bt.stdout.splitlines()
                                                               if x.startswith(("#", "Thread")))), file=sys.stderr)


def greeter_err():
    with open(os.path.join(WORKDIR, "greeter.err"), errors="replace") as f:
        return f.read()


def zelno(*args):
    return subprocess.run([ROAD["zelno"], "-c", ROAD["config"], *args], capture_output=True, text=True,
                          timeout=LIMIT)


def trail():
    """The audit trail's events so far, and its file."""
    path = os.path.join(ROAD["log"], "audit.jsonl")
    with open(path) as f:
        return [json.loads(line) for line in f], path


def wait_event(name, since=0):
    deadline = time.time() + LIMIT
    while time.time() < deadline:
        events, _ = trail()
        found = [e for e in events[since:] if e["event"] == name]
        if found:
            return found[0]
        time.sleep(0.1)
    raise AssertionError("no %s in the trail" % name)


def new_guest():
    with urllib.request.urlopen(ROAD["url"], timeout=LIMIT) as r:
        return GUEST_ID.match(r.headers["Set-Cookie"]).group(1)


class Terminal:
    """A browser terminal: the page's WebSocket through the greeter."""

    def __init__(self, cookie):
        self.ws = WebSocket(ROAD["bind"], ROAD["port"], f"/tty/ws?arg={cookie}&arg={uuid.uuid4()}")
        self.ws.send_text('{"type":"resize","cols":120,"rows":40}')

    def wait(self, text):
        """The output up to `text`, escape sequences left out."""
        return ANSI.sub(b"", self.ws.read_until(text.encode())).decode(errors="replace")

    def type(self, line):
        self.ws.send_binary(line.encode() + b"\r")

    def sign_in(self, user):
        self.wait("用户名")
        self.type(user["login"])
        self.wait("密码")
        self.type(user["password"])
        self.wait(MENU)

    def connect(self, user, host):
        self.type("connect " + host)
        code = re.search(r"您的一次性登录密码为: (\S+)", self.wait("password:")).group(1)
        self.type(code)
        self.wait(f"{user['login']}@{host}:")
        return code

    def close(self):
        self.ws.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Road(unittest.TestCase):
    @diagnosed
    def test_one_users_terminals_leave_another_users_ssh_session_alive(self):
        victim, hog = ROAD["users"]
        host = ROAD["hosts"][0]["name"]
        session = Terminal(new_guest())
        try:
            session.sign_in(victim)
            session.connect(victim, host)

            # A signed-in user opens and closes terminals, far more than the
            # jar holds items for all guests together.
            cookie = new_guest()
            first = Terminal(cookie)
            first.sign_in(hog)
            first.close()
            for _ in range(130):
                term = Terminal(cookie)
                try:
                    term.wait(MENU)
                finally:
                    term.close()
                session.ws.pump()  # the victim's page answers ttyd's pings meanwhile

            # The SSH connection still answers, and the victim's escort still
            # holds it: leaving the host goes back to the menu.
            session.type("echo still-$((6*7))")
            self.assertIn("still-42", session.wait("still-42"))
            session.type("exit")
            session.wait("退出")  # the menu's completions show again
            session.type("no-such-command")
            self.assertIn("未知命令: no-such-command", session.wait("未知命令: no-such-command"))
        finally:
            session.close()


    @diagnosed
    def test_prometheus_scrapes_what_users_did(self):
        user = ROAD["users"][1]
        work = tempfile.mkdtemp(prefix="zelno-prometheus-")
        port = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global: {scrape_interval: 1s}\n"
                    "scrape_configs:\n"
                    "  - job_name: zelno\n"
                    "    static_configs: [{targets: ['127.0.0.1:9464']}]\n")
        prometheus = subprocess.Popen([PROMETHEUS, "--config.file", os.path.join(work, "prometheus.yml"),
                                       "--storage.tsdb.path", os.path.join(work, "data"),
                                       "--web.listen-address", "127.0.0.1:%d" % port],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            term = Terminal(new_guest())
            try:
                term.sign_in(user)
                term.connect(user, ROAD["hosts"][0]["name"])
                term.type("exit")
                wait_event("connection.ended")
            finally:
                term.close()
            want = {'zelno_signins_total{result="succeeded"}': 1, 'zelno_ssh_connections_total{result="ok"}': 1}
            seen = {}
            deadline = time.time() + 60
            while time.time() < deadline and any(seen.get(q, 0) < n for q, n in want.items()):
                for query in want:
                    try:
                        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
                        with urllib.request.urlopen(url, timeout=5) as r:
                            result = json.load(r)["data"]["result"]
                        seen[query] = float(result[0]["value"][1]) if result else 0
                    except OSError:
                        pass
                time.sleep(0.5)
            for query, n in want.items():
                self.assertGreaterEqual(seen.get(query, 0), n, query)
        finally:
            prometheus.terminate()
            prometheus.wait(timeout=LIMIT)
            shutil.rmtree(work, ignore_errors=True)

    @diagnosed
    def test_the_trail_tells_the_road_and_keeps_no_secret(self):
        user = ROAD["users"][0]
        host = ROAD["hosts"][0]["name"]
        since = len(trail()[0])
        cookie = new_guest()
        term = Terminal(cookie)
        try:
            term.sign_in(user)
            code = term.connect(user, host)
            term.type("echo road-marker-$((6*7))")
            term.wait("road-marker-42")
            term.type("exit")
            ended = wait_event("connection.ended", since)
        finally:
            term.close()

        events, path = trail()
        mine = [e for e in events[since:] if e.get("login") == user["login"] or e["event"] == "guest.issued"]
        names = [e["event"] for e in mine]
        for name in ("guest.issued", "signin.succeeded", "otp.issued", "connection.started", "connection.ended"):
            self.assertIn(name, names)
        self.assertEqual(mine[0]["client"], ROAD["bind"])
        self.assertEqual(ended["host"], host)
        self.assertEqual(ended["result"], "ok")
        recording = os.path.join(ROAD["log"], ended["recording"])
        with open(recording + ".script", "rb") as f:
            self.assertEqual(ended["script_sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertGreater(ended["size"], 0)

        # An operator finds the recording by what it showed, and the trail
        # with its recordings checks out.
        found = zelno("sessions", "--grep", "road-marker-42", "--json")
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual([r["path"] for r in json.loads(found.stdout)], [ended["recording"]])
        # The operator's page plays it; no path leaves the session tree.
        with urllib.request.urlopen(OPERATOR + "/api/recordings?grep=road-marker-42", timeout=LIMIT) as r:
            self.assertEqual([x["path"] for x in json.load(r)["recordings"]], [ended["recording"]])
        with urllib.request.urlopen(OPERATOR + "/api/cast?" + urllib.parse.urlencode({"path": ended["recording"]}),
                                    timeout=LIMIT) as r:
            header, *events = [json.loads(line) for line in r.read().decode().splitlines()]
        self.assertEqual(header["version"], 2)
        self.assertIn("road-marker-42", "".join(e[2] for e in events))
        for given in ("../../../etc/passwd", ROAD["config"], "sessions/2026/01/01/../../../../zelno.yml",
                      ended["recording"].rsplit("/", 2)[0] + "/.hidden/" + ended["recording"].rsplit("/", 1)[1]):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(OPERATOR + "/api/cast?" + urllib.parse.urlencode({"path": given}),
                                       timeout=LIMIT)
            self.assertEqual(refused.exception.code, 404, given)
        verified = zelno("audit", "verify")
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("audit trail intact", verified.stdout)

        # No secret of the road in the trail or the log.
        secrets_ = {"guest cookie": cookie, "one-time password": code, "typed password": user["password"]}
        with open(os.path.join(WORKDIR, "ums", "calls.jsonl")) as f:
            for call in map(json.loads, f):
                data = call.get("data") or {}
                if call["path"].endswith("/login") and isinstance(data, dict) and data.get("login") == user["login"]:
                    secrets_["UMS token"] = data["token"]
        self.assertIn("UMS token", secrets_)
        with urllib.request.urlopen(OPERATOR + "/metrics", timeout=LIMIT) as r:
            exposed = {"the metrics": r.read()}
        self.assertIn(b'zelno_ssh_connections_total{result="ok"}', exposed["the metrics"])
        for f in glob.glob(os.path.join(ROAD["log"], "**", "*"), recursive=True):
            if os.path.isfile(f) and "/sessions/" not in f:
                with open(f, "rb") as fh:
                    exposed[f] = fh.read()
                if f.endswith(".gz"):
                    exposed[f] = gzip.decompress(exposed[f])
        for where, data in exposed.items():
            for what, value in secrets_.items():
                self.assertNotIn(value.encode(), data, "%s in %s" % (what, where))

        # Tampering shows: a changed, a removed and an inserted line, and a
        # changed recording.
        with open(path) as f:
            lines = f.read().splitlines()
        copy = os.path.join(WORKDIR, "trail-copy.jsonl")
        forged = json.dumps({"time": "2026-01-01T00:00:00.000Z", "event": "signin.succeeded", "login": "x",
                             "prev": hashlib.sha256(lines[1].encode()).hexdigest()}, separators=(",", ":"))
        for what, edited, where in (
                ("changed", lines[:1] + [lines[1].replace('"event":"', '"event":"x')] + lines[2:], ":3:"),
                ("removed", lines[:1] + lines[2:], ":2:"),
                ("inserted", lines[:2] + [forged] + lines[2:], ":4:")):
            with open(copy, "w") as f:
                f.write("\n".join(edited) + "\n")
            out = zelno("audit", "verify", copy)
            self.assertEqual(out.returncode, 1, what)
            self.assertIn(copy + where, out.stdout, what)
        with open(recording + ".script", "ab") as f:
            f.write(b"rewritten history\n")
        out = zelno("audit", "verify")
        self.assertEqual(out.returncode, 1)
        self.assertIn(ended["recording"] + ".script was changed", out.stdout)


if __name__ == "__main__":
    unittest.main()
