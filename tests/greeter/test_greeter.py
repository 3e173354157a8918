"""The greeter as its operator starts it: as root, with a development UMS,
our ttyd and a configuration of its own, on loopback.

A greeter kills every listening ttyd it can see and serves the control API
on a fixed abstract socket name, so this test moves into a network
namespace of its own first and runs its UMS there too. Every test starts
its own greeter and ends it. Run with ZELNO_EXE (the zelno executable) and
ZELNO_TTYD (our ttyd) set, the test CA of the CTest fixture "ums" in the
trust store; needs root.
"""

import ctypes
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ums"))
import fixture  # noqa: E402

EXE = os.environ.get("ZELNO_EXE", "")
TTYD = os.environ.get("ZELNO_TTYD", "")
LIMIT = 30  # seconds; generous for a loaded machine
CLONE_NEWNET = 0x40000000
UMS = None  # the private UMS of this process's namespace


def setUpModule():
    global UMS
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    UMS = fixture.DevUms(tempfile.mkdtemp(prefix="zelno-greeter-ums-"))
    UMS.start()


def tearDownModule():
    if UMS:
        UMS.stop()
        shutil.rmtree(UMS.workdir, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ttyd_pids():
    """Processes whose executable is named ttyd."""
    pids = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.path.basename(os.readlink(f"/proc/{d}/exe")) == "ttyd":
                    pids.append(int(d))
            except OSError:
                pass
    return pids


def children_of(pid):
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return found


class Greeter:
    """One greeter with its configuration in a temporary directory. Its
    executables are copied there (the service user runs ttyd, and may not
    reach the build tree)."""

    def __init__(self, ttyd_script=None):
        self.dir = tempfile.mkdtemp(prefix="zelno-greeter-test-")
        os.chmod(self.dir, 0o755)
        os.makedirs(os.path.join(self.dir, "bin"))
        self.exe = os.path.join(self.dir, "bin", "zelno")
        shutil.copy2(EXE, self.exe)
        ttyd = os.path.join(self.dir, "bin", "ttyd")
        shutil.copy2(TTYD, ttyd)
        exe_path = ttyd
        if ttyd_script:
            exe_path = os.path.join(self.dir, "bin", "ttyd-wrapper")
            with open(exe_path, "w") as f:
                f.write(ttyd_script.replace("TTYD", ttyd))
            os.chmod(exe_path, 0o755)
        self.port, self.http_port = free_port(), free_port()
        ums = UMS.url
        self.config = os.path.join(self.dir, "zelno.yml")
        with open(self.config, "w") as f:
            f.write(f"ums: {ums}\nbind: 127.0.0.1\nport: {self.port}\nhttp_port: {self.http_port}\n"
                    f"logging:\n  path: {self.dir}/log\nwebroot: {self.dir}/www\n"
                    f"upload:\n  store: {self.dir}/upload\nttyd:\n  exe_path: {exe_path}\n"
                    f"hosts:\n  - {{name: web1, addr: 127.0.0.2}}\n")
        self.proc = None
        self.err = ""

    def start(self):
        self.proc = subprocess.Popen([self.exe, "-c", self.config, "greet"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        return self

    def wait_ready(self):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the greeter ended with status %d:\n%s" % (self.proc.returncode,
                                                                               self.proc.stderr.read()))
            try:
                if self.request("GET", "/api/version")[0] == 200:
                    return self
            except OSError:
                time.sleep(0.1)
        raise AssertionError("the greeter does not answer on port %d" % self.port)

    def wait_end(self):
        try:
            self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the greeter still runs")
        self.err = self.proc.stderr.read()
        return self.proc.returncode

    def request(self, method, path, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=LIMIT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stderr.close()
        # The greeter's ttyd runs on until it notices; ours are ended here.
        for pid in ttyd_pids():
            try:
                if os.readlink(f"/proc/{pid}/exe").startswith(self.dir):
                    os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class RunningGreeter(unittest.TestCase):
    def setUp(self):
        self.greeter = None

    def tearDown(self):
        if self.greeter:
            self.greeter.close()

    def start(self, **kw):
        self.greeter = Greeter(**kw).start()
        return self.greeter

    def test_pages_files_and_redirects(self):
        g = self.start().wait_ready()
        status, headers, body = g.request("GET", "/")
        self.assertEqual(status, 200)
        cookie = headers.get("Set-Cookie", "")
        m = re.match(r"zelno_guest_id=([A-Za-z0-9_-]{22});", cookie)
        self.assertTrue(m, cookie)
        guest = m.group(1)
        page = body.decode()
        self.assertIn("/tty/?arg=" + guest, page)
        self.assertIn('ws_connect("' + guest + '"', page)
        status, headers, _ = g.request("GET", "/", {"Cookie": "zelno_guest_id=" + guest})
        self.assertEqual(status, 200)
        self.assertNotIn("Set-Cookie", headers)

        cases = [
            # method, path, status, what the body or Location holds
            ("PUT", "/", 405, b"method not allowed"),
            ("PUT", "/js/index.js", 200, b"function"),
            ("GET", "/nothing.txt", 404, b""),
            ("GET", "/css", 500, b""),
            ("GET", "/home.html", 200, b"SESSION_COOKIE"),
            ("GET", "/tty", 301, "/tty/"),
            ("GET", "/img/../js/index.js", 301, "/js/index.js"),
            ("GET", "/download/abc", 302, f"http://127.0.0.1:{g.http_port}/download/abc"),
        ]
        for method, path, want, what in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = g.request(method, path)
                self.assertEqual(status, want, body[:200])
                if isinstance(what, str):
                    self.assertEqual(headers.get("Location"), what)
                else:
                    self.assertIn(what, body)

        status, _, body = g.request("GET", "/api/version")
        self.assertEqual(status, 200)
        version = subprocess.run([EXE, "version"], capture_output=True, text=True).stdout.strip()
        self.assertIn(version.splitlines()[0].split()[-1], body.decode())

    def test_ttyd_runs_as_the_service_user_and_its_end_ends_the_greeter(self):
        g = self.start().wait_ready()
        ours = [p for p in children_of(g.proc.pid) if os.path.basename(os.readlink(f"/proc/{p}/exe")) == "ttyd"]
        self.assertEqual(len(ours), 1)
        with open(f"/proc/{ours[0]}/status") as f:
            status = f.read()
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        groups = re.search(r"^Groups:[ \t]*(.*)$", status, re.M).group(1).split()
        self.assertEqual(pwd.getpwuid(uid).pw_name, "zelno")
        self.assertEqual(groups, [], "no supplementary groups")

        os.kill(ours[0], signal.SIGKILL)
        self.assertEqual(g.wait_end(), 1)
        self.assertIn("zelno.greet: ttyd exit with error (signal: killed)", g.err)

    def test_two_ttyd_services_stop_the_start(self):
        # The configured ttyd starts a second one beside itself.
        g = self.start(ttyd_script='#!/bin/sh\nTTYD "$@" &\nexec TTYD "$@"\n')
        self.assertEqual(g.wait_end(), 1)
        self.assertIn("there must be exactly one 'ttyd' service (got 2)", g.err)


if __name__ == "__main__":
    unittest.main()
