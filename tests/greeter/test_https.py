"""The greeter with a domain (see greeter.py): it obtains its certificate
from an ACME CA (pebble, pebble.py), serves HTTPS and HTTP/2 with it, starts
again on the stored certificate without the CA, renews a short-lived one
while it runs, and refuses to start when its store cannot be made. The
page, the API and the terminal are checked in headless Chromium over HTTPS,
and the TLS set-up with testssl.sh.
"""

import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from greeter import EXE, LIMIT, Greeter, free_port, start_private_ums, stop_ums
from pebble import Pebble

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from devtools import DevTools  # noqa: E402

DOMAIN = "zelno.test"
VERSION = subprocess.run([EXE, "version"], capture_output=True, text=True).stdout.split()[0] if EXE else ""
UMS = None


def setUpModule():
    global UMS
    UMS = start_private_ums()


def tearDownModule():
    stop_ums(UMS)


def served_cert(port):
    """The DER certificate the greeter shows to a client asking for DOMAIN."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as raw:
        with context.wrap_socket(raw, server_hostname=DOMAIN) as s:
            return s.getpeercert(binary_form=True)


def serial(der):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], input=der,
                         capture_output=True, check=True).stdout
    return out.decode().strip()


def stored_cert(certs_dir):
    with open(os.path.join(certs_dir, DOMAIN + ".crt")) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def spki_sha256(der):
    """The base64 SHA-256 of a certificate's public key, as Chromium pins it."""
    pub = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-pubkey"], input=der,
                         capture_output=True, check=True).stdout
    spki = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub, capture_output=True,
                          check=True).stdout
    return base64.b64encode(hashlib.sha256(spki).digest()).decode()


def run(*argv, stdin=subprocess.DEVNULL):
    return subprocess.run(argv, stdin=stdin, capture_output=True, text=True, timeout=LIMIT)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class HttpsGreeter(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zelno-https-test-")
        # Last of all, after the browser of a test has closed.
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.certs = os.path.join(self.work, "certs")
        self.port = free_port()
        self.greeter = None
        self.pebble = None

    def tearDown(self):
        if self.greeter:
            self.greeter.close()
        if self.pebble:
            self.pebble.remove()

    def start_pebble(self, validity=0):
        self.pebble = Pebble(self.port, validity).start()
        with open(os.path.join(self.work, "roots.pem"), "w") as f:
            f.write(self.pebble.roots)
        return self.pebble

    def start_greeter(self, certs_dir=None):
        if self.greeter:
            self.greeter.close()
        settings = "https_domain: %s\ncerts_dir: %s\nacme_directory: %s\n" % (
            DOMAIN, certs_dir or self.certs, self.pebble.directory)
        self.greeter = Greeter(UMS.url, settings=settings, port=self.port).start()
        self.greeter.domain = DOMAIN
        self.greeter.tls = ssl.create_default_context(cadata=self.pebble.roots)
        return self.greeter

    def curl(self, *args):
        return run("curl", "-sS", "--max-time", str(LIMIT), "--cacert", os.path.join(self.work, "roots.pem"),
                   "--resolve", "%s:%d:127.0.0.1" % (DOMAIN, self.port), *args)

    def test_obtains_serves_and_restarts_on_the_stored_certificate(self):
        self.start_pebble()
        self.start_greeter().wait_ready()
        self.assertEqual(self.pebble.orders(), 1)
        first = served_cert(self.port)
        self.assertEqual(first, stored_cert(self.certs))
        self.assertEqual(os.stat(self.certs).st_mode & 0o777, 0o700)

        base = "https://%s:%d" % (DOMAIN, self.port)
        r = self.curl("--http2", "-w", "\n%{http_version}", base + "/api/version")
        self.assertEqual(r.returncode, 0, r.stderr)
        body, version = r.stdout.rsplit("\n", 1)
        self.assertEqual(version, "2")
        self.assertIn(VERSION, body)
        # Over HTTPS browsers are told to come back only that way.
        r = self.curl("--http2", "-D", "-", "-o", "/dev/null", base + "/")
        self.assertRegex(r.stdout, r"(?im)^strict-transport-security: max-age=31536000\r?$")

        r = run("nghttp", "-nv", "https://127.0.0.1:%d/" % self.port)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("The negotiated protocol: h2", r.stdout)
        self.assertRegex(r.stdout, r"recv \(stream_id=\d+\) :status: 200")

        # The client may offer TLS 1.1 (security level 0); the server refuses it.
        for flag, refused in (("-tls1_1", True), ("-tls1_2", False), ("-tls1_3", False)):
            with self.subTest(flag=flag):
                r = run("openssl", "s_client", flag, "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                        "127.0.0.1:%d" % self.port, "-servername", DOMAIN)
                self.assertEqual(r.returncode != 0, refused, r.stdout + r.stderr)
                if refused:
                    self.assertIn("alert protocol version", r.stderr)

        # The operator listener speaks TLS too, and knows the certificate's end;
        # the audit trail has the order.
        r = self.curl("https://%s:9464/metrics" % DOMAIN, "--resolve", "%s:9464:127.0.0.1" % DOMAIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        expiry = re.search(r"\nzelno_certificate_expiry_timestamp_seconds (\d+)\n", r.stdout)
        self.assertTrue(expiry, r.stdout)
        self.assertGreater(int(expiry.group(1)), time.time())
        with open(os.path.join(self.greeter.dir, "log", "audit.jsonl")) as f:
            obtained = [json.loads(line) for line in f if '"certificate.obtained"' in line]
        self.assertEqual([e["host"] for e in obtained], [DOMAIN])

        # Started again with the CA gone, the greeter serves the stored certificate.
        self.greeter.close()
        self.pebble.stop()
        self.start_greeter().wait_ready()
        self.assertEqual(served_cert(self.port), first)

    def test_renews_a_short_lived_certificate_while_running(self):
        # Renewal falls due two thirds into the lifetime.
        self.start_pebble(validity=24)
        g = self.start_greeter().wait_ready()
        first = served_cert(self.port)
        kept = http.client.HTTPSConnection(DOMAIN, self.port, timeout=LIMIT, context=g.tls)
        kept.sock = g.tls.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT),
                                      server_hostname=DOMAIN)
        self.addCleanup(kept.close)

        def version_on_kept():
            kept.request("GET", "/api/version")
            r = kept.getresponse()
            return r.status, r.read()

        status, first_answer = version_on_kept()
        self.assertEqual(status, 200)
        deadline = time.monotonic() + 60
        while served_cert(self.port) == first:
            self.assertLess(time.monotonic(), deadline, "no new certificate is served\n" + self.pebble.logs())
            time.sleep(0.5)
        renewed = served_cert(self.port)
        self.assertNotEqual(serial(renewed), serial(first))
        self.assertEqual(renewed, stored_cert(self.certs))
        self.assertEqual(self.pebble.orders(), 2, self.pebble.logs())
        # A connection made before the swap goes on.
        self.assertEqual(version_on_kept(), (200, first_answer))

    def test_a_store_path_blocked_by_a_file_ends_the_start(self):
        self.start_pebble()
        blocker = os.path.join(self.work, "file")
        open(blocker, "w").close()
        g = self.start_greeter(certs_dir=os.path.join(blocker, "certs"))
        self.assertEqual(g.wait_end(), 1)
        self.assertRegex(g.err, r"zelno: error: create cert store: [^\n]*: not a directory")
        self.assertEqual(self.pebble.orders(), 0)

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
    def test_page_api_and_terminal_in_chromium(self):
        self.start_pebble()
        self.start_greeter().wait_ready()
        profile = os.path.join(self.work, "profile")
        # Only the served certificate's key is trusted, and the domain leads to loopback.
        browser = DevTools(profile, args=["--host-resolver-rules=MAP %s 127.0.0.1" % DOMAIN,
                                          "--ignore-certificate-errors-spki-list=" +
                                          spki_sha256(served_cert(self.port))])
        self.addCleanup(browser.close)
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.call("Page.navigate", session, url="https://%s:%d/" % (DOMAIN, self.port))

        protocol = browser.wait_for(session, 'document.readyState === "complete" && '
                                    'performance.getEntriesByType("navigation")[0].nextHopProtocol',
                                    "the page")
        self.assertEqual(protocol, "h2")
        self.assertEqual(browser.evaluate(session, "location.protocol"), "https:")

        browser.evaluate(session, 'fetch("/api/version").then(r => r.text().then(t => '
                                  'window.version = r.status + " " + t))')
        version = browser.wait_for(session, "window.version", "/api/version")
        self.assertTrue(version.startswith("200 "), version)
        self.assertIn(VERSION, version)

        # The terminal's frame and its WebSocket through /tty/ reach the escort's sign-in.
        rows = ('(() => { const f = document.getElementById("ttyd");'
                ' const d = f && f.contentDocument; const r = d && d.querySelector(".xterm-rows");'
                ' return r ? r.innerText : ""; })()')
        browser.wait_for(session, rows + '.includes("用户名")', "the sign-in prompt in the terminal")

    @unittest.skipUnless(shutil.which("testssl"), "testssl.sh is not installed")
    def test_testssl_finds_nothing_high_or_critical(self):
        # A certificate as a public CA issues it: 90 days, with a revocation address.
        self.start_pebble(validity=90 * 86400)
        self.start_greeter().wait_ready()
        report = os.path.join(self.work, "testssl.json")
        r = subprocess.run(["testssl", "--quiet", "--color", "0", "--warnings", "off", "--ip", "127.0.0.1",
                            "--add-ca", os.path.join(self.work, "roots.pem"), "--jsonfile", report,
                            "--protocols", "--std", "--pfs", "--server-defaults", "--headers", "--vulnerable",
                            "https://%s:%d" % (DOMAIN, self.port)],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        with open(report) as f:
            findings = {x["id"]: x for x in json.load(f)}
        self.assertEqual(findings["TLS1_1"]["finding"], "not offered", r.stdout[-3000:])
        self.assertIn("offered", findings["TLS1_2"]["finding"])
        self.assertEqual(findings["cert_chain_of_trust"]["finding"], "passed.")
        high = ["%s %s: %s" % (x["severity"], x["id"], x["finding"]) for x in findings.values()
                if x["severity"] in ("HIGH", "CRITICAL")]
        self.assertEqual(high, [], r.stdout[-3000:])


if __name__ == "__main__":
    unittest.main()
