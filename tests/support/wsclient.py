"""A small blocking WebSocket client (RFC 6455) for tests that talk to a
terminal as a browser would: the handshake, masked frames out, frames in.

    ws = WebSocket("127.0.0.1", 8080, "/tty/ws?arg=a&arg=b")
    ws.send_text('{"type":"resize","cols":80,"rows":24}')
    ws.send_binary(b"ls\\r")
    data = ws.read_until(b"$ ")
    ws.close()
"""
import base64
import os
import ssl
import socket
import struct
import time

LIMIT = 30  # seconds for each wait; generous for a loaded machine


class Closed(Exception):
    pass


class WebSocket:
    def __init__(self, host, port, path, headers=None, timeout=LIMIT, tls=None, preamble=b""):
        """tls: an ssl.SSLContext to speak wss:// with (the host names the
        server); preamble: bytes sent first (a load balancer's PROXY header)."""
        self.sock = socket.create_connection((host, port), timeout=timeout)
        if preamble:
            self.sock.sendall(preamble)
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname=host)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.sock.recv(4096)
            if not more:
                raise Closed("connection closed during the handshake: %r" % head)
            head += more
        head, self.pending = head.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ", 2)[1])
        if self.status != 101:
            raise Closed("handshake answered %d: %r" % (self.status, head))
        self.received = b""  # every binary payload so far, in order

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 1 << 16:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack("!Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def send_text(self, text):
        self._send(0x1, text.encode())

    def send_binary(self, data):
        self._send(0x2, data)

    def _take(self, n):
        while len(self.pending) < n:
            more = self.sock.recv(65536)
            if not more:
                raise Closed("connection closed")
            self.pending += more
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_frame(self):
        """(opcode, payload) of the next frame; pings are answered."""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            payload = self._take(n)
            opcode = b0 & 0x0F
            if opcode == 0x9:
                self._send(0xA, payload)
                continue
            if opcode == 0x8:
                raise Closed("closed by the server: %r" % payload)
            # Fragments after the first one (0x0) belong to binary messages:
            # a server sends its text messages whole.
            if opcode in (0x0, 0x2):
                self.received += payload
            return opcode, payload

    def read_until(self, marker, timeout=LIMIT):
        """Reads until `marker` (bytes) shows in the binary output received
        since the last call that found its marker; returns that output."""
        start = getattr(self, "_mark", 0)
        deadline = time.time() + timeout
        while marker not in self.received[start:]:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("no %r in %r" % (marker, self.received[start:][-2000:]))
            self.sock.settimeout(left)
            try:
                self.read_frame()
            except socket.timeout:
                continue
        end = self.received.index(marker, start) + len(marker)
        self._mark = end
        return self.received[start:end]

    def pump(self):
        """Takes in the frames already there, answering pings, without
        waiting: keeps a connection alive while its reader is busy elsewhere."""
        self.sock.setblocking(False)
        try:
            while True:
                self.read_frame()
        except (BlockingIOError, ssl.SSLWantReadError):
            pass
        finally:
            self.sock.setblocking(True)

    def close(self):
        try:
            self._send(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.sock.close()
