"""The greeter on the whole road: real target hosts running sshd, the
development UMS whose one-time passwords become the accounts' passwords,
and browser terminals through the greeter's /tty/ proxy (../stage puts it
all up, in a network namespace of this process's own). Needs ZELNO_EXE,
ZELNO_TTYD, the test CA of the CTest fixture "ums" in the trust store, and
root.
"""

import ctypes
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
        GREETER = subprocess.Popen(stage.greet_argv(ROAD), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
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
            raise AssertionError("the greeter ended with status %d:\n%s" % (GREETER.returncode,
                                                                           GREETER.stderr.read()))
        try:
            urllib.request.urlopen(ROAD["url"] + "api/version", timeout=5).read()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("the greeter does not answer at " + ROAD["url"])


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

    def close(self):
        self.ws.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Road(unittest.TestCase):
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


if __name__ == "__main__":
    unittest.main()
