"""Tests of the development UMS, its fixture and its trust store set-up."""

import http.client
import json
import os
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import devums  # noqa: E402
import fixture  # noqa: E402
from fixture import testca  # noqa: E402

FORM = "application/x-www-form-urlencoded"

METHODS = [
    {"name": "password", "args": [
        {"id": "login", "type": "text", "label": "用户名", "hint": "请输入用户名"},
        {"id": "password", "type": "password", "label": "密码", "hint": "请输入密码"}]},
    {"args": [
        {"id": "login", "type": "text", "label": "用户名", "hint": "请输入用户名"},
        {"id": "code", "type": "text", "label": "动态口令", "hint": "请输入动态口令"}]},
]
TOTP_SECRET = "JBSWY3DPEHPK3PXP"
USERS = [
    {"login": "alice", "password": "alice-pw", "code": "246810"},
    {"login": "bob", "password": "bob-pw", "code": {"totp": TOTP_SECRET}},
    {"login": "carol", "password": "carol-pw"},
]


def users_config(mfa=0, users=USERS):
    return {"mfa": mfa, "methods": METHODS, "users": users}


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)


class Client:
    """Calls the service the way the system does: form-encoded, Content-Type always set."""

    def __init__(self, url, ca_cert):
        parts = urllib.parse.urlsplit(url)
        self.host, self.port = parts.hostname, parts.port
        self.context = ssl.create_default_context(cafile=ca_cert)

    def call(self, method, op, params=(), content_type=FORM, path_prefix="/api/um/"):
        """Returns (HTTP status, decoded body, Content-Type of the answer)."""
        form = urllib.parse.urlencode(sorted(params.items()) if isinstance(params, dict)
                                      else params)
        path, body = path_prefix + op, None
        if method == "GET":
            path += "?" + form if form else ""
        else:
            body = form.encode()
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.context,
                                           timeout=10)
        try:
            conn.request(method, path, body=body, headers={"Content-Type": content_type})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read()), resp.getheader("Content-Type")
        finally:
            conn.close()

    def envelope(self, method, op, params=()):
        status, body, _ = self.call(method, op, params)
        if status != 200:
            raise AssertionError("HTTP %d for %s: %s" % (status, op, body))
        return body

    def login(self, user="alice", password="alice-pw", **extra):
        body = self.envelope("POST", "login", {"realm": "zelno", "login": user,
                                               "password": password, **extra})
        if body["code"] != 200:
            raise AssertionError("sign-in refused: %s" % body)
        return body["data"]["token"]


class UmsCase(unittest.TestCase):
    """Each test class gets its own CA; each test its own service instances."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="devums-test-")
        cls.ca_dir = os.path.join(cls.tmp, "ca")
        testca.ensure_ca(cls.ca_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, config=None, **kw):
        """Starts a service on a free loopback port; returns (fixture, client)."""
        workdir = tempfile.mkdtemp(dir=self.tmp)
        users = os.path.join(workdir, "users.json")
        write_json(users, config or users_config())
        kw.setdefault("install_ca", False)
        ums = fixture.DevUms(workdir, users=users, ca_dir=self.ca_dir, **kw)
        ums.start()
        self.addCleanup(ums.stop)
        return ums, Client(ums.url, ums.ca_cert)


class OperationsTest(UmsCase):
    def test_probe_and_description(self):
        ums, client = self.start()
        status, body, ctype = client.call("GET", "login/spec")
        self.assertEqual((status, body.get("code"), ctype), (200, 200, "application/json"))
        self.assertNotIn("data", body)

        body = client.envelope("GET", "login/spec", {"realm": "zelno"})
        self.assertEqual(body["code"], 200)
        # Only the four field keys go out; extra method keys stay in the file.
        expected = [{"args": [{k: f[k] for k in ("id", "type", "label", "hint")}
                              for f in m["args"]]} for m in METHODS]
        self.assertEqual(body["data"], {"auths": expected, "mfa": 0})

    def test_login(self):
        ums, client = self.start()
        cases = [
            ({"login": "alice", "password": "alice-pw"}, 200),
            ({"login": "bob", "password": "bob-pw", "code": "ignored without mfa"}, 200),
            ({"login": "alice", "password": "bob-pw"}, 401),
            ({"login": "alice", "password": "alice-pw "}, 401),
            ({"login": "Alice", "password": "alice-pw"}, 401),
            ({"login": "nobody", "password": "alice-pw"}, 401),
            ({"login": "alice"}, 400),
            ({"login": "alice", "password": "alice-pw", "ttl": "0"}, 400),
            ({"login": "alice", "password": "alice-pw", "ttl": "soon"}, 400),
        ]
        tokens = set()
        for params, code in cases:
            with self.subTest(params=params):
                body = client.envelope("POST", "login", {"realm": "zelno", "ttl": "259200",
                                                         "_session": "4711", **params})
                self.assertEqual(body["code"], code, body)
                if code == 200:
                    self.assertEqual(body["data"]["login"], params["login"])
                    tokens.add(body["data"]["token"])
                else:
                    self.assertTrue(body.get("mesg"))
                    self.assertNotIn("data", body)
        self.assertEqual(len(tokens), 2)
        self.assertTrue(all(len(t) >= 32 for t in tokens))

    def test_mfa(self):
        ums, client = self.start(users_config(mfa=1))
        body = client.envelope("GET", "login/spec", {"realm": "zelno"})
        self.assertEqual(body["data"]["mfa"], 1)
        self.assertEqual(len(body["data"]["auths"]), 2)
        now = time.time()
        cases = [
            ("alice", "alice-pw", None, 400),
            ("alice", "alice-pw", "246810", 200),
            ("alice", "alice-pw", "000000", 401),
            ("alice", "wrong", "246810", 401),
            ("bob", "bob-pw", devums.totp(TOTP_SECRET, now), 200),
            ("bob", "bob-pw", devums.totp(TOTP_SECRET, now - 300), 401),
            # A user without a second factor cannot sign in while it is asked.
            ("carol", "carol-pw", "", 401),
        ]
        for login, password, code, expect in cases:
            with self.subTest(login=login, password=password, code=code):
                params = {"realm": "zelno", "login": login, "password": password}
                if code is not None:
                    params["code"] = code
                self.assertEqual(client.envelope("POST", "login", params)["code"], expect)

    def test_one_time_password_and_hook(self):
        hook_out = os.path.join(self.tmp, "hook-%s.out" % secrets.token_hex(4))
        hook = os.path.join(self.tmp, "hook.sh")
        with open(hook, "w") as f:
            f.write('#!/bin/sh\nout=$1; shift\nprintf "%s\\n" "$@" >> "$out"\n')
        os.chmod(hook, 0o755)
        ums, client = self.start(otp_hook="%s %s" % (hook, hook_out))
        token = client.login("bob", "bob-pw")

        codes = []
        for _ in range(2):
            body = client.envelope("POST", "user/query", {"t": token, "cnt": "1", "ttl": "300"})
            self.assertEqual(body["code"], 200, body)
            self.assertEqual(list(body["data"]), ["code"])
            codes.append(body["data"]["code"])
        self.assertNotEqual(codes[0], codes[1])
        self.assertTrue(all(len(c) >= 8 and c.isalnum() for c in codes), codes)
        with open(hook_out) as f:
            self.assertEqual(f.read().split("\n"), ["bob", codes[0], "bob", codes[1], ""])
        self.assertEqual([c.get("hook") for c in ums.calls() if c["path"].endswith("user/query")],
                         ["ok", "ok"])

        for params in ({"t": "0" * 40, "cnt": "1", "ttl": "300"}, {"cnt": "1", "ttl": "300"}):
            with self.subTest(params=params):
                body = client.envelope("POST", "user/query", params)
                self.assertEqual(body["code"], 401)
                self.assertTrue(body.get("mesg"))
        self.assertEqual(client.envelope("POST", "user/query", {"t": token, "cnt": "x"})["code"],
                         400)

    def test_failing_hook_is_logged_and_the_password_still_issued(self):
        ums, client = self.start(otp_hook="sh -c 'echo no such account >&2; exit 3'")
        token = client.login()
        body = client.envelope("POST", "user/query", {"t": token, "cnt": "1", "ttl": "300"})
        self.assertEqual(body["code"], 200)
        self.assertIn("exit status 3: no such account", ums.calls()[-1]["hook"])
        with open(ums.path("devums.log")) as f:
            self.assertIn("otp hook for alice failed: exit status 3", f.read())

    def test_logout(self):
        ums, client = self.start()
        token, other = client.login(), client.login()
        self.assertEqual(client.envelope("GET", "logout", {"t": token})["code"], 200)
        self.assertEqual(client.envelope("GET", "logout", {"t": token})["code"], 404)
        self.assertEqual(client.envelope("GET", "logout", {"t": "nonsense"})["code"], 404)
        self.assertEqual(client.envelope("POST", "user/query", {"t": token})["code"], 401)
        # Ending one token leaves the user's other sign-ins alone.
        self.assertEqual(client.envelope("POST", "user/query", {"t": other})["code"], 200)

    def test_token_expires_after_its_ttl(self):
        ums, client = self.start()
        token = client.login(ttl="1")
        time.sleep(1.3)
        self.assertEqual(client.envelope("POST", "user/query", {"t": token})["code"], 401)
        self.assertEqual(client.envelope("GET", "logout", {"t": token})["code"], 404)

    def test_refusals(self):
        ums, client = self.start()
        cases = [
            # method, op, content type, HTTP status, envelope code
            ("POST", "login/spec", FORM, 200, 405),
            ("GET", "login", FORM, 200, 405),
            ("GET", "user/query", FORM, 200, 405),
            ("POST", "logout", FORM, 200, 405),
            ("POST", "login", "application/json", 200, 415),
            ("GET", "user/list", FORM, 404, 404),
            ("GET", "", FORM, 404, 404),
        ]
        for method, op, ctype, status, code in cases:
            with self.subTest(method=method, op=op, ctype=ctype):
                got, body, answer_type = client.call(method, op, {"realm": "zelno"}, ctype)
                self.assertEqual((got, body["code"]), (status, code))
                self.assertEqual(answer_type, "application/json")
        status, _, _ = client.call("GET", "login/spec", path_prefix="/api/")
        self.assertEqual(status, 404)

    def test_call_log(self):
        ums, client = self.start()
        before = len(ums.calls())
        client.call("GET", "login/spec", {"realm": "zelno"})
        client.call("POST", "login", [("_session", "99"), ("login", "alice"),
                                      ("password", "alice-pw"), ("realm", "zelno"),
                                      ("ttl", "259200")])
        calls = ums.calls()[before:]
        self.assertEqual([(c["method"], c["path"]) for c in calls],
                         [("GET", "/api/um/login/spec"), ("POST", "/api/um/login")])
        spec, login = calls
        self.assertEqual(spec["params"], [["realm", "zelno"]])
        self.assertEqual(spec["content_type"], FORM)
        self.assertEqual(login["params"], [["_session", "99"], ["login", "alice"],
                                           ["password", "alice-pw"], ["realm", "zelno"],
                                           ["ttl", "259200"]])
        self.assertEqual((login["status"], login["code"], login["data"]["login"]),
                         (200, 200, "alice"))
        self.assertRegex(login["time"], r"^\d{4}-\d\d-\d\dT")

    def test_users_file_is_read_again_when_it_changes(self):
        ums, client = self.start()
        write_json(ums.users, users_config(users=[{"login": "alice", "password": "new-pw"}]))
        self.assertEqual(client.envelope("POST", "login", {"login": "alice",
                                                           "password": "new-pw"})["code"], 200)
        # A broken file keeps the last good one in force.
        with open(ums.users, "w") as f:
            f.write("{broken")
        self.assertEqual(client.envelope("POST", "login", {"login": "alice",
                                                           "password": "new-pw"})["code"], 200)

    def test_listen_on_ipv6_loopback(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback")
        ums, client = self.start(listen="[::1]:0")
        self.assertRegex(ums.url, r"^https://\[::1\]:\d+$")
        self.assertEqual(client.envelope("GET", "login/spec", {"realm": "zelno"})["code"], 200)


class ConfigTest(unittest.TestCase):
    def test_totp_reference_values(self):
        # RFC 6238 appendix B, SHA-1 key "12345678901234567890".
        secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
        for at, code in [(59, "94287082"), (1111111109, "07081804"), (1234567890, "89005924"),
                         (20000000000, "65353130")]:
            with self.subTest(at=at):
                self.assertEqual(devums.totp(secret, at, digits=8), code)

    def test_invalid_users_files(self):
        field = {"id": "login", "type": "text", "label": "L", "hint": "H"}
        cases = [
            [],
            {"methods": []},
            {"methods": [{"args": [{"type": "text"}]}]},
            {"methods": [{"args": [field]}], "mfa": "1"},
            {"methods": [{"args": [field]}], "users": [{"password": "x"}]},
            {"methods": [{"args": [field]}], "users": [{"login": "a", "password": 5}]},
        ]
        for raw in cases:
            with self.subTest(raw=raw):
                with self.assertRaises(devums.ConfigError):
                    devums.Config(raw)

    def test_bad_users_file_stops_the_start(self):
        with tempfile.TemporaryDirectory() as tmp:
            users = os.path.join(tmp, "users.json")
            with open(users, "w") as f:
                f.write('{"methods": 1}')
            proc = subprocess.run([sys.executable, devums.__file__, "--cert", "x", "--key", "y",
                                   "--users", users], capture_output=True, text=True, timeout=30)
            self.assertEqual(proc.returncode, 2)
            self.assertIn("methods must be a non-empty list", proc.stderr)


class DetachedRunTest(UmsCase):
    def test_run_start_url_stop(self):
        workdir = os.path.join(self.tmp, "state")
        run = os.path.join(HERE, "run")

        def invoke(*args):
            return subprocess.run([sys.executable, run, *args], capture_output=True,
                                  text=True, timeout=60)

        start = invoke("start", workdir, "--ca-dir", self.ca_dir, "--no-install")
        self.addCleanup(invoke, "stop", workdir)
        self.assertEqual(start.returncode, 0, start.stderr)
        url = start.stdout.strip()
        self.assertRegex(url, r"^https://127\.0\.0\.1:\d+$")
        self.assertEqual(invoke("url", workdir).stdout.strip(), url)
        self.assertEqual(invoke("start", workdir, "--ca-dir", self.ca_dir,
                                "--no-install").returncode, 1)
        client = Client(url, os.path.join(self.ca_dir, "ca.crt"))
        # The demo users file works as documented.
        self.assertTrue(client.login("alice", "alice123", ttl="60"))

        pid = int(fixture.read_text(os.path.join(workdir, "devums.pid")))
        self.assertEqual(invoke("stop", workdir).returncode, 0)
        self.assertFalse(fixture.pid_alive(pid))
        self.assertEqual(invoke("url", workdir).returncode, 1)
        self.assertEqual(invoke("stop", workdir).returncode, 0)


@unittest.skipUnless(os.geteuid() == 0, "changing the trust store needs root")
class TrustStoreTest(UmsCase):
    def curl(self, url):
        # No CA overrides from the environment: libcurl's default bundle only.
        env = {k: v for k, v in os.environ.items()
               if k not in ("CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        return subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "10",
                               "-o", "/dev/null", "-w", "%{http_code}", url],
                              capture_output=True, text=True, env=env, timeout=30)

    def test_curl_trusts_the_server_while_the_ca_is_installed(self):
        # A CA of this test's own under a name of its own: parallel runs and
        # the shared test CA stay untouched.
        name = "zelno-test-ca-%d-%s" % (os.getpid(), secrets.token_hex(4))
        self.addCleanup(testca.uninstall, name)
        first, _ = self.start(ca_name=name, install_ca=True)
        second, _ = self.start(ca_name=name, install_ca=True)
        self.assertEqual((first.installed_ca, second.installed_ca), (True, False))
        self.assertTrue(testca.is_installed(self.ca_dir, name))
        urls = [first.url, first.url.replace("127.0.0.1", "localhost"), second.url]
        for url in urls:
            with self.subTest(url=url):
                proc = self.curl(url + "/api/um/login/spec")
                self.assertEqual((proc.returncode, proc.stdout), (0, "200"), proc.stderr)

        # Only the fixture that put the CA in takes it out again.
        second.stop(remove_ca=True)
        self.assertTrue(testca.is_installed(self.ca_dir, name))
        first.stop(remove_ca=True)
        self.assertFalse(testca.is_installed(self.ca_dir, name))
        self.assertFalse(testca.uninstall(name))

        ums, _ = self.start()
        self.assertEqual(self.curl(ums.url + "/api/um/login/spec").returncode, 60)
        self.assertFalse(os.path.exists(os.path.join(testca.LOCAL_CA_DIR, name + ".crt")))
        links = [e for e in os.listdir(testca.ETC_CERTS_DIR)
                 if os.path.islink(os.path.join(testca.ETC_CERTS_DIR, e))
                 and os.readlink(os.path.join(testca.ETC_CERTS_DIR, e)) in
                 (name + ".pem", os.path.join(testca.ETC_CERTS_DIR, name + ".pem"))]
        self.assertEqual(links, [])
        self.assertFalse(os.path.lexists(os.path.join(testca.ETC_CERTS_DIR, name + ".pem")))

if __name__ == "__main__":
    unittest.main()
