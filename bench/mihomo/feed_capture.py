#!/usr/bin/env python3
"""Prints the next N text messages of a core controller feed, one a line.

Usage: feed_capture.py HOST:PORT PATH SECRET N
A WebSocket client just large enough for the core's feeds: unmasked server
frames, fragmented messages, pings answered by nothing (the core sends none).
"""
import base64
import os
import socket
import struct
import sys


def read_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError("feed closed")
        buf += chunk
    return buf


def main():
    addr, path, secret, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    host, port = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {path} HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
           f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {secret}\r\n\r\n")
    s.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exact(s, 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        sys.exit("handshake refused: " + head.split(b"\r\n", 1)[0].decode())
    got, parts = 0, []
    while got < count:
        b0, b1 = read_exact(s, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", read_exact(s, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", read_exact(s, 8))[0]
        payload = read_exact(s, n)
        op = b0 & 0x0F
        if op == 8:
            break
        if op in (0, 1):
            parts.append(payload)
            if b0 & 0x80:
                sys.stdout.write(b"".join(parts).decode() + "\n")
                sys.stdout.flush()
                parts, got = [], got + 1


if __name__ == "__main__":
    main()
