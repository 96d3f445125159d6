#!/usr/bin/env python3
"""A stand-in update host for tests: serves ROOT over HTTPS on 127.0.0.1.

  update_host.py ROOT CERT KEY PORTFILE [HITLOG]

Writes the chosen port to PORTFILE once listening. GET /redirect?to=URL
answers 302 to URL. Every request path is appended to HITLOG when given.
"""
import http.server, os, ssl, sys, urllib.parse

root, cert, key, portfile = sys.argv[1:5]
hitlog = sys.argv[5] if len(sys.argv) > 5 else None


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def log_message(self, *a):
        pass

    def do_GET(self):
        if hitlog:
            with open(hitlog, "a") as f:
                f.write(self.path + "\n")
        u = urllib.parse.urlparse(self.path)
        if u.path == "/redirect":
            to = urllib.parse.parse_qs(u.query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        super().do_GET()


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
tmp = portfile + ".tmp"
with open(tmp, "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(tmp, portfile)
srv.serve_forever()
