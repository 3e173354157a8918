"""Tests of the test CA helper (the trust store part is exercised by the UMS tests)."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import testca  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def verifies(ca_crt, crt, name):
    """openssl's own check that crt is a server certificate for name under ca_crt."""
    flag = "-verify_ip" if name[0].isdigit() or ":" in name else "-verify_hostname"
    return subprocess.run(["openssl", "verify", "-CAfile", ca_crt, "-purpose", "sslserver",
                           flag, name, crt], capture_output=True).returncode == 0


class TestCaTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="testca-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_server_certificate_names(self):
        ca, crt, key = testca.ensure_server(self.tmp, self.tmp, ["10.200.0.1", "Target.Test"])
        for name in ("localhost", "127.0.0.1", "::1", "10.200.0.1", "target.test"):
            with self.subTest(name=name):
                self.assertTrue(verifies(ca, crt, name))
        self.assertFalse(verifies(ca, crt, "10.200.0.2"))
        self.assertFalse(verifies(ca, crt, "other.test"))
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.join(self.tmp, "ca.key")).st_mode & 0o777, 0o600)

    def test_reuse_and_reissue(self):
        files = testca.ensure_server(self.tmp, self.tmp, ["10.200.0.1"])
        before = [read(f) for f in files]
        # Same or fewer names: everything is reused as it is.
        for names in (["10.200.0.1"], [], ["localhost"]):
            with self.subTest(names=names):
                self.assertEqual([read(f) for f in testca.ensure_server(self.tmp, self.tmp, names)],
                                 before)
        # A new name: a new certificate with old and new names, same CA and key.
        ca, crt, key = testca.ensure_server(self.tmp, self.tmp, ["10.200.0.2"])
        self.assertEqual((read(ca), read(key)), (before[0], before[2]))
        self.assertNotEqual(read(crt), before[1])
        self.assertTrue(verifies(ca, crt, "10.200.0.1"))
        self.assertTrue(verifies(ca, crt, "10.200.0.2"))

    def test_certificate_of_another_ca_is_replaced(self):
        server_dir = os.path.join(self.tmp, "server")
        testca.ensure_server(server_dir, os.path.join(self.tmp, "ca1"))
        ca2, crt, _ = testca.ensure_server(server_dir, os.path.join(self.tmp, "ca2"))
        self.assertTrue(verifies(ca2, crt, "localhost"))

    def test_broken_material_is_made_again(self):
        ca, crt, key = testca.ensure_server(self.tmp, self.tmp)
        for path in (ca, crt, key):
            with self.subTest(path=os.path.basename(path)):
                with open(path, "w") as f:
                    f.write("garbage\n")
                ca, crt, key = testca.ensure_server(self.tmp, self.tmp)
                self.assertTrue(verifies(ca, crt, "127.0.0.1"))

    def test_parallel_callers_share_one_ca(self):
        results, errors = [], []

        def make(i):
            try:
                results.append(testca.ensure_server(os.path.join(self.tmp, "s%d" % i),
                                                    os.path.join(self.tmp, "ca")))
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=make, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len({read(ca) for ca, _, _ in results}), 1)
        for ca, crt, _ in results:
            self.assertTrue(verifies(ca, crt, "localhost"))

    def test_san_normalisation(self):
        cases = [("127.0.0.1", "IP:127.0.0.1"), ("[::1]", "IP:::1"),
                 ("0:0:0:0:0:0:0:1", "IP:::1"), ("LocalHost", "DNS:localhost")]
        for value, want in cases:
            with self.subTest(value=value):
                self.assertEqual(testca.normalize_san(value), want)
        for bad in ("", "a,b", "a b"):
            with self.subTest(bad=bad):
                with self.assertRaises(testca.CaError):
                    testca.normalize_san(bad)

    def test_store_names_are_plain_file_names(self):
        for bad in ("", "../evil", "a/b", ".hidden"):
            with self.subTest(bad=bad):
                with self.assertRaises(testca.CaError):
                    testca.uninstall(bad)

    def test_command_line(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testca.py")
        proc = subprocess.run([sys.executable, script, "make", os.path.join(self.tmp, "d"),
                               "--san", "10.9.8.7"], capture_output=True, text=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ca, crt, key = proc.stdout.split()
        self.assertTrue(verifies(ca, crt, "10.9.8.7"))
        proc = subprocess.run([sys.executable, script, "installed", os.path.dirname(ca),
                               "--name", "zelno-test-ca-never-installed"],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1)


if __name__ == "__main__":
    unittest.main()
