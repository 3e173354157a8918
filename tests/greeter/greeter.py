"""The greeter as its operator starts it, for the tests beside this file:
as root, in a network namespace of this process's own (the greeter kills
every listening ttyd it can see and serves the control API on a fixed
abstract socket name), with a development UMS and a configuration of its
own on loopback. Needs ZELNO_EXE (the zelno executable) and ZELNO_TTYD (our
ttyd) in the environment, the test CA of the CTest fixture "ums" in the
trust store, and root.
"""

import ctypes
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ums"))
import fixture  # noqa: E402

EXE = os.environ.get("ZELNO_EXE", "")
TTYD = os.environ.get("ZELNO_TTYD", "")
LIMIT = 30  # seconds; generous for a loaded machine
CLONE_NEWNET = 0x40000000


def start_private_ums():
    """Moves this process into a network namespace of its own with lo up and
    starts a development UMS there; None without root (the tests skip)."""
    if os.geteuid() != 0:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    ums = fixture.DevUms(tempfile.mkdtemp(prefix="zelno-greeter-ums-"))
    ums.start()
    return ums


def stop_ums(ums):
    if ums:
        ums.stop()
        shutil.rmtree(ums.workdir, ignore_errors=True)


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
    reach the build tree). The download service has a port of its own unless
    `http_port` is 0: then the file leaves it out, and it is the web port."""

    def __init__(self, ums_url, ttyd_script=None, settings="", port=None, http_port=None):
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
        self.port = port or free_port()
        self.http_port = self.port if http_port == 0 else http_port or free_port()
        http_setting = "" if http_port == 0 else f"http_port: {self.http_port}\n"
        self.config = os.path.join(self.dir, "zelno.yml")
        with open(self.config, "w") as f:
            f.write(f"ums: {ums_url}\nbind: 127.0.0.1\nport: {self.port}\n{http_setting}"
                    f"logging:\n  path: {self.dir}/log\nwebroot: {self.dir}/www\n"
                    f"upload:\n  store: {self.dir}/upload\nttyd:\n  exe_path: {exe_path}\n"
                    f"hosts:\n  - {{name: web1, addr: 127.0.0.2}}\n" + settings)
        self.proc = None
        self.err = ""
        # With TLS: an ssl.SSLContext that trusts the served certificate,
        # and the name to ask for (connections still go to 127.0.0.1).
        self.tls = None
        self.domain = None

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
        if self.tls:
            conn = http.client.HTTPSConnection(self.domain, self.port, timeout=LIMIT, context=self.tls)
            conn.sock = self.tls.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT),
                                             server_hostname=self.domain)
        else:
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
