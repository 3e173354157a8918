"""A browser terminal behind a reverse proxy that ends connections idle for
60 seconds (nginx, as many sites put in front): ttyd's pings, passed on by
the greeter's proxy, keep an idle terminal open for minutes."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from greeter import LIMIT, Greeter, free_port, start_private_ums, stop_ums

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from wsclient import WebSocket  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
IDLE = 180  # seconds without a key or a byte of output
NGINX_CONF = """
daemon off;
master_process off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{upstream};
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 60s;
            proxy_send_timeout 60s;
        }}
    }}
}}
"""

UMS = None


def setUpModule():
    global UMS
    UMS = start_private_ums()


def tearDownModule():
    stop_ums(UMS)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class Keepalive(unittest.TestCase):
    def test_an_idle_terminal_outlives_a_proxys_60_second_timeout(self):
        g = Greeter(UMS.url).start()
        self.addCleanup(g.close)
        g.wait_ready()
        tmp = tempfile.mkdtemp(prefix="zelno-nginx-")
        self.addCleanup(shutil.rmtree, tmp, True)
        port = free_port()
        with open(os.path.join(tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, port=port, upstream=g.port))
        nginx = subprocess.Popen([NGINX, "-c", os.path.join(tmp, "nginx.conf"), "-p", tmp],
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (nginx.terminate(), nginx.wait(timeout=LIMIT)))

        deadline = time.time() + LIMIT
        while True:
            try:
                ws = WebSocket("127.0.0.1", port, f"/tty/ws?arg={uuid.uuid4().hex}&arg={uuid.uuid4()}")
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.addCleanup(ws.close)
        ws.send_text('{"type":"resize","cols":120,"rows":40}')
        ws.read_until("用户名".encode())

        # Idle: nothing typed, nothing shown; the client answers pings as a
        # browser does whenever they come.
        end = time.time() + IDLE
        while time.time() < end:
            try:
                ws.read_until(b"\0never shown\0", timeout=min(10, max(0.1, end - time.time())))
            except AssertionError:
                pass
        ws.send_binary(b"alice\r")
        ws.read_until("密码".encode())


if __name__ == "__main__":
    unittest.main()
