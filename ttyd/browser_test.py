#!/usr/bin/env python3
"""ttyd's page in a real browser, behind a proxy that serves it under /tty/.

usage: browser_test.py TTYD

A small proxy forwards /tty/... to ttyd with "/tty" removed from the path
(WebSocket upgrades included) and serves an embedding page at / whose frame
opens /tty/?arg=...&arg=... and counts key releases inside the frame's
document. Headless Chromium, driven over its DevTools pipe, opens that page
and types into the terminal. Checks: the page's relative addresses work
under the prefix, the arg parameters reach the command in order, typed text
(with wide characters) reaches the command and its output is drawn, key
releases are seen by the embedding page, and the command may set the
clipboard but reads nothing from it. The browser has no WebGL (see
tests/support/devtools.py), so the page draws with its fallback renderer.

Exit status 77 (skipped) when Chromium is not installed.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
from devtools import DevTools  # noqa: E402

LIMIT = 60  # seconds; generous for a loaded machine

EMBEDDING_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>embedding</title></head>
<body style="margin:0">
<iframe id="tty" style="width:900px;height:500px;border:0"
        src="/tty/?arg=first%20arg&arg=%E4%B8%AD%E6%96%87"></iframe>
<script>
window.keyups = 0;
document.getElementById("tty").addEventListener("load", function () {
  this.contentDocument.addEventListener("keyup", function () { window.keyups++; });
});
</script>
</body></html>
""".encode()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve_client(conn, ttyd_port):
    head, rest = read_head(conn)
    if head is None:
        conn.close()
        return
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ")
    if not target.startswith("/tty/"):
        body = EMBEDDING_PAGE if target == "/" else b"not found\n"
        status = "200 OK" if target == "/" else "404 Not Found"
        conn.sendall(("HTTP/1.1 %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n" % (status, len(body))).encode() + body)
        conn.close()
        return
    fields = [l for l in lines[1:] if not l.lower().startswith("host:")]
    upgrade = any(l.lower().startswith("upgrade:") for l in fields)
    if not upgrade:
        # One request per connection, so that each one is rewritten.
        fields = [l for l in fields if not l.lower().startswith("connection:")] + ["Connection: close"]
    request = "\r\n".join(["%s %s %s" % (method, target[len("/tty"):], version),
                           "Host: 127.0.0.1:%d" % ttyd_port] + fields) + "\r\n\r\n"
    backend = socket.create_connection(("127.0.0.1", ttyd_port))
    backend.sendall(request.encode("latin-1") + rest)
    threading.Thread(target=pipe, args=(conn, backend), daemon=True).start()
    pipe(backend, conn)


def start_proxy(ttyd_port):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_client, args=(conn, ttyd_port), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: browser_test.py TTYD")
    if not shutil.which("chromium"):
        print("chromium is not installed: skipped")
        return 77

    # After the typed line: the command sets the clipboard (OSC 52), then
    # asks for it and prints the answer, which must be empty.
    script = ('printf "args:"; printf "<%s>" "$@"; echo; read line; echo "got:$line."; '
              'printf "\\033]52;c;%s\\a" "$(printf from-remote | base64)"; '
              'stty -icanon -echo min 0 time 100; printf "\\033]52;c;?\\a"; '
              'printf "answer:%s.\\n" "$(dd bs=64 count=1 2>/dev/null | cat -v)"; sleep 60')
    ttyd = subprocess.Popen([sys.argv[1], "-i", "lo", "-p", "0", "-W", "-a", "-w", "/nonexistent", "-m", "4",
                             "/bin/sh", "-c", script, "sh"],
                            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    profile = tempfile.mkdtemp(prefix="ttyd-browser-test-")
    browser = None
    try:
        line = ttyd.stderr.readline().decode()
        m = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        assert m, "no listening line from ttyd: %r" % line
        proxy_port = start_proxy(int(m.group(1)))

        browser = DevTools(profile)
        browser.call("Browser.grantPermissions", origin="http://127.0.0.1:%d" % proxy_port,
                     permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
        target = browser.call("Target.createTarget", url="about:blank")["targetId"]
        session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.call("Page.navigate", session, url="http://127.0.0.1:%d/" % proxy_port)

        rows = ('(() => { const d = document.getElementById("tty").contentDocument;'
                ' const r = d && d.querySelector(".xterm-rows"); return r ? r.innerText : ""; })()')
        text = browser.wait_for(session, rows + '.includes("args:<first arg><中文>") && ' + rows,
                                "the command's arguments in the terminal")

        # Click into the terminal, then type; the keys go to the frame.
        for kind in ("mousePressed", "mouseReleased"):
            browser.call("Input.dispatchMouseEvent", session, type=kind, x=200, y=200, button="left",
                         clickCount=1)
        for ch in "hi ":
            browser.call("Input.dispatchKeyEvent", session, type="keyDown", key=ch, text=ch)
            browser.call("Input.dispatchKeyEvent", session, type="keyUp", key=ch)
        browser.call("Input.insertText", session, text="宽字符")
        browser.call("Input.dispatchKeyEvent", session, type="keyDown", key="Enter", code="Enter",
                     windowsVirtualKeyCode=13, text="\r")
        browser.call("Input.dispatchKeyEvent", session, type="keyUp", key="Enter", code="Enter",
                     windowsVirtualKeyCode=13)
        text = browser.wait_for(session, rows + '.includes("got:hi 宽字符.") && ' + rows,
                                "the typed line echoed by the command")
        keyups = browser.evaluate(session, "window.keyups")
        assert keyups >= 4, "the embedding page saw %r key releases" % keyups

        # The remote side wrote the clipboard, and its query got nothing.
        text = browser.wait_for(session, rows + '.includes("answer:") && ' + rows, "the clipboard query's answer")
        answer = re.search(r"answer:(.*)\.", text).group(1)
        assert answer == "^[]52;c;^G", "the query for the clipboard was answered with %r" % answer
        clipboard = browser.call("Runtime.evaluate", session, awaitPromise=True, returnByValue=True,
                                 expression='document.getElementById("tty").contentWindow.navigator'
                                            '.clipboard.readText()')
        assert clipboard.get("result", {}).get("value") == "from-remote", "the clipboard holds %r" % clipboard
        # Without WebGL (as here) the terminal draws with its DOM renderer.
        canvases = browser.evaluate(session, 'document.getElementById("tty").contentDocument'
                                             '.querySelectorAll(".xterm-screen canvas").length')
        assert canvases == 0, "%d canvases without WebGL" % canvases
        print("ok: terminal shows\n" + text.strip())
        return 0
    finally:
        if browser:
            browser.close()
        ttyd.send_signal(signal.SIGTERM)
        ttyd.wait(timeout=LIMIT)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
