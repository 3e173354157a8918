"""Starts and stops the development UMS (devums.py) for tests and the demo.

    from fixture import DevUms
    with DevUms(workdir, users="users.json") as ums:
        ums.url        # https://127.0.0.1:PORT, the value for the `ums` setting
        ums.calls()    # the call log, one dict per request

start() makes a server certificate in workdir/tls signed by the test CA
(default: the shared one in $ZELNO_TEST_CA_DIR or /var/tmp/zelno-test-ca),
puts the CA into the system trust store, starts the service and waits until
it answers. stop() ends it; stop(remove_ca=True) also takes the CA out of the
trust store again if this start put it there.

The command line front end is the script `run` beside this file.
"""

import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "ca"))
import testca  # noqa: E402

DEVUMS = os.path.join(HERE, "devums.py")
DEFAULT_USERS = os.path.join(HERE, "users.json")
SHARED_CA_DIR = os.environ.get("ZELNO_TEST_CA_DIR", "/var/tmp/zelno-test-ca")
START_TIMEOUT = 15
STOP_TIMEOUT = 5


class FixtureError(Exception):
    pass


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def pid_alive(pid):
    """True while pid runs (a zombie counts as gone)."""
    stat = read_text("/proc/%d/stat" % pid)
    return stat is not None and stat.rsplit(")", 1)[1].split()[0] != "Z"


class DevUms:
    def __init__(self, workdir, users=DEFAULT_USERS, listen="127.0.0.1:0", sans=(),
                 otp_hook=None, ca_dir=SHARED_CA_DIR, ca_name=testca.DEFAULT_NAME,
                 install_ca=True, url_host=None):
        self.workdir = os.path.abspath(workdir)
        self.users = os.path.abspath(users)
        host, sep, self.port = listen.rpartition(":")
        if not sep or not host or not self.port.isdigit():
            raise FixtureError("listen: expected ADDRESS:PORT, got %r" % listen)
        self.host = host.strip("[]")
        self.sans = [*sans, self.host]
        self.otp_hook = otp_hook
        self.ca_dir = os.path.abspath(ca_dir)
        self.ca_name = ca_name
        self.install_ca = install_ca
        self.url_host = url_host or self.host
        self.url = None
        self.installed_ca = False
        self._proc = None

    # Files of one instance, all in workdir.
    def path(self, name):
        return os.path.join(self.workdir, name)

    @property
    def call_log(self):
        return self.path("calls.jsonl")

    @property
    def ca_cert(self):
        return os.path.join(self.ca_dir, "ca.crt")

    def start(self, detach=False):
        """Starts the service and returns its base URL. detach: let it outlive this process."""
        os.makedirs(self.workdir, exist_ok=True)
        _, cert, key = testca.ensure_server(self.path("tls"), self.ca_dir, self.sans)
        if self.install_ca:
            self.installed_ca = testca.install(self.ca_dir, self.ca_name)
        for name in ("port", "url", "devums.pid"):
            if os.path.exists(self.path(name)):
                os.unlink(self.path(name))
        argv = [sys.executable, DEVUMS, "--cert", cert, "--key", key,
                "--listen", "%s:%s" % ("[%s]" % self.host if ":" in self.host else self.host,
                                       self.port),
                "--users", self.users, "--port-file", self.path("port"),
                "--call-log", self.call_log]
        if self.otp_hook:
            argv += ["--otp-hook", self.otp_hook]
        with open(self.path("devums.log"), "ab") as out:
            self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, start_new_session=detach)
        with open(self.path("devums.pid"), "w") as f:
            f.write("%d\n" % self._proc.pid)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        with open(self.path("url"), "w") as f:
            f.write(self.url + "\n")
        return self.url

    def _wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        context = ssl.create_default_context(cafile=self.ca_cert)
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                raise FixtureError("devums ended with status %d:\n%s"
                                   % (self._proc.returncode, read_text(self.path("devums.log"))))
            port = (read_text(self.path("port")) or "").strip()
            if port:
                conn = http.client.HTTPSConnection(self.url_host, int(port), context=context,
                                                   timeout=5)
                try:
                    conn.request("GET", "/api/um/login/spec")
                    if conn.getresponse().status == 200:
                        host = "[%s]" % self.url_host if ":" in self.url_host else self.url_host
                        self.url = "https://%s:%s" % (host, port)
                        return
                except OSError:
                    pass
                finally:
                    conn.close()
            time.sleep(0.05)
        raise FixtureError("devums did not answer within %d s" % START_TIMEOUT)

    def stop(self, remove_ca=False):
        """Ends the service; with remove_ca, undoes this start's trust store change."""
        if self._proc is not None:
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
            self._proc = None
        else:
            self._stop_detached()
        for name in ("port", "url", "devums.pid"):
            if os.path.exists(self.path(name)):
                os.unlink(self.path(name))
        if remove_ca and self.installed_ca:
            testca.uninstall(self.ca_name)
            self.installed_ca = False

    def _service_pid(self):
        """The pid of the detached service of this directory, or None."""
        pid = (read_text(self.path("devums.pid")) or "").strip()
        if not pid:
            return None
        pid = int(pid)
        # The pid file may be stale: accept only devums started for this directory.
        cmdline = (read_text("/proc/%d/cmdline" % pid) or "").split("\0")
        if DEVUMS not in cmdline or self.path("port") not in cmdline or not pid_alive(pid):
            return None
        return pid

    def _stop_detached(self):
        pid = self._service_pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_TIMEOUT
        while pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)

    def running(self):
        if self._proc is not None:
            return self._proc.poll() is None
        return self._service_pid() is not None

    def calls(self):
        text = read_text(self.call_log) or ""
        return [json.loads(line) for line in text.splitlines() if line]

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
