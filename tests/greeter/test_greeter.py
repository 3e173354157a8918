"""The greeter as its operator starts it (see greeter.py): pages and
redirects, ttyd as the service user, and the ends of a start.
"""

import json
import os
import pwd
import re
import signal
import subprocess
import unittest

from greeter import EXE, Greeter, children_of, start_private_ums, stop_ums

UMS = None  # the private UMS of this process's namespace


def setUpModule():
    global UMS
    UMS = start_private_ums()


def tearDownModule():
    stop_ums(UMS)


@unittest.skipUnless(os.geteuid() == 0, "needs root")
class RunningGreeter(unittest.TestCase):
    def setUp(self):
        self.greeter = None

    def tearDown(self):
        if self.greeter:
            self.greeter.close()

    def start(self, **kw):
        self.greeter = Greeter(UMS.url, **kw).start()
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
        self.assertIn('data-guest="' + guest + '"', page)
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

        # What a load balancer's health check asks.
        status, headers, body = g.request("GET", "/api/health")
        self.assertEqual((status, headers.get("Cache-Control")), (200, "no-store"))
        self.assertEqual(json.loads(body), {"status": "ok", "control": True, "ttyd": True})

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

    def test_a_ttyd_that_is_not_the_started_process_stops_the_start(self):
        # The configured program runs ttyd as a child of its own: the process
        # the greeter started never listens.
        g = self.start(ttyd_script='#!/bin/sh\nTTYD "$@"\n')
        self.assertEqual(g.wait_end(), 1)
        self.assertIn("there must be exactly one 'ttyd' service (got 0)", g.err)


if __name__ == "__main__":
    unittest.main()
