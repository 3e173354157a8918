"""Debian's pebble as the ACME CA of a greeter under test, on loopback.

pebble-challtestsrv is its DNS server and answers every name with
127.0.0.1, so that validations for any domain reach the greeter's port
(tls_port). pebble's own TLS certificate comes from the shared test CA,
which the CTest fixture "ums" keeps in the system trust store.
"""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ca"))
import testca  # noqa: E402

SHARED_CA_DIR = os.environ.get("ZELNO_TEST_CA_DIR", "/var/tmp/zelno-test-ca")
LIMIT = 30  # seconds


def _free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _free_tcp_udp_port():
    """A port free for both TCP and UDP (the DNS server takes both)."""
    for _ in range(20):
        port = _free_port()
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no port free for TCP and UDP")


class Pebble:
    """pebble = Pebble(tls_port, validity=0).start(); pebble.directory;
    pebble.roots (PEM of the roots it issues under); pebble.orders();
    pebble.stop(). validity: certificate lifetime in seconds, 0 for
    pebble's default."""

    def __init__(self, tls_port, validity=0):
        self.tls_port = tls_port
        self.validity = validity
        self.dir = tempfile.mkdtemp(prefix="zelno-pebble-")
        self.procs = []
        self.directory = None
        self.roots = None

    def start(self):
        _, cert, key = testca.ensure_server(os.path.join(self.dir, "tls"), SHARED_CA_DIR)
        dns = "127.0.0.1:%d" % _free_tcp_udp_port()
        acme, mgmt = _free_port(), _free_port()
        self._spawn("challtestsrv", ["pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "",
                                     "-tlsalpn01", "", "-management", "127.0.0.1:%d" % _free_port(),
                                     "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""], {})
        config = os.path.join(self.dir, "pebble.json")
        with open(config, "w") as f:
            json.dump({"pebble": {"listenAddress": "127.0.0.1:%d" % acme,
                                  "managementListenAddress": "127.0.0.1:%d" % mgmt,
                                  "certificate": cert, "privateKey": key, "httpPort": 0,
                                  "tlsPort": self.tls_port, "ocspResponderURL": "http://127.0.0.1:4002",
                                  "certificateValidityPeriod": self.validity}}, f)
        self._spawn("pebble", ["pebble", "-config", config, "-dnsserver", dns],
                    {"PEBBLE_VA_NOSLEEP": "1", "PEBBLE_AUTHZREUSE": "0"})
        self.directory = "https://127.0.0.1:%d/dir" % acme
        context = ssl.create_default_context()
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                with urllib.request.urlopen(self.directory, context=context, timeout=5):
                    pass
                with urllib.request.urlopen("https://127.0.0.1:%d/roots/0" % mgmt, context=context,
                                            timeout=5) as r:
                    self.roots = r.read().decode()
                return self
            except OSError:
                if time.monotonic() > deadline or any(p.poll() is not None for p in self.procs):
                    self.stop()
                    raise RuntimeError("pebble did not start:\n" + self.logs())
                time.sleep(0.1)

    def orders(self):
        """How many orders pebble has taken (from its log; a request it
        answered with badNonce, which it does now and then, is none)."""
        with open(os.path.join(self.dir, "pebble.log"), errors="replace") as f:
            return sum("Added order" in line for line in f)

    def logs(self):
        text = ""
        for name in ("pebble", "challtestsrv"):
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                text += "--- %s\n%s\n" % (name, f.read()[-4000:])
        return text

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _spawn(self, name, argv, env):
        with open(os.path.join(self.dir, name + ".log"), "ab") as out:
            self.procs.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                               stderr=subprocess.STDOUT, env={**os.environ, **env}))
