"""The whole system staged on this machine, for the demo and the end-to-end
test: target hosts (network namespaces running sshd, ../hosts/run), the
development UMS whose one-time passwords become the target accounts'
passwords (../ums), the service user whose SSH client knows the target
hosts' keys, copies of zelno and ttyd that the service user can run, and a
configuration file for the greeter.

The greeter itself is left to the caller, which keeps its output and its
exit status: `greet_argv(info)` is its command line. stop() ends it again
(every process running the copied executables) with everything else.

    info = stage.start(workdir, zelno=..., ttyd=..., port=8080, http_port=8081,
                       net="10.78", prefix="zdemo-")
    info["url"]       # the page, on the host side of the first host's link
    info["config"]    # the greeter's configuration file
    stage.stop(workdir)

Files in workdir: bin/ (the copies), zelno.yml, log/ (the greeter's log,
recordings and uploads), hosts/ and ums/ (their run directories),
stage.json (what start made, so that stop undoes exactly that, also after
a crash) and info.json (what start returns).

Runs as root. Everything happens in the network namespace of the caller:
run start, the greeter and stop inside one namespace to keep them apart
from other instances (the control socket is an abstract name).
"""

import grp
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "ums"))
import fixture  # noqa: E402

HOSTS_RUN = os.path.join(TESTS, "hosts", "run")
OTP_HOOK = os.path.join(TESTS, "ums", "otp-chpasswd")
DEFAULT_USERS = fixture.DEFAULT_USERS
DEFAULT_SERVICE_USER = "zelno"  # the configuration's default user and group
EXECUTABLES = ("zelno", "ttyd")
KILL_TIMEOUT = 5


class StageError(Exception):
    pass


def sh(*argv, check=True):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise StageError("%s: exit status %d: %s" % (" ".join(argv), proc.returncode,
                                                     (proc.stderr or proc.stdout).strip()))
    return proc


def write_atomic(path, text, mode=0o644):
    tmp = path + ".tmp"
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


class State:
    """What start made, written down before it is made."""

    FIELDS = {"user": None, "group": None, "known_hosts": None, "known_addrs": [], "ca_installed": False}

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "stage.json")
        saved = json.loads(fixture.read_text(self.path) or "{}")
        self.values = {k: saved.get(k, v) for k, v in self.FIELDS.items()}

    def __getitem__(self, key):
        return self.values[key]

    def __setitem__(self, key, value):
        self.values[key] = value
        write_atomic(self.path, json.dumps(self.values) + "\n")


def exe_pids(paths):
    """Processes running one of `paths` (also after the file was replaced)."""
    wanted = set(paths) | {p + " (deleted)" for p in paths}
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) in wanted:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def uid_pids(uid):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def end_processes(find):
    """TERM to what find() lists, then KILL to what stays."""
    for sig, wait in ((signal.SIGTERM, True), (signal.SIGKILL, False)):
        for pid in find():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + KILL_TIMEOUT
        while wait and find() and time.monotonic() < deadline:
            time.sleep(0.05)


def forget_known_hosts(known_hosts, addrs):
    if not os.path.exists(known_hosts):
        return
    for addr in addrs:
        sh("ssh-keygen", "-q", "-R", addr, "-f", known_hosts, check=False)
    old = known_hosts + ".old"
    if os.path.exists(old):
        os.unlink(old)


def stop(workdir):
    """Undoes what start made for workdir; fine when nothing runs."""
    workdir = os.path.abspath(workdir)
    if not os.path.isdir(workdir):
        return
    state = State(workdir)
    problems = []
    bins = [os.path.join(workdir, "bin", name) for name in EXECUTABLES]
    end_processes(lambda: exe_pids(bins))

    proc = sh(HOSTS_RUN, "stop", os.path.join(workdir, "hosts"), check=False)
    if proc.returncode != 0:
        problems.append(proc.stderr.strip())

    ums = fixture.DevUms(os.path.join(workdir, "ums"))
    ums.stop()
    if state["ca_installed"]:
        fixture.testca.uninstall(ums.ca_name)
        state["ca_installed"] = False

    user = state["user"]
    if user:
        try:
            uid = pwd.getpwnam(user).pw_uid
        except KeyError:
            uid = None
        if uid is not None:
            # Whatever still runs as the user this start made (ssh clients of
            # escorts, say) ends with it.
            end_processes(lambda: uid_pids(uid))
            proc = sh("userdel", "-r", "--", user, check=False)
            # 12: the home directory could not be removed (already gone).
            if proc.returncode not in (0, 12):
                problems.append("userdel %s: %s" % (user, proc.stderr.strip()))
        state["user"] = None
    elif state["known_hosts"]:
        forget_known_hosts(state["known_hosts"], state["known_addrs"])
    if state["group"]:
        proc = sh("groupdel", "--", state["group"], check=False)
        # 6: no such group (already gone).
        if proc.returncode not in (0, 6):
            problems.append("groupdel %s: %s" % (state["group"], proc.stderr.strip()))
        state["group"] = None
    state["known_hosts"] = None
    state["known_addrs"] = []

    info = os.path.join(workdir, "info.json")
    if os.path.exists(info):
        os.unlink(info)
    if problems:
        raise StageError("; ".join(problems))


def logins(users_file):
    with open(users_file) as f:
        return [u["login"] for u in json.load(f)["users"]]


def prepare_service_user(state, user, hosts_info):
    """The service user as the greeter makes it, made here first so that its
    SSH client knows the target hosts' keys. A user and group made here go
    again at stop, except the configuration's default, which other instances
    on this machine (an installed greeter, say) may share."""
    own = user != DEFAULT_SERVICE_USER
    try:
        grp.getgrnam(user)
    except KeyError:
        if own:
            state["group"] = user
        sh("groupadd", "-f", user)
    try:
        pwd.getpwnam(user)
    except KeyError:
        if own:
            state["user"] = user
        sh("useradd", "-r", "-m", "-g", user, "-s", "/usr/sbin/nologin", "-K", "UMASK=077", user)
    entry = pwd.getpwnam(user)
    ssh_dir = os.path.join(entry.pw_dir, ".ssh")
    os.makedirs(ssh_dir, mode=0o700, exist_ok=True)
    os.chown(ssh_dir, entry.pw_uid, entry.pw_gid)
    known = os.path.join(ssh_dir, "known_hosts")
    addrs = [h["addr"] for h in hosts_info["hosts"]]
    state["known_hosts"] = known
    state["known_addrs"] = addrs
    forget_known_hosts(known, addrs)
    with open(hosts_info["known_hosts"]) as f:
        keys = f.read()
    with open(known, "a") as f:
        f.write(keys)
    os.chown(known, entry.pw_uid, entry.pw_gid)
    os.chmod(known, 0o600)


def config_text(workdir, ums_url, bind, port, http_port, user, hosts):
    lines = [
        "# Written by tests/stage for this staged system.",
        "ums: %s" % ums_url,
        "bind: %s" % bind,
        "port: %d" % port,
        "http_port: %d" % http_port,
        "user: %s" % user,
        "group: %s" % user,
        "logging:",
        "  path: %s" % os.path.join(workdir, "log"),
        "upload:",
        "  store: %s" % os.path.join(workdir, "log", "upload"),
        "ttyd:",
        "  exe_path: %s" % os.path.join(workdir, "bin", "ttyd"),
        "hosts:",
    ]
    for h in hosts:
        lines.append("  - {name: %s, addr: %s, desc: 演示主机 %s}" % (h["name"], h["addr"], h["addr"]))
    return "\n".join(lines) + "\n"


def start(workdir, zelno, ttyd, port, http_port, net, prefix, count=2, users=DEFAULT_USERS,
          user=DEFAULT_SERVICE_USER):
    """Stages everything but the greeter; returns what info.json holds."""
    if os.geteuid() != 0:
        raise StageError("start needs root")
    if port == http_port:
        raise StageError("the download port must differ from the web port")
    workdir = os.path.abspath(workdir)
    stop(workdir)  # what an earlier start left behind goes first
    # The escorts run as the service user: the copies and the configuration
    # must be reachable whatever the permissions of the build tree are.
    os.makedirs(os.path.join(workdir, "bin"), exist_ok=True)
    for d in (workdir, os.path.join(workdir, "bin")):
        os.chmod(d, 0o755)
    for name, src in zip(EXECUTABLES, (zelno, ttyd)):
        dst = os.path.join(workdir, "bin", name)
        shutil.copyfile(src, dst + ".tmp")
        os.chmod(dst + ".tmp", 0o755)
        os.replace(dst + ".tmp", dst)

    state = State(workdir)
    try:
        argv = [HOSTS_RUN, "start", os.path.join(workdir, "hosts"), "--count", str(count),
                "--prefix", prefix, "--net", net]
        for login in logins(users):
            argv += ["--account", login]
        hosts_info = json.loads(sh(*argv).stdout)

        ums = fixture.DevUms(os.path.join(workdir, "ums"), users=users, otp_hook=OTP_HOOK)
        ca_was_installed = fixture.testca.is_installed(ums.ca_dir, ums.ca_name)
        state["ca_installed"] = not ca_was_installed
        ums_url = ums.start(detach=True)

        prepare_service_user(state, user, hosts_info)

        hosts = hosts_info["hosts"]
        bind = hosts[0]["host_addr"]
        config = os.path.join(workdir, "zelno.yml")
        write_atomic(config, config_text(workdir, ums_url, bind, port, http_port, user, hosts))
        info = {
            "config": config,
            "url": "http://%s:%d/" % (bind, port),
            "bind": bind,
            "port": port,
            "http_port": http_port,
            "zelno": os.path.join(workdir, "bin", "zelno"),
            "log": os.path.join(workdir, "log"),
            "store": os.path.join(workdir, "log", "upload"),
            "ums": ums_url,
            "user": user,
            "hosts": [{k: h[k] for k in ("name", "addr", "netns")} for h in hosts],
            "accounts": hosts_info["accounts"],
        }
        write_atomic(os.path.join(workdir, "info.json"), json.dumps(info, indent=2, ensure_ascii=False) + "\n")
        return info
    except BaseException:
        stop(workdir)
        raise


def greet_argv(info):
    return [info["zelno"], "-c", info["config"], "greet"]
