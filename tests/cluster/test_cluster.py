"""Two greeters behind Debian's haproxy, configured as the README shows:
each greeter in a network namespace of its own (the control socket's name
is fixed per namespace), joined to this process's own namespace, where
haproxy, the development UMS and a target host run. Browsers reach only
haproxy, over HTTPS; it sends the PROXY protocol and keeps a browser on its
greeter with a cookie. Needs ZELNO_EXE, ZELNO_TTYD, the test CA of the CTest fixture
"ums" in the trust store, haproxy, and root.
"""

import ctypes
import hashlib
import http.client
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "ums"))
sys.path.insert(0, os.path.join(TESTS, "support"))
import fixture  # noqa: E402
from wsclient import WebSocket  # noqa: E402

EXE = os.environ.get("ZELNO_EXE", "")
TTYD = os.environ.get("ZELNO_TTYD", "")
HAPROXY = "/usr/sbin/haproxy"
HOSTS_RUN = os.path.join(TESTS, "hosts", "run")
OTP_HOOK = os.path.join(TESTS, "ums", "otp-chpasswd")
LIMIT = 30
CLONE_NEWNET = 0x40000000
NET = "10.99"            # greeter i: 10.99.i.2, this side 10.99.i.1
HOSTS_NET = "10.98"      # the target host
SERVICE_USER = "zelno-cluster"
BALANCER_PORT = 8443
# Browser terminals per greeter (bench/cluster opens a hundred on each).
MAX_CONN = int(os.environ.get("ZELNO_CLUSTER_MAX_CONN", "16"))
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")

HAPROXY_CFG = """
global
    maxconn 2000
defaults
    mode http
    timeout connect 5s
    timeout client 60s
    timeout server 60s
    timeout tunnel 1h
frontend zelno
    bind 127.0.0.1:{port} ssl crt {pem} alpn h2,http/1.1
    default_backend greeters
backend greeters
    balance leastconn
    option redispatch
    cookie zelno_node insert indirect nocache httponly secure
    option httpchk GET /api/health
    http-check expect status 200
    default-server inter 1s fall 2 rise 1 send-proxy-v2
    server g1 {net}.1.2:8080 check cookie g1
    server g2 {net}.2.2:8080 check cookie g2
"""

CLUSTER = {}


def sh(*argv, check=True):
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=LIMIT * 2)
    if check and proc.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), proc.stderr))
    return proc


def netns(i):
    return "zcl-g%d" % i


def setUpModule():
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    sh("ip", "link", "set", "lo", "up")
    with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
        f.write("1\n")
    work = tempfile.mkdtemp(prefix="zelno-cluster-")
    os.chmod(work, 0o755)
    CLUSTER["work"] = work
    try:
        build(work)
    except BaseException:
        tearDownModule()
        raise


def build(work):
    users = [{"login": "zc" + secrets.token_hex(3), "password": secrets.token_urlsafe(9)} for _ in range(2)]
    CLUSTER["users"] = users
    with open(os.path.join(work, "users.json"), "w") as f:
        json.dump({"mfa": 0, "methods": [{"name": "password", "args": [
            {"id": "login", "type": "text", "label": "用户名", "hint": "-"},
            {"id": "password", "type": "password", "label": "密码", "hint": "-"}]}], "users": users}, f)

    argv = [HOSTS_RUN, "start", os.path.join(work, "hosts"), "--count", "1", "--prefix", "zclh-", "--net", HOSTS_NET]
    for u in users:
        argv += ["--account", u["login"]]
    hosts = json.loads(sh(*argv).stdout)
    CLUSTER["hosts"] = hosts

    # The service user, whose SSH client knows the target host.
    sh("useradd", "-r", "-m", "-U", "-s", "/usr/sbin/nologin", SERVICE_USER, check=False)
    CLUSTER["user"] = True
    pw = pwd.getpwnam(SERVICE_USER)
    ssh = os.path.join(pw.pw_dir, ".ssh")
    os.makedirs(ssh, exist_ok=True)
    shutil.copy(hosts["known_hosts"], os.path.join(ssh, "known_hosts"))
    for p in (ssh, os.path.join(ssh, "known_hosts")):
        os.chown(p, pw.pw_uid, pw.pw_gid)

    ums = fixture.DevUms(os.path.join(work, "ums"), users=os.path.join(work, "users.json"), listen="0.0.0.0:0",
                         sans=("%s.1.1" % NET, "%s.2.1" % NET), url_host="%s.1.1" % NET, otp_hook=OTP_HOOK,
                         install_ca=False)
    CLUSTER["ums"] = ums

    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    for src, name in ((EXE, "zelno"), (TTYD, "ttyd")):
        shutil.copy2(src, os.path.join(bin_dir, name))
    os.chmod(bin_dir, 0o755)

    CLUSTER["greeters"] = {}
    for i in (1, 2):
        sh("ip", "netns", "add", netns(i))
        sh("ip", "link", "add", "zcl%d" % i, "type", "veth", "peer", "name", "eth0", "netns", netns(i))
        sh("ip", "addr", "add", "%s.%d.1/24" % (NET, i), "dev", "zcl%d" % i)
        sh("ip", "link", "set", "zcl%d" % i, "up")
        inside = ["ip", "netns", "exec", netns(i)]
        sh(*inside, "ip", "link", "set", "lo", "up")
        sh(*inside, "ip", "addr", "add", "%s.%d.2/24" % (NET, i), "dev", "eth0")
        sh(*inside, "ip", "link", "set", "eth0", "up")
        sh(*inside, "ip", "route", "add", "default", "via", "%s.%d.1" % (NET, i))

    ums.start()
    port = ums.url.rsplit(":", 1)[1]
    for i in (1, 2):
        d = os.path.join(work, "g%d" % i)
        os.makedirs(d)
        os.chmod(d, 0o755)
        config = os.path.join(d, "zelno.yml")
        with open(config, "w") as f:
            f.write("ums: https://%s.%d.1:%s\nbind: %s.%d.2\nport: 8080\nhttp_port: 8081\n"
                    "proxy_from: [%s.%d.1]\nuser: %s\ngroup: %s\nlogging: {path: %s/log}\n"
                    "ttyd: {exe_path: %s/ttyd, max_conn: %d}\nhosts:\n  - {name: web1, addr: %s}\n"
                    % (NET, i, port, NET, i, NET, i, SERVICE_USER, SERVICE_USER, d, bin_dir, MAX_CONN,
                       hosts["hosts"][0]["addr"]))
        start_greeter(i)

    # HTTPS ends at haproxy, with a certificate from the test CA.
    _, crt, key = fixture.testca.ensure_server(os.path.join(work, "tls"), fixture.SHARED_CA_DIR, ["127.0.0.1"])
    pem = os.path.join(work, "tls", "haproxy.pem")
    with open(pem, "w") as f:
        for part in (crt, key):
            with open(part) as src:
                f.write(src.read())
    CLUSTER["tls"] = ssl.create_default_context(cafile=os.path.join(fixture.SHARED_CA_DIR, "ca.crt"))
    with open(os.path.join(work, "haproxy.cfg"), "w") as f:
        f.write(HAPROXY_CFG.format(port=BALANCER_PORT, net=NET, pem=pem))
    CLUSTER["haproxy"] = subprocess.Popen([HAPROXY, "-db", "-f", os.path.join(work, "haproxy.cfg")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: both_up(), "both greeters up behind haproxy")


def start_greeter(i):
    d = os.path.join(CLUSTER["work"], "g%d" % i)
    with open(os.path.join(d, "stderr"), "w") as err:
        CLUSTER["greeters"][i] = subprocess.Popen(
            ["ip", "netns", "exec", netns(i), os.path.join(CLUSTER["work"], "bin", "zelno"), "-c",
             os.path.join(d, "zelno.yml"), "greet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)


def tearDownModule():
    work = CLUSTER.get("work")
    if not work:
        return
    for p in [CLUSTER.get("haproxy"), *CLUSTER.get("greeters", {}).values()]:
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                p.kill()
    for i in (1, 2):
        for pid in sh("ip", "netns", "pids", netns(i), check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        sh("ip", "netns", "delete", netns(i), check=False)
    if CLUSTER.get("ums"):
        CLUSTER["ums"].stop()
    sh(HOSTS_RUN, "stop", os.path.join(work, "hosts"), check=False)
    if CLUSTER.get("user"):
        sh("pkill", "-KILL", "-u", SERVICE_USER, check=False)
        sh("userdel", "-r", SERVICE_USER, check=False)
    shutil.rmtree(work, ignore_errors=True)


def wait_until(check, what, limit=LIMIT):
    deadline = time.time() + limit
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


def request(path, cookies="", method="GET", body=None, headers=None):
    conn = http.client.HTTPSConnection("127.0.0.1", BALANCER_PORT, timeout=LIMIT, context=CLUSTER["tls"])
    try:
        conn.request(method, path, body=body, headers={**({"Cookie": cookies} if cookies else {}), **(headers or {})})
        r = conn.getresponse()
        return r.status, r.getheader("Set-Cookie") or "", r.read()
    finally:
        conn.close()


def upload(jar, name, data):
    """Uploads `data` for web1 through haproxy as the page does; the drawer's token."""
    cookies = "; ".join("%s=%s" % kv for kv in jar.items())
    status, _, body = request("/api/hosts", cookies)
    token = json.loads(body)["data"]["token"]
    boundary = uuid.uuid4().hex
    fields = [("name", name), ("cnt", "1"), ("idx", "1"), ("host", "web1"), ("token", token),
              ("md5", hashlib.md5(data).hexdigest())]
    payload = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="blob"\r\n'
               "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    for k, v in fields:
        payload += f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
    payload += f"--{boundary}--\r\n".encode()
    status, _, reply = request("/upload?t=" + token, cookies, "POST", payload,
                               {"Content-Type": "multipart/form-data; boundary=" + boundary})
    assert json.loads(reply)["code"] == 200, reply
    return token


def both_up():
    # Directly a greeter wants the PROXY header from haproxy only, so ask
    # through haproxy until each of them has answered once.
    seen = set()
    for _ in range(6):
        try:
            status, cookie, _ = request("/api/health")
        except OSError:
            return False
        m = re.search(r"zelno_node=(g\d)", cookie)
        if status == 200 and m:
            seen.add(m.group(1))
    return seen == {"g1", "g2"}


def browser():
    """A new browser's first page: its cookies, and which greeter it got."""
    conn = http.client.HTTPSConnection("127.0.0.1", BALANCER_PORT, timeout=LIMIT, context=CLUSTER["tls"])
    try:
        conn.request("GET", "/")
        r = conn.getresponse()
        r.read()
        cookies = [c.split(";", 1)[0] for c in r.headers.get_all("Set-Cookie")]
    finally:
        conn.close()
    jar = dict(c.split("=", 1) for c in cookies)
    return jar, int(jar["zelno_node"][1])


def trail(i):
    with open(os.path.join(CLUSTER["work"], "g%d" % i, "log", "audit.jsonl")) as f:
        return [json.loads(line) for line in f]


class Terminal:
    """A browser terminal through haproxy, or with `direct` ("ip:port" of a
    greeter) straight to that greeter, which then wants the PROXY header a
    balancer would send."""

    def __init__(self, jar, direct=None):
        cookie = "; ".join("%s=%s" % kv for kv in jar.items())
        path = "/tty/ws?arg=%s&arg=%s" % (jar["zelno_guest_id"], uuid.uuid4())
        if direct:
            host, port = direct.rsplit(":", 1)
            preamble = ("PROXY TCP4 127.0.0.1 %s 50000 %s\r\n" % (host, port)).encode()
            self.ws = WebSocket(host, int(port), path, headers={"Cookie": cookie}, preamble=preamble)
        else:
            self.ws = WebSocket("127.0.0.1", BALANCER_PORT, path, headers={"Cookie": cookie}, tls=CLUSTER["tls"])
        self.ws.send_text('{"type":"resize","cols":120,"rows":40}')

    def sign_in_and_connect(self, user):
        """Signs in and connects to web1: the one-time password it used."""
        self.wait("用户名")
        self.type(user["login"])
        self.wait("密码")
        self.type(user["password"])
        self.wait("请输入命令")
        self.type("connect web1")
        code = re.search(r"您的一次性登录密码为: (\S+)", self.wait("password:")).group(1)
        self.type(code)
        self.wait("%s@web1:" % user["login"])
        return code

    def wait(self, text):
        return ANSI.sub(b"", self.ws.read_until(text.encode())).decode(errors="replace")

    def type(self, line):
        self.ws.send_binary(line.encode() + b"\r")

    def close(self):
        self.ws.close()


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(HAPROXY), "needs root and haproxy")
class Cluster(unittest.TestCase):
    def test_a_browser_stays_on_its_greeter_and_survives_the_other_ones_end(self):
        user = CLUSTER["users"][0]
        jar, mine = browser()
        other = 3 - mine
        term = Terminal(jar)
        try:
            term.sign_in_and_connect(user)

            # The greeter saw the browser, not haproxy.
            issued = [e for e in trail(mine) if e["event"] == "guest.issued"]
            self.assertEqual({e["client"] for e in issued}, {"127.0.0.1"})
            self.assertIn("signin.succeeded", [e["event"] for e in trail(mine)])
            with open(os.path.join(CLUSTER["work"], "g%d" % mine, "log", "log")) as f:
                log = f.read()
            self.assertIn("[127.0.0.1:", log)
            self.assertNotIn("[%s.%d.1:" % (NET, mine), log)

            # An upload through haproxy; the target host fetches it from the
            # greeter that holds it, directly, with the command its listing shows.
            upload(jar, "notes.txt", b"through the balancer\n")
            web1 = CLUSTER["hosts"]["hosts"][0]["netns"]
            fetch = tempfile.mkdtemp(prefix="zelno-cluster-fetch-")
            self.addCleanup(shutil.rmtree, fetch, True)
            listing = sh("ip", "netns", "exec", web1, "curl", "-s", "http://%s.%d.2:8081/download/" % (NET, mine)).stdout
            command = re.search(r"^    (curl -OJ \S+)$", listing, re.M)
            self.assertTrue(command, listing)
            self.assertIn("http://%s.%d.2:8081/download/" % (NET, mine), command.group(1))
            got = subprocess.run(["ip", "netns", "exec", web1, *command.group(1).split()], cwd=fetch,
                                 capture_output=True, timeout=LIMIT)
            self.assertEqual(got.returncode, 0, got.stderr)
            with open(os.path.join(fetch, "notes.txt"), "rb") as f:
                self.assertEqual(f.read(), b"through the balancer\n")
            served = [e for e in trail(mine) if e["event"] == "download.served"]
            self.assertEqual([e["client"] for e in served], [CLUSTER["hosts"]["hosts"][0]["addr"]])

            # The other greeter stops: new browsers land on this one at once,
            # and the open SSH session goes on.
            CLUSTER["greeters"][other].send_signal(signal.SIGTERM)
            CLUSTER["greeters"][other].wait(timeout=LIMIT)
            stopped = time.time()
            def lands_on_mine():
                try:
                    return all(browser()[1] == mine for _ in range(4))
                except (KeyError, OSError):
                    return False
            wait_until(lands_on_mine, "new browsers on the greeter left", limit=10)
            self.assertLess(time.time() - stopped, 10)
            term.type("echo still-$((6*7))")
            self.assertIn("still-42", term.wait("still-42"))
        finally:
            term.close()


if __name__ == "__main__":
    unittest.main()
