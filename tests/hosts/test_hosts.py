"""The target hosts of the CTest fixture "hosts" take the one-time passwords
that the development UMS issues, and see clients by their real addresses."""

import http.client
import json
import os
import pwd
import secrets
import shlex
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
UMS_DIR = os.path.join(os.path.dirname(HERE), "ums")
sys.path.insert(0, UMS_DIR)
import fixture  # noqa: E402

HOSTS_DIR = os.environ.get("ZELNO_HOSTS_DIR", "")
FORM = "application/x-www-form-urlencoded"
ASKPASS = "#!/bin/sh\nprintf '%s\\n' \"$ZELNO_TEST_PASSWORD\"\n"


class TargetHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(HOSTS_DIR, "hosts.json")) as f:
            cls.info = json.load(f)
        cls.tmp = tempfile.mkdtemp(prefix="zelno-hosts-test-")
        # An account of this test alone, so that parallel tests that set
        # passwords on the shared accounts cannot interfere.
        cls.login = "zt" + secrets.token_hex(4)
        cls.password = secrets.token_urlsafe(12)
        subprocess.run(["useradd", "-m", "-s", "/bin/bash", "--", cls.login], check=True)
        try:
            users = os.path.join(cls.tmp, "users.json")
            with open(users, "w") as f:
                json.dump({"mfa": 0,
                           "methods": [{"args": [
                               {"id": "login", "type": "text", "label": "login", "hint": "-"},
                               {"id": "password", "type": "password", "label": "password", "hint": "-"}]}],
                           "users": [{"login": cls.login, "password": cls.password}]}, f)
            hook = shlex.quote(os.path.join(UMS_DIR, "otp-chpasswd"))
            cls.ums = fixture.DevUms(os.path.join(cls.tmp, "ums"), users=users, otp_hook=hook,
                                     install_ca=False)
            cls.ums.start()
            cls.context = ssl.create_default_context(cafile=cls.ums.ca_cert)
            askpass = os.path.join(cls.tmp, "askpass")
            with open(askpass, "w") as f:
                f.write(ASKPASS)
            os.chmod(askpass, 0o700)
            cls.askpass = askpass
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "ums", None):
            cls.ums.stop()
        subprocess.run(["userdel", "-r", "--", cls.login], stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ums_call(self, op, params):
        parts = urllib.parse.urlsplit(self.ums.url)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=self.context, timeout=10)
        try:
            conn.request("POST", "/api/um/" + op, urllib.parse.urlencode(params), {"Content-Type": FORM})
            reply = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        self.assertEqual(reply["code"], 200, reply)
        return reply["data"]

    def one_time_password(self):
        token = self.ums_call("login", {"realm": "zelno", "login": self.login, "password": self.password,
                                        "ttl": "259200", "_session": "1"})["token"]
        return self.ums_call("user/query", {"t": token, "cnt": "1", "ttl": "300"})["code"]

    def ssh(self, host, password, command):
        env = dict(os.environ, SSH_ASKPASS=self.askpass, SSH_ASKPASS_REQUIRE="force",
                   ZELNO_TEST_PASSWORD=password)
        return subprocess.run(
            ["ssh", "-F", "/dev/null", "-o", "UserKnownHostsFile=" + self.info["known_hosts"],
             "-o", "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=1",
             "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR", "-l", self.login, host["addr"], command],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=60)

    def test_one_time_password_opens_a_shell_on_every_host(self):
        self.assertGreaterEqual(len(self.info["hosts"]), 1)
        for host in self.info["hosts"]:
            with self.subTest(host=host["name"]):
                proc = self.ssh(host, self.one_time_password(), 'hostname; echo "$SSH_CONNECTION"')
                self.assertEqual(proc.returncode, 0, proc.stderr)
                name, connection = proc.stdout.splitlines()
                self.assertEqual(name, host["name"])
                client, _, server, port = connection.split()
                self.assertEqual((client, server, port), (host["host_addr"], host["addr"], "22"))

    def test_only_the_latest_password_is_taken(self):
        host = self.info["hosts"][0]
        earlier = self.one_time_password()
        latest = self.one_time_password()
        for label, password, status in (("earlier", earlier, 255), ("wrong", "x" + latest, 255),
                                        ("latest", latest, 0)):
            with self.subTest(password=label):
                proc = self.ssh(host, password, "true")
                self.assertEqual(proc.returncode, status, proc.stderr)
                if status:
                    self.assertIn("Permission denied", proc.stderr)

    def test_hosts_reach_every_host_side_address_from_their_own(self):
        # The greeter listens on one host-side address; every target host must
        # reach it and be seen there under its own address.
        bound = self.info["hosts"][0]["host_addr"]
        with socket.create_server((bound, 0)) as server:
            server.settimeout(30)
            port = server.getsockname()[1]
            for host in self.info["hosts"]:
                with self.subTest(host=host["name"]):
                    seen = {}

                    def accept():
                        conn, peer = server.accept()
                        with conn:
                            seen["peer"] = peer[0]
                            conn.sendall(b"hello\n")

                    acceptor = threading.Thread(target=accept)
                    acceptor.start()
                    proc = self.ssh(host, self.one_time_password(),
                                    "exec 3<>/dev/tcp/%s/%d && head -n1 <&3" % (bound, port))
                    acceptor.join(35)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(proc.stdout, "hello\n")
                    self.assertEqual(seen.get("peer"), host["addr"])

    def test_fixture_accounts_can_log_in(self):
        with open("/etc/shells") as f:
            shells = f.read().split()
        for account in self.info["accounts"]:
            with self.subTest(account=account):
                self.assertIn(pwd.getpwnam(account).pw_shell, shells)


if __name__ == "__main__":
    unittest.main()
