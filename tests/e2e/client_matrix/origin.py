#!/usr/bin/python3
"""Origin servers for the client matrix: several HTTP(S) listeners that
record exactly what reached them, one JSON line per request, before they
answer.

  origin.py RECORDS READY DOCROOT LISTENER...
  LISTENER = http:HOST:PORT | https:HOST:PORT:CERT:KEY

Every record holds the listener's own address ("origin"), the peer's
address, the method, the request target as sent, every header in order and
the body's length and SHA-256. Answers, by path:
  /TAG/static/REST      the file DOCROOT/REST (the git repository, large files)
  /TAG/redirect?to=URL  302 to URL
  /TAG/page             the browser page (scripts from the other hosts)
  /TAG/NAME.js          a script that pushes this request's echo line
  anything else         the echo line:
                        "origin=HOST:PORT METHOD TARGET sha=BODY_SHA256\n"
A target that is not a path (an absolute URI, as a proxy receives it) is
recorded and answered 400: an origin must never see one.
"""
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import urllib.parse

RECORDS, READY, DOCROOT = sys.argv[1], sys.argv[2], sys.argv[3]
record_lock = threading.Lock()
record_file = open(RECORDS, "a", buffering=1)


def record(entry):
    with record_lock:
        record_file.write(json.dumps(entry) + "\n")
        record_file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    origin = ""  # "HOST:PORT", set per listener
    page_hosts = []  # the other hosts' base URLs for the browser page

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        h = hashlib.sha256()
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        return (n - left, h.hexdigest())

    def answer(self, status, body, ctype="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve_file(self, rel):
        path = os.path.normpath(os.path.join(DOCROOT, rel))
        if not path.startswith(DOCROOT + os.sep) or not os.path.isfile(path):
            return self.answer(404, b"not found\n")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            self.wfile.flush()
            if isinstance(self.connection, ssl.SSLSocket):
                while chunk := f.read(1 << 20):
                    self.wfile.write(chunk)
            else:
                self.connection.sendfile(f)

    def handle_any(self):
        got = self.read_body()
        if isinstance(got, bytes):
            body_len, body_sha = len(got), hashlib.sha256(got).hexdigest()
        else:
            body_len, body_sha = got
        peer = self.client_address[0]
        record({"origin": self.origin, "peer": peer, "method": self.command,
                "target": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                "bodyLen": body_len, "bodySha": body_sha})
        if not self.path.startswith("/"):
            self.close_connection = True
            return self.answer(400, b"absolute-form target reached an origin\n")
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/", 3)  # "", TAG, NAME, REST
        line = f"origin={self.origin} {self.command} {self.path} sha={body_sha}\n"
        name = parts[2] if len(parts) > 2 else ""
        if name == "static" and len(parts) > 3:
            return self.serve_file(parts[3])
        if name == "redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.answer(302, line.encode(), extra=[("Location", to)])
        if name == "page":
            tag = parts[1]
            b, c = self.page_hosts
            a = f"http://{self.origin.split(':')[0]}"
            page = f"""<!doctype html><html><head><title>matrix</title>
<script src="{b}/{tag}/b.js"></script>
<script src="{c}/{tag}/c.js"></script>
</head><body><script>
(async () => {{
  // One after another, alternating hosts: each may take the connection the
  // one before used.
  const steps = [['{a}/{tag}/f1', 'GET'], ['{b}/{tag}/f2', 'GET'], ['{b}/{tag}/api', 'POST'],
                 ['{a}/{tag}/f3', 'GET'], ['{c}/{tag}/api2', 'GET'], ['{b}/{tag}/f4', 'GET']];
  for (const [url, method] of steps) {{
    const r = await fetch(url, method === 'POST' ? {{ method, body: 'x'.repeat(20000) }} : {{}});
    window.results.push('fetch ' + (await r.text()));
  }}
  window.done = true;
}})().catch((e) => {{ window.results.push('error ' + e); window.done = true; }});
</script></body></html>"""
            return self.answer(200, page.encode(), "text/html")
        if name.endswith(".js"):
            js = f"(window.results = window.results || []).push({json.dumps(name + ' ' + line)});\n"
            return self.answer(200, js.encode(), "application/javascript")
        return self.answer(200, line.encode())

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    specs = sys.argv[4:]
    servers = []
    urls = []
    for spec in specs:
        f = spec.split(":")
        urls.append(f"{f[0]}://{f[1]}:{f[2]}")
    for spec in specs:
        f = spec.split(":")
        scheme, host, port = f[0], f[1], int(f[2])
        handler = type("H", (Handler,), {"origin": f"{host}:{port}",
                                         "page_hosts": [u for u in urls if u != f"{scheme}://{host}:{port}"][:2]})
        srv = Server((host, port), handler)
        if scheme == "https":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(f[3], f[4])
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        servers.append(srv)
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    with open(READY, "w") as f:
        f.write("ready\n")
    threading.Event().wait()


main()
