#!/usr/bin/env python3
"""Test certificate authority for the integration tests and the demo.

Makes a private CA (EC P-256) and server certificates signed by it with the
openssl command line tool, and puts the CA into the system trust store so
that libcurl, which reads the default bundle
/etc/ssl/certs/ca-certificates.crt, trusts those servers.

Commands:

  testca.py make DIR [--ca-dir CADIR] [--san NAME_OR_IP ...]
      Ensures a CA in CADIR (default: DIR) and a server certificate in DIR
      for localhost, 127.0.0.1, ::1 and every --san. Reuses what is there
      while it is valid; a server certificate lacking a requested name is
      issued again (with the names it had plus the new ones, same key).
      Files: CADIR/ca.crt, CADIR/ca.key, DIR/server.crt, DIR/server.key.
      Prints the paths of ca.crt, server.crt and server.key, one a line.

  testca.py install CADIR [--name NAME]
      As root: copies CADIR/ca.crt to /usr/local/share/ca-certificates/
      NAME.crt (default name zelno-test-ca) and updates the bundle. Does
      nothing when that exact certificate is installed already.

  testca.py uninstall [--name NAME]
      As root: removes NAME.crt from the trust store again (no-op when absent).

  testca.py installed CADIR [--name NAME]
      Exit status 0 when CADIR/ca.crt is installed under NAME, else 1.

Concurrent callers are serialised with file locks (one per directory, one
for the trust store), so parallel tests can share a CA directory.
"""

import argparse
import contextlib
import fcntl
import ipaddress
import os
import secrets
import subprocess
import sys
import tempfile

DEFAULT_NAME = "zelno-test-ca"
LOCAL_CA_DIR = "/usr/local/share/ca-certificates"
ETC_CERTS_DIR = "/etc/ssl/certs"
STORE_LOCK = "/run/lock/zelno-test-ca.lock"
DEFAULT_SANS = ("localhost", "127.0.0.1", "::1")

CA_DAYS = 3650
SERVER_DAYS = 825
# Material that expires within this many seconds is made again.
MIN_REMAINING = 7 * 86400

CA_EXT = """\
[req]
distinguished_name = dn
[dn]
[ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

SERVER_EXT = """\
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {sans}
"""


class CaError(Exception):
    pass


def _openssl(*args, stdin=None):
    proc = subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True)
    if proc.returncode != 0:
        raise CaError("openssl %s: %s" % (args[0], proc.stderr.strip()))
    return proc.stdout


def _ok(*args):
    return subprocess.run(["openssl", *args], capture_output=True).returncode == 0


@contextlib.contextmanager
def _locked(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _replace(path, data, mode):
    """Writes a file atomically so that readers never see half of it."""
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "w") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        raise


def _new_key():
    return _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")


def _pubkey_of_key(key_path):
    return _openssl("pkey", "-in", key_path, "-pubout")


def _pubkey_of_cert(cert_path):
    return _openssl("x509", "-in", cert_path, "-noout", "-pubkey")


def _fresh(cert_path):
    return _ok("x509", "-in", cert_path, "-noout", "-checkend", str(MIN_REMAINING))


def _matches(cert_path, key_path):
    try:
        return _pubkey_of_cert(cert_path) == _pubkey_of_key(key_path)
    except CaError:
        return False


def normalize_san(value):
    """Returns the subjectAltName entry for a host name or an IP address."""
    try:
        return "IP:" + str(ipaddress.ip_address(value.strip("[]")))
    except ValueError:
        if not value or any(c in value for c in ", \t\n"):
            raise CaError("bad host name %r" % value) from None
        return "DNS:" + value.lower()


def cert_sans(cert_path):
    """The subjectAltName entries of a certificate, normalised."""
    try:
        text = _openssl("x509", "-in", cert_path, "-noout", "-ext", "subjectAltName")
    except CaError:
        return set()
    lines = text.splitlines()[1:]
    sans = set()
    for entry in ",".join(lines).split(","):
        kind, _, value = entry.strip().partition(":")
        if kind == "DNS":
            sans.add(normalize_san(value))
        elif kind == "IP Address":
            sans.add(normalize_san(value))
    return sans


def ensure_ca(ca_dir):
    """Makes the CA in ca_dir unless a valid one is there. Returns ca.crt's path."""
    os.makedirs(ca_dir, mode=0o700, exist_ok=True)
    crt, key = os.path.join(ca_dir, "ca.crt"), os.path.join(ca_dir, "ca.key")
    with _locked(os.path.join(ca_dir, ".ca.lock")):
        if os.path.exists(crt) and os.path.exists(key) and _fresh(crt) and _matches(crt, key):
            return crt
        _replace(key, _new_key(), 0o600)
        with tempfile.NamedTemporaryFile("w", suffix=".cnf") as ext:
            ext.write(CA_EXT)
            ext.flush()
            # A unique subject keeps several test CAs apart in the trust store.
            pem = _openssl("req", "-new", "-x509", "-key", key, "-days", str(CA_DAYS),
                           "-subj", "/O=Zelno tests/CN=Zelno Test CA " + secrets.token_hex(4),
                           "-config", ext.name, "-extensions", "ext")
        _replace(crt, pem, 0o644)
        return crt


def ensure_server(out_dir, ca_dir, names=()):
    """Makes or reuses out_dir/server.{crt,key} signed by the CA in ca_dir."""
    ca_crt = ensure_ca(ca_dir)
    ca_key = os.path.join(ca_dir, "ca.key")
    os.makedirs(out_dir, mode=0o700, exist_ok=True)
    crt, key = os.path.join(out_dir, "server.crt"), os.path.join(out_dir, "server.key")
    wanted = {normalize_san(n) for n in (*DEFAULT_SANS, *names)}
    with _locked(os.path.join(out_dir, ".server.lock")):
        if not (os.path.exists(key) and _ok("pkey", "-in", key, "-noout")):
            _replace(key, _new_key(), 0o600)
        have = set()
        if os.path.exists(crt):
            if (_fresh(crt) and _matches(crt, key)
                    and _ok("verify", "-CAfile", ca_crt, "-purpose", "sslserver", crt)):
                have = cert_sans(crt)
                if wanted <= have:
                    return ca_crt, crt, key
        sans = sorted(have | wanted)
        with tempfile.NamedTemporaryFile("w", suffix=".cnf") as ext, \
                tempfile.NamedTemporaryFile("w", suffix=".csr") as csr:
            ext.write(SERVER_EXT.format(sans=", ".join(sans)))
            ext.flush()
            csr.write(_openssl("req", "-new", "-key", key, "-subj", "/O=Zelno tests/CN=localhost"))
            csr.flush()
            pem = _openssl("x509", "-req", "-in", csr.name, "-CA", ca_crt, "-CAkey", ca_key,
                           "-set_serial", "0x" + secrets.token_hex(16), "-days", str(SERVER_DAYS),
                           "-extfile", ext.name, "-extensions", "ext")
        _replace(crt, pem, 0o644)
        return ca_crt, crt, key


def _store_path(name):
    if not name or "/" in name or name.startswith("."):
        raise CaError("bad trust store name %r" % name)
    return os.path.join(LOCAL_CA_DIR, name + ".crt")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def _in_bundle(pem):
    bundle = _read(os.path.join(ETC_CERTS_DIR, "ca-certificates.crt")) or ""
    return pem.strip() in bundle


def _update_store():
    # Hooks are skipped (a hooks directory that does not exist): Debian's Java
    # hook would copy the CA into the Java key store on install but never take
    # it out again, since it only hears of removals listed in the configuration.
    proc = subprocess.run(["update-ca-certificates", "--hooksdir", "/nonexistent"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise CaError("update-ca-certificates: " + (proc.stderr or proc.stdout).strip())


def _require_root():
    if os.geteuid() != 0:
        raise CaError("changing the system trust store needs root")


def is_installed(ca_dir, name=DEFAULT_NAME):
    pem = _read(os.path.join(ca_dir, "ca.crt"))
    return pem is not None and _read(_store_path(name)) == pem and _in_bundle(pem)


def install(ca_dir, name=DEFAULT_NAME):
    """Puts ca_dir/ca.crt into the trust store under name. Returns True if it changed anything."""
    pem = _read(os.path.join(ca_dir, "ca.crt"))
    if pem is None:
        raise CaError("no CA in %s" % ca_dir)
    path = _store_path(name)
    if is_installed(ca_dir, name):
        return False
    _require_root()
    with _locked(STORE_LOCK):
        if _read(path) == pem and _in_bundle(pem):
            return False
        os.makedirs(LOCAL_CA_DIR, exist_ok=True)
        _replace(path, pem, 0o644)
        _update_store()
        return True


def _hash_links(target):
    """Names of the hashed links in /etc/ssl/certs that point at target."""
    links = []
    for entry in os.listdir(ETC_CERTS_DIR):
        path = os.path.join(ETC_CERTS_DIR, entry)
        if os.path.islink(path) and os.readlink(path) == target:
            links.append(path)
    return links


def uninstall(name=DEFAULT_NAME):
    """Takes name out of the trust store. Returns True if it was there."""
    path = _store_path(name)
    if not os.path.exists(path):
        return False
    _require_root()
    with _locked(STORE_LOCK):
        if not os.path.exists(path):
            return False
        os.unlink(path)
        # update-ca-certificates rebuilds the bundle without the file but
        # leaves the links made for it; remove them so no dangling link stays.
        pem_link = os.path.join(ETC_CERTS_DIR, name + ".pem")
        for link in _hash_links(pem_link) + _hash_links(name + ".pem"):
            os.unlink(link)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(pem_link)
        _update_store()
        return True


def main(argv=None):
    parser = argparse.ArgumentParser(description="test CA for the integration tests")
    sub = parser.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("make", help="make or reuse the CA and a server certificate")
    p.add_argument("dir")
    p.add_argument("--ca-dir")
    p.add_argument("--san", action="append", default=[], help="extra host name or IP address")
    p = sub.add_parser("install", help="add the CA to the system trust store")
    p.add_argument("ca_dir")
    p.add_argument("--name", default=DEFAULT_NAME)
    p = sub.add_parser("uninstall", help="remove the CA from the system trust store")
    p.add_argument("--name", default=DEFAULT_NAME)
    p = sub.add_parser("installed", help="exit 0 when the CA is in the trust store")
    p.add_argument("ca_dir")
    p.add_argument("--name", default=DEFAULT_NAME)
    args = parser.parse_args(argv)
    try:
        if args.cmd == "make":
            print("\n".join(ensure_server(args.dir, args.ca_dir or args.dir, args.san)))
        elif args.cmd == "install":
            install(args.ca_dir, args.name)
        elif args.cmd == "uninstall":
            uninstall(args.name)
        else:
            return 0 if is_installed(args.ca_dir, args.name) else 1
    except CaError as e:
        print("testca: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
