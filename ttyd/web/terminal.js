// The browser side of ttyd's terminal: draws the command's output and sends
// what is typed and the terminal's size over one WebSocket (protocol in
// ttyd/session.cpp). Every address is relative to this page, so the page
// works under any path prefix a proxy puts in front of it. Keyboard events
// stay in this document, where an embedding page may listen to them.
(function () {
  "use strict";

  // Rendered bytes are acknowledged in batches of this size, and whenever
  // the terminal has caught up with everything received.
  const ACK_BATCH = 64 * 1024;

  const term = new Terminal({
    cursorBlink: true,
    fontSize: 15,
    fontFamily: '"DejaVu Sans Mono", "Noto Sans Mono CJK SC", "WenQuanYi Zen Hei Mono", Menlo, Consolas, monospace',
    scrollback: 5000,
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById("terminal"));
  useWebgl();
  fit.fit();
  term.focus();

  // Large output draws far faster on the GPU. Without WebGL, or once its
  // context is lost (a GPU reset, too many contexts), the terminal goes on
  // with its own DOM renderer.
  function useWebgl() {
    let webgl;
    try {
      webgl = new WebglAddon.WebglAddon();
      webgl.onContextLoss(() => webgl.dispose());
      term.loadAddon(webgl);
    } catch {
      if (webgl) webgl.dispose();
    }
  }

  // The remote side may set the clipboard (OSC 52), as a program copies in a
  // local terminal; it may never read it: a query is answered with nothing.
  // An empty or malformed value leaves the clipboard alone.
  term.loadAddon(new ClipboardAddon.ClipboardAddon(undefined, {
    readText: () => "",
    writeText: (selection, text) => {
      if (selection === "c" && text && navigator.clipboard) return navigator.clipboard.writeText(text).catch(() => {});
    },
  }));

  // "ws" beside this page, with this page's query (the `arg` parameters).
  const url = new URL("ws" + location.search, location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  const encoder = new TextEncoder();
  const status = document.getElementById("status");

  let socket = null;
  // What ttyd gave for coming back after a drop: {id, secret, grace}. Kept
  // in this page's memory only.
  let attachment = null;
  let received = 0; // output position: bytes of output received so far
  let rendered = 0; // bytes drawn but not yet acknowledged
  let queued = 0; // writes handed to the terminal and not yet drawn
  let leaving = false; // the page is going away: its close is on purpose
  let lost = null; // while reconnecting: {since, attempt, timer}

  function sendControl(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function sendBytes(bytes) {
    if (socket && socket.readyState === WebSocket.OPEN && !lost) socket.send(bytes);
  }
  function sendSize() {
    sendControl({ type: "resize", cols: term.cols, rows: term.rows });
  }
  function showStatus(text) {
    status.textContent = text;
    status.hidden = !text;
  }

  function connect() {
    const ws = new WebSocket(url.href);
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.onopen = () => {
      if (lost) {
        sendControl({ type: "reattach", id: attachment.id, secret: attachment.secret, received });
      } else {
        sendSize();
      }
    };
    ws.onmessage = (event) => {
      if (ws !== socket) return;
      if (typeof event.data === "string") {
        onControl(JSON.parse(event.data));
        return;
      }
      const bytes = new Uint8Array(event.data);
      received += bytes.length;
      queued++;
      term.write(bytes, () => {
        queued--;
        rendered += bytes.length;
        if (rendered >= ACK_BATCH || queued === 0) {
          sendControl({ type: "ack", bytes: rendered });
          rendered = 0;
        }
      });
    };
    ws.onclose = (event) => {
      if (ws === socket) onClose(event);
    };
  }

  function onControl(message) {
    if (message.type !== "attached") return;
    attachment = { id: message.id, secret: message.secret, grace: message.grace };
    received = message.position;
    rendered = 0;
    if (message.missed > 0) term.write("\r\n[" + message.missed + " bytes of output missed]\r\n");
    if (lost) {
      clearTimeout(lost.timer);
      lost = null;
      showStatus("");
      term.options.disableStdin = false;
      sendSize();
    }
  }

  // A connection that broke without a close (1006) is the network: with
  // ttyd's word that the terminal waits, the page comes back, more slowly
  // after each failed try, until the terminal's grace is over.
  function onClose(event) {
    if (event.code === 1006 && attachment && !leaving) {
      if (!lost) lost = { since: Date.now(), attempt: 0, timer: null };
      term.options.disableStdin = true;
      if (Date.now() - lost.since < attachment.grace * 1000) {
        const delay = Math.min(500 * 2 ** lost.attempt, 8000);
        lost.attempt++;
        showStatus("Connection lost. Reconnecting (attempt " + lost.attempt + ")…");
        lost.timer = setTimeout(connect, delay);
        return;
      }
    }
    const reattaching = lost !== null;
    lost = null;
    showStatus("");
    term.options.disableStdin = true;
    // A normal close follows the command's own last words.
    if (reattaching && event.code === 1008) {
      term.write("\r\n[the terminal ended while the connection was down]\r\n");
    } else if (event.code !== 1000) {
      term.write("\r\n[" + (event.reason || "connection closed") + "]\r\n");
    }
  }

  // Back online: try now rather than at the end of the current wait.
  window.addEventListener("online", () => {
    if (lost && lost.timer !== null && socket.readyState === WebSocket.CLOSED) {
      clearTimeout(lost.timer);
      connect();
    }
  });
  window.addEventListener("pagehide", () => {
    leaving = true;
  });
  connect();

  // The clipboard, as terminals do it: a selection is copied as it is made,
  // Ctrl+Shift+C copies it again, a right click pastes, and Ctrl+Shift+V
  // pastes through the browser's own paste. The remote side can never read
  // the clipboard.
  function copySelection() {
    if (!term.hasSelection() || !navigator.clipboard) return;
    navigator.clipboard.writeText(term.getSelection()).catch(() => {});
  }
  term.onSelectionChange(copySelection);
  term.attachCustomKeyEventHandler((ev) => {
    if (ev.type === "keydown" && ev.ctrlKey && ev.shiftKey && ev.code === "KeyC") {
      copySelection();
      return false;
    }
    // Left to the browser, whose paste event the terminal takes.
    if (ev.ctrlKey && ev.shiftKey && ev.code === "KeyV") return false;
    return true;
  });
  document.getElementById("terminal").addEventListener("contextmenu", (ev) => {
    if (!navigator.clipboard || !navigator.clipboard.readText) return;
    ev.preventDefault();
    navigator.clipboard.readText().then((text) => term.paste(text), () => {});
  });

  // On touch screens, a row of the keys a phone's keyboard lacks. Ctrl and
  // Alt hold for the next key.
  const KEYS = [
    ["Esc", "\x1b"], ["Tab", "\t"], ["Ctrl", null], ["Alt", null],
    ["←", "\x1b[D"], ["↑", "\x1b[A"], ["↓", "\x1b[B"], ["→", "\x1b[C"], ["|", "|"], ["~", "~"], ["/", "/"],
  ];
  const held = { Ctrl: false, Alt: false };
  function withModifiers(data) {
    let out = data;
    if (held.Ctrl && out.length === 1) {
      const c = out.toUpperCase().charCodeAt(0);
      if (c >= 64 && c <= 95) out = String.fromCharCode(c - 64);
    }
    if (held.Alt) out = "\x1b" + out;
    return out;
  }
  if (window.matchMedia("(pointer: coarse)").matches) {
    const row = document.createElement("div");
    row.id = "keys";
    for (const [label, data] of KEYS) {
      const key = document.createElement("button");
      key.type = "button";
      key.textContent = label;
      key.addEventListener("click", () => {
        if (data === null) {
          held[label] = !held[label];
          key.classList.toggle("held", held[label]);
        } else {
          sendBytes(encoder.encode(withModifiers(data)));
        }
        term.focus();
      });
      row.appendChild(key);
    }
    document.body.appendChild(row);
    document.body.classList.add("with-keys");
    fit.fit();
  }

  term.onData((data) => {
    const out = withModifiers(data);
    if (held.Ctrl || held.Alt) {
      held.Ctrl = held.Alt = false;
      for (const key of document.querySelectorAll("#keys .held")) key.classList.remove("held");
    }
    sendBytes(encoder.encode(out));
  });
  // Mouse reports in the legacy encoding: one byte per character.
  term.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(sendSize);
  window.addEventListener("resize", () => fit.fit());
})();
