"""Pieces shared by the benchmark scripts: ports, nginx as the peer, wrk,
the demo as the system under test, and a terminal's WebSocket read as the
page reads it."""
import os
import pty
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("BUILD", "build"))

NGINX_MAIN = """
{user}
worker_processes {workers};
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    default_type application/octet-stream;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen {listen};
{server}
    }}
}}
"""


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, proc, name, host="127.0.0.1"):
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{name} exited with status {proc.returncode}")
        try:
            with socket.create_connection((host, port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{name} does not listen on port {port}")


def need(*tools):
    for tool in tools:
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing: run scripts/setup")


def start_nginx(tmp, server, port, workers=1, user=None, host="127.0.0.1"):
    """nginx with one server block (its directives in `server`) on
    host:port, files and logs in `tmp` (which must be readable by its
    workers); returns the process once it listens."""
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_MAIN.format(user=f"user {user};" if user else "", workers=workers, tmp=tmp,
                                  listen=f"{host}:{port}", server=server))
    proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", tmp],
                            stderr=subprocess.DEVNULL)
    wait_port(port, proc, "nginx", host)
    return proc


def stop(*procs):
    for p in procs:
        if p and p.poll() is None:
            p.terminate()
    for p in procs:
        if p:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()


def wrk(url, connections=64, duration=10):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{duration}s", url],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m or re.search(r"Non-2xx or 3xx responses", out):
        sys.exit("wrk: unexpected output:\n" + out)
    return float(m.group(1))


class Demo:
    """scripts/demo in a directory, on ports and networks of its own; the
    greeter listens on `bind`:`port` once entered."""

    def __init__(self, name, port, net):
        self.dir = f"/var/tmp/zelno-bench-{name}"
        self.port = port
        self.bind = f"{net}.1.1"
        self.env = dict(os.environ, DEMO_DIR=self.dir, DEMO_PORT=str(port), DEMO_HTTP_PORT=str(port + 1),
                        DEMO_NET=net, DEMO_PREFIX=f"zb{name[:2]}-")
        self.proc = None

    def __enter__(self):
        if os.geteuid() != 0:
            sys.exit("run me as root")
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "demo")], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, start_new_session=True)
        for line in self.proc.stdout:
            sys.stderr.write(line)
            if "Press Ctrl+C to stop." in line:
                return self
        self.__exit__()
        sys.exit("the demo did not come up")

    def __exit__(self, *exc):
        try:
            os.killpg(self.proc.pid, signal.SIGINT)
            self.proc.wait(timeout=60)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
        for line in self.proc.stdout:
            sys.stderr.write(line)

    def greeter_pid(self):
        exe = os.path.join(self.dir, "bin", "zelno")
        for d in os.listdir("/proc"):
            try:
                if d.isdigit() and os.readlink(f"/proc/{d}/exe") == exe:
                    with open(f"/proc/{d}/cmdline", "rb") as f:
                        if b"greet" in f.read():
                            return int(d)
            except OSError:
                pass
        return None


def ssh_tt(hosts, login, password, scratch, command=None):
    """`ssh -tt` to the first of a hosts fixture's target hosts (tests/hosts)
    from a pseudo-terminal of its own, with a password: (pid, master)."""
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
