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
  fit.fit();
  term.focus();

  // "ws" beside this page, with this page's query (the `arg` parameters).
  const url = new URL("ws" + location.search, location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(url.href);
  socket.binaryType = "arraybuffer";
  const encoder = new TextEncoder();

  function sendControl(message) {
    if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }
  function sendBytes(bytes) {
    if (socket.readyState === WebSocket.OPEN) socket.send(bytes);
  }
  function sendSize() {
    sendControl({ type: "resize", cols: term.cols, rows: term.rows });
  }

  let rendered = 0; // bytes drawn but not yet acknowledged
  let queued = 0; // writes handed to the terminal and not yet drawn

  socket.onopen = sendSize;
  socket.onmessage = (event) => {
    if (typeof event.data === "string") return;
    const bytes = new Uint8Array(event.data);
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
  socket.onclose = (event) => {
    term.options.disableStdin = true;
    // A normal close follows the command's own last words.
    if (event.code !== 1000) term.write("\r\n[" + (event.reason || "connection closed") + "]\r\n");
  };

  term.onData((data) => sendBytes(encoder.encode(data)));
  // Mouse reports in the legacy encoding: one byte per character.
  term.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(sendSize);
  window.addEventListener("resize", () => fit.fit());
})();
