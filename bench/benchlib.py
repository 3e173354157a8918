"""Pieces shared by the benchmark scripts: ports, nginx as the peer, wrk,
and the demo as the system under test."""
import os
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
