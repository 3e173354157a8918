"""Pieces shared by the benchmarks that run on what tests/cluster puts up
(greeters in network namespaces of their own, the development UMS, target
host web1): the set-up around a benchmark, browser terminals straight to
greeter g1, their WebSocket read as the page reads it, and plain `ssh -tt`
to web1 for comparison.

Importing it points the cluster at the build in BUILD (default build).
"""
import os
import pty
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BUILD", "build"))

os.environ["ZELNO_EXE"] = os.path.join(BUILD, "zelno", "zelno")
os.environ["ZELNO_TTYD"] = os.path.join(BUILD, "ttyd", "ttyd")
sys.path.insert(0, os.path.join(ROOT, "tests", "cluster"))
sys.path.insert(0, os.path.join(ROOT, "tests", "ums"))
import fixture  # noqa: E402
import test_cluster as cluster  # noqa: E402,F401  (the benchmarks use it through this module)


def run(name, body, max_conn=None, scratch=None):
    """Runs `body()` as root on a cluster of its own (with ttyd.max_conn
    `max_conn` when given), then takes it down and removes `scratch`."""
    if os.geteuid() != 0:
        sys.exit("run me as root")
    if max_conn is not None:
        cluster.MAX_CONN = max_conn
    ums = fixture.DevUms("/var/tmp/zelno-bench-%s-ums" % name)  # the test CA goes into the trust store meanwhile
    ums.start()
    try:
        cluster.setUpModule()
        try:
            body()
        finally:
            cluster.tearDownModule()
    finally:
        ums.stop(remove_ca=True)
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)


def terminal_on_g1():
    """A browser terminal of a browser of its own (its cookies from haproxy)
    straight to g1, with the PROXY header haproxy would send: plain TCP,
    whose pings the caller answers without blocking."""
    while True:
        jar, which = cluster.browser()
        if which == 1:
            return cluster.Terminal(jar, direct="%s.1.2:8080" % cluster.NET)


def ssh_tt(login, password, scratch, command=None):
    """`ssh -tt` to web1 from a pseudo-terminal of its own, with a password:
    (pid, master)."""
    hosts = cluster.CLUSTER["hosts"]
    askpass = os.path.join(scratch, "askpass")
    if not os.path.exists(askpass):
        os.makedirs(scratch, exist_ok=True)
        with open(askpass, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' '%s'\n" % password)
        os.chmod(askpass, 0o700)
    pid, master = pty.fork()
    if pid == 0:
        env = dict(os.environ, SSH_ASKPASS=askpass, SSH_ASKPASS_REQUIRE="force", DISPLAY="none")
        os.execvpe("ssh", ["ssh", "-tt", "-o", "UserKnownHostsFile=" + hosts["known_hosts"],
                           "-o", "StrictHostKeyChecking=yes", "-o", "PubkeyAuthentication=no",
                           "%s@%s" % (login, hosts["hosts"][0]["addr"])] + ([command] if command else []), env)
    return pid, master


class PageReader:
    """Takes the output of a terminal's WebSocket (a tests/support wsclient
    connection) as the page does: acknowledges every ACK_BATCH bytes and
    answers pings, without keeping the output. Counts the bytes, and can
    watch for a marker in them."""

    ACK_BATCH = 64 * 1024

    def __init__(self, ws, marker=b""):
        self.ws = ws
        self.buf = bytearray(ws.pending)
        ws.pending = b""
        self.marker = marker
        self.tail = b""  # the last output, for a marker split across frames
        self.got = 0
        self.unacked = 0
        self.seen = False

    def read(self):
        """One receive (blocking as the socket is set), then every whole frame
        in hand. False once the marker has been seen."""
        more = self.ws.sock.recv(1 << 20)
        if not more:
            raise RuntimeError("connection closed after %d bytes" % self.got)
        self.buf += more
        buf, pos = self.buf, 0
        while len(buf) - pos >= 2:
            b0, n, head = buf[pos], buf[pos + 1] & 0x7F, 2
            if n == 126:
                n, head = int.from_bytes(buf[pos + 2:pos + 4], "big"), 4
            elif n == 127:
                n, head = int.from_bytes(buf[pos + 2:pos + 10], "big"), 10
            if len(buf) - pos < head + n:
                break
            start, end = pos + head, pos + head + n
            pos = end
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self.ws._send(0xA, bytes(buf[start:end]))
            elif opcode == 0x8:
                raise RuntimeError("closed by the server after %d bytes: %r" % (self.got, bytes(buf[start:end])))
            elif opcode in (0x0, 0x2):
                self.got += n
                self.unacked += n
                if self.marker and not self.seen:
                    self._watch(start, end)
        del buf[:pos]
        if self.unacked >= self.ACK_BATCH or self.seen:
            self.ws.send_text('{"type":"ack","bytes":%d}' % self.unacked)
            self.unacked = 0
        return not self.seen

    def _watch(self, start, end):
        keep = len(self.marker) - 1
        buf = self.buf
        if buf.find(self.marker, start, end) >= 0 or self.marker in self.tail + bytes(buf[start:min(end, start + keep)]):
            self.seen = True
        self.tail = (self.tail + bytes(buf[max(start, end - keep):end]))[-keep:]
