#!/usr/bin/python3
"""python3-requests through a proxy with one Session: each request is
written to stdout as its answer's body; a POST sends BODY_FILE.

  requests_client.py PROXY_URL BODY_FILE METHOD=URL...
"""
import sys
import warnings

import requests

warnings.filterwarnings("ignore")  # unverified HTTPS to the self-signed origin
proxy, body_file = sys.argv[1], sys.argv[2]
with open(body_file, "rb") as f:
    body = f.read()
with requests.Session() as s:
    s.proxies = {"http": proxy, "https": proxy}
    s.verify = False
    s.trust_env = False
    for r in sys.argv[3:]:
        method, url = r.split("=", 1)
        resp = s.request(method, url, data=body if method == "POST" else None, timeout=10)
        sys.stdout.buffer.write(resp.content)
        sys.stdout.flush()
