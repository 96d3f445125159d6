#!/usr/bin/env python3
"""Load helpers for bench/scale/run.sh, one keep-alive HTTPS connection each.

create PANEL JAR FIRST COUNT BATCH UPSTREAMS   POST one userpass port at a time
    (user uN, password pN for port N), upstreams and the three seeded
    profiles taken in turn; prints one line per batch and the total.
get PANEL JAR PATH REPS                      times REPS GETs: bytes, min/median ms
hold STATE_DIR ECHO PORTS...                 opens SOCKS5 relays (userpass) through
    PORTS to ECHO, writes ready, then for each file check.K that appears
    echoes 4 KiB on every relay and writes result.K "alive=A dead=D"; ends on stop.
relays STATE_DIR ECHOS FIRST PORTS N         opens N SOCKS5 relays (userpass) spread
    over ports FIRST..FIRST+PORTS-1 and the comma-separated echo ports ECHOS, 256 handshakes at a time, each
    checked with one echo; writes ready ("opened=O failed=F secs=S first_error=E"),
    then for each file probe.K times 20 new relays opened one after another
    (result.K "median_ms=M max_ms=X failed=F"); closes everything on stop.
"""
import asyncio, http.client, json, os, resource, socket, ssl, statistics, struct, sys, time


def conn(panel):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return http.client.HTTPSConnection("127.0.0.1", int(panel), context=ctx, timeout=120)


def cookie(jar):
    # The curl cookie jar: the session cookie's name and value are the last two fields.
    for line in open(jar):
        f = line.rstrip("\n").split("\t")
        if len(f) >= 7 and f[5] == "ql_session":
            return "ql_session=" + f[6]
    sys.exit("no session cookie in " + jar)


def create(panel, jar, first, count, batch, ups):
    c, ck = conn(panel), cookie(jar)
    ups = ups.split(",")
    profiles = ["prof-1", "prof-2", "prof-3"]
    t0 = time.monotonic()
    tb = t0
    for i in range(count):
        n = first + i
        body = json.dumps({"portNumber": n, "upstreamId": ups[i % len(ups)],
                           "profileId": profiles[i % 3], "authMode": "userpass",
                           "username": "u%d" % n, "password": "p%d" % n, "enabled": True})
        c.request("POST", "/api/ports", body, {"Content-Type": "application/json", "Cookie": ck})
        r = c.getresponse()
        data = r.read()
        if r.status != 200:
            sys.exit("port %d: %d %s" % (n, r.status, data[:200]))
        if (i + 1) % batch == 0 or i + 1 == count:
            now = time.monotonic()
            print("batch up_to=%d secs=%.2f" % (i + 1, now - tb), flush=True)
            tb = now
    print("total secs=%.2f" % (time.monotonic() - t0))


def get(panel, jar, path, reps):
    c, ck = conn(panel), cookie(jar)
    times, size = [], 0
    for _ in range(int(reps)):
        t = time.monotonic()
        c.request("GET", path, headers={"Cookie": ck})
        r = c.getresponse()
        size = len(r.read())
        times.append((time.monotonic() - t) * 1000)
        if r.status != 200:
            sys.exit("GET %s: %d" % (path, r.status))
    print("bytes=%d min_ms=%.1f median_ms=%.1f" % (size, min(times), statistics.median(times)))


def socks(port, echo):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"\x05\x01\x02")
    assert s.recv(2) == b"\x05\x02"
    u, p = b"u%d" % port, b"p%d" % port
    s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
    assert s.recv(2) == b"\x01\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo))
    rep = b""
    while len(rep) < 10:
        d = s.recv(10 - len(rep))
        if not d:
            raise OSError("closed during connect")
        rep += d
    if rep[1] != 0:
        raise OSError("refused %d" % rep[1])
    return s


def alive(s, k):
    msg = (b"%08d" % k) * 512
    try:
        s.sendall(msg)
        got = b""
        while len(got) < len(msg):
            d = s.recv(len(msg) - len(got))
            if not d:
                return False
            got += d
        return got == msg
    except OSError:
        return False


def hold(state, echo, ports):
    relays = []
    for p in ports:
        for attempt in range(100):
            try:
                relays.append(socks(int(p), int(echo)))
                break
            except (OSError, AssertionError):
                time.sleep(0.2)
        else:
            sys.exit("cannot open a relay through port %s" % p)
    open(os.path.join(state, "ready"), "w").write(str(len(relays)))
    k = 1
    while not os.path.exists(os.path.join(state, "stop")):
        f = os.path.join(state, "check.%d" % k)
        if os.path.exists(f):
            ok = sum(alive(s, k) for s in relays)
            open(os.path.join(state, "result.%d" % k), "w").write(
                "alive=%d dead=%d" % (ok, len(relays) - ok))
            k += 1
        time.sleep(0.05)


async def arelay(port, echo):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    try:
        u, p = b"u%d" % port, b"p%d" % port
        w.write(b"\x05\x01\x02")
        if await r.readexactly(2) != b"\x05\x02":
            raise OSError("no userpass method")
        w.write(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        if await r.readexactly(2) != b"\x01\x00":
            raise OSError("credentials refused")
        w.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo))
        rep = await r.readexactly(10)
        if rep[1] != 0:
            raise OSError("refused %d" % rep[1])
        w.write(b"ping")
        if await r.readexactly(4) != b"ping":
            raise OSError("no echo")
        return r, w
    except BaseException:
        w.close()
        raise


async def arelays(state, echos, first, ports, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held, failed, first_error = [], 0, ""
    sem = asyncio.Semaphore(256)

    async def one(i):
        nonlocal failed, first_error
        async with sem:
            try:
                held.append(await asyncio.wait_for(
                    arelay(first + i % ports, echos[i // ports % len(echos)]), 30))
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as e:
                failed += 1
                if not first_error:
                    first_error = (type(e).__name__ + ":" + str(e)).replace(" ", "_")[:80]

    t0 = time.monotonic()
    for lo in range(0, n, 5000):  # bounded batches keep the task list small
        await asyncio.gather(*(one(i) for i in range(lo, min(n, lo + 5000))))
    open(os.path.join(state, "ready"), "w").write("opened=%d failed=%d secs=%.1f first_error=%s" % (
        len(held), failed, time.monotonic() - t0, first_error or "-"))
    k = 1
    while not os.path.exists(os.path.join(state, "stop")):
        f = os.path.join(state, "probe.%d" % k)
        if os.path.exists(f):
            times, bad = [], 0
            for j in range(20):
                t = time.monotonic()
                try:
                    _, w = await asyncio.wait_for(arelay(first + (k * 20 + j) % ports, echos[0]), 30)
                    times.append((time.monotonic() - t) * 1000)
                    w.close()
                except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
                    bad += 1
            open(os.path.join(state, "result.%d" % k), "w").write("median_ms=%.1f max_ms=%.1f failed=%d" % (
                statistics.median(times) if times else -1, max(times) if times else -1, bad))
            k += 1
        await asyncio.sleep(0.05)
    for _, w in held:
        w.close()


if __name__ == "__main__":
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "create":
        create(a[0], a[1], int(a[2]), int(a[3]), int(a[4]), a[5])
    elif cmd == "get":
        get(*a)
    elif cmd == "hold":
        hold(a[0], a[1], a[2:])
    elif cmd == "relays":
        asyncio.run(arelays(a[0], [int(e) for e in a[1].split(",")], int(a[2]), int(a[3]), int(a[4])))
    else:
        sys.exit("unknown command " + cmd)
