#!/usr/bin/env bash
# Panel load figures with wrk over TLS keep-alive: /api/health and /api/ports
# (1,000 ports, logged in) at 50 connections, then /api/health while 10
# clients keep posting wrong passwords to /api/login.
# Usage: bench/server/run.sh [seconds-per-run]   (needs wrk; builds bench_server)
set -euo pipefail
cd "$(dirname "$0")/../.."
secs="${1:-10}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
bash scripts/build bench_server >/dev/null
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tmp/key.pem" \
  -out "$tmp/cert.pem" -days 1 -subj /CN=localhost >/dev/null 2>&1

start_target() {  # args for bench_server; sets pid, port, cookie
  build/bin/bench_server --cert "$tmp/cert.pem" --key "$tmp/key.pem" "$@" >"$tmp/out" &
  pid=$!
  for _ in $(seq 100); do grep -q COOKIE "$tmp/out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/^PORT/{print $2}' "$tmp/out")
  cookie=$(awk '/^COOKIE/{print $2}' "$tmp/out")
}

summary() {  # label, wrk output file
  local rps p99
  rps=$(awk '/Requests\/sec/{print $2}' "$2")
  p99=$(awk '$1=="99%"{print $2}' "$2")
  printf '%-44s %10s req/s   p99 %s\n' "$1" "$rps" "$p99"
}

start_target --seconds $((2 * secs + 4))
wrk -t2 -c50 -d"${secs}s" --latency "https://127.0.0.1:$port/api/health" >"$tmp/health"
wrk -t2 -c50 -d"${secs}s" --latency -H "Cookie: ql_session=$cookie" \
  "https://127.0.0.1:$port/api/ports" >"$tmp/ports"
summary "GET /api/health (50 conns)" "$tmp/health"
summary "GET /api/ports, 1000 ports (50 conns)" "$tmp/ports"
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true

start_target --seconds $((2 * secs + 4)) --attack 10 --attack-delay $((secs + 2))
wrk -t1 -c10 -d"${secs}s" --latency "https://127.0.0.1:$port/api/health" >"$tmp/calm"
summary "GET /api/health, no attack (10 conns)" "$tmp/calm"
sleep 3
wrk -t1 -c10 -d"${secs}s" --latency "https://127.0.0.1:$port/api/health" >"$tmp/attack"
wait $pid || true
summary "GET /api/health under login attack (10 conns)" "$tmp/attack"
grep ATTACK "$tmp/out" || true
