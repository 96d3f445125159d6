#!/usr/bin/env bash
# The whole service at many ports: the real quenlar with the stand-in core,
# 20 microsocks upstreams and an echo target, all inside a network namespace
# of its own (loopback only, no port clashes with anything else). Creates
# PORTS enabled ports (own user and password each, spread over the upstreams
# and the three seeded profiles) through the API, then measures the
# configuration push, a one-port change with relays held open through other
# ports, GET /api/ports (whole, a page, a search), the edge's listeners, backup, start-up and shutdown,
# and prints the figures beside the targets. Every load is bounded.
# Usage: bench/scale/run.sh        PORTS=N (default 10000), HELD=N relays
#   held across the changes (default 40), BATCH=N ports per printed creation
#   batch (default 1000), PERF=1 profiles the service during the one-port
#   change and prints its busiest symbols, BIN=dir runs the binaries in dir,
#   RELAYS=N idle relays held open at once over every port (default 100000;
#   0 skips), with the open-file limit raised for this namespace's processes.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${QL_SCALE_NS:-}" ]; then
  if [ -n "${BIN:-}" ]; then B=$(cd "$BIN" && pwd); else
    QUENLAR_SKIP_WEB=${QUENLAR_SKIP_WEB:-1} bash scripts/build quenlar minicore >/dev/null
    B=$PWD/build/bin
  fi
  exec unshare -n env QL_SCALE_NS=1 B="$B" bash "$0" "$@"
fi
[ -n "${TRACE:-}" ] && set -x
ip link set lo up
PORTS=${PORTS:-10000}; HELD=${HELD:-40}; BATCH=${BATCH:-1000}; RELAYS=${RELAYS:-100000}
# Room for the relays: every process started below inherits this limit, and
# the loopback connections to one address and port may use every free port.
# A container may forbid raising the hard limit: the soft one then goes up to
# it, and the relays stop where the descriptors run out (the table says so).
if [ "$RELAYS" -gt 0 ]; then
  ulimit -Hn 1048576 2>/dev/null || true
  ulimit -n "$(ulimit -Hn)"
  sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
fi
FIRST=10000  # ports FIRST .. FIRST+PORTS-1, below the ephemeral range
dir=$(mktemp -d /tmp/quenlar-scale-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
here=$(dirname "$0")
cli() { python3 "$here/client.py" "$@"; }
now() { date +%s.%N; }
ms_since() { echo "($(now) - $1) * 1000" | bc | cut -d. -f1; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
fds() { ls "/proc/$1/fd" | wc -l; }
listeners() { ss -Hltn "sport >= :$FIRST and sport <= :$((FIRST + PORTS))" | wc -l; }
panel=8443; mport=9464  # the core's controller has 9090
api() {  # method path [body]
  curl -sk --max-time 120 -b "$dir/jar" -c "$dir/jar" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://127.0.0.1:$panel$2"
}
login() { api POST /api/login "{\"username\":\"admin\",\"password\":\"$(cat "$dir/data/initial-admin-password.txt")\"}" >/dev/null; }
metric() { curl -s --max-time 10 "http://127.0.0.1:$mport/metrics" -H "Authorization: Bearer $token" |
  awk -v k="$1" '$1==k{print $2}'; }
reloads() { metric 'quenlar_core_reloads_total{result="ok"}'; }
start_quenlar() {
  "$B/quenlar" -data "$dir/data" -panel "127.0.0.1:$panel" -proxy-host 127.0.0.1 -edge-loopback-exempt \
    -metrics "127.0.0.1:$mport" -mihomo "$B/minicore" >>"$dir/quenlar.log" 2>&1 &
  QPID=$!; pids+=("$QPID")
}
core_pid() { pgrep -P "$QPID" minicore | head -1; }
wait_panel() { for _ in $(seq 1 3000); do curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$panel/api/health" && return; sleep 0.02; done; }
# True once a SOCKS5 client gets through port $1 (user u$1) to the echo target.
through() { curl -s --max-time 2 -o /dev/null -x "socks5h://u$1:p$1@127.0.0.1:$1" "http://127.0.0.1:$http/" 2>/dev/null; }
wait_through() { for _ in $(seq 1 "${2:-3000}"); do through "$1" && return 0; sleep 0.02; done; return 1; }
# Quiet: no reload started or running for 2 s (the counter stands still).
wait_quiet() {
  local a b; a=$(reloads)
  for _ in $(seq 1 600); do sleep 2; b=$(reloads); [ "$a" = "$b" ] && return; a=$b; done
}

python3 - "$dir/echo.port" <<'PY' &
import asyncio, sys
async def echo(r, w):
    try:
        while True:
            d = await r.read(65536)
            if not d: break
            w.write(d); await w.drain()
    except Exception: pass
    w.close()
async def main():
    # Several ports: the connections to one address and port share one range
    # of source ports, too few for the relays' test.
    srvs = [await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096) for _ in range(4)]
    open(sys.argv[1], "w").write(",".join(str(s.sockets[0].getsockname()[1]) for s in srvs))
    await asyncio.gather(*(s.serve_forever() for s in srvs))
asyncio.run(main())
PY
pids+=($!)
http=8080
python3 -m http.server "$http" --bind 127.0.0.1 --directory /tmp >/dev/null 2>&1 &
pids+=($!)
for i in $(seq 1 20); do microsocks -i 127.0.0.1 -p $((7000 + i)) >/dev/null 2>&1 & pids+=($!); done
for _ in $(seq 1 300); do [ -s "$dir/echo.port" ] && break; sleep 0.1; done
echo_ports=$(cat "$dir/echo.port"); echo_port=${echo_ports%%,*}

mkdir -p "$dir/data"
token=$("$B/quenlar" -data "$dir/data" -metrics-token-new 2>/dev/null | sed -n 's/^METRICS_TOKEN=//p')
start_quenlar; wait_panel; login
# The echo target listens on loopback, which proxy clients reach only when allowed.
api PUT /api/local-access-config '{"enable":true}' >/dev/null
ups=()
for i in $(seq 1 20); do
  ups+=("$(api POST /api/upstreams "{\"name\":\"up$i\",\"type\":\"socks5\",\"host\":\"127.0.0.1\",\"port\":$((7000 + i))}" |
    sed 's/.*"id":"\([^"]*\)".*/\1/')")
done
wait_quiet
load0=$(cut -d' ' -f1-3 /proc/loadavg)

# 1. Creation, one port per request on one connection; then until the last is served.
r0=$(reloads); t0=$(now)
created=$(cli create "$panel" "$dir/jar" "$FIRST" "$PORTS" "$BATCH" "$(IFS=,; echo "${ups[*]}")")
t_create=$(ms_since "$t0")
last=$((FIRST + PORTS - 1))
wait_through "$last" 30000 || echo "port $last never served" >&2
t_applied=$(ms_since "$t0")
wait_quiet
r_create=$(( $(reloads) - r0 ))
n_listen=$(listeners)

# 2. The whole configuration: a synchronous reload through the API, three times.
full=()
for _ in 1 2 3; do t=$(now); api POST /api/mihomo/reload >/dev/null; full+=("$(ms_since "$t")"); done
cfg_kb=$(( $(stat -c %s "$dir/data/mihomo/config.yaml" 2>/dev/null || find "$dir/data" -name config.yaml -printf '%s' | head -c 20) / 1024 ))

# 3. One-port changes with relays held open through other ports (every profile).
hold_ports=(); for i in $(seq 0 $((HELD - 1))); do hold_ports+=($((FIRST + (i * 997) % PORTS))); done
mkdir -p "$dir/hold"
cli hold "$dir/hold" "$echo_port" "${hold_ports[@]}" & hpid=$!; pids+=("$hpid")
for _ in $(seq 1 600); do [ -s "$dir/hold/ready" ] && break; sleep 0.1; done
check() {  # K: ask the holder to echo on every relay
  touch "$dir/hold/check.$1"
  for _ in $(seq 1 600); do [ -s "$dir/hold/result.$1" ] && break; sleep 0.05; done
  cat "$dir/hold/result.$1"
}
before=$(check 1)
if [ "${PERF:-0}" = 1 ]; then
  perf record -F 499 -g -p "$QPID" -o "$dir/perf.data" 2>/dev/null & perfpid=$!
fi
new=$((FIRST + PORTS))
t=$(now)
api POST /api/ports "{\"portNumber\":$new,\"upstreamId\":\"${ups[0]}\",\"profileId\":\"prof-2\",\"authMode\":\"userpass\",\"username\":\"u$new\",\"password\":\"p$new\",\"enabled\":true}" >/dev/null
wait_through "$new"; t_add=$(ms_since "$t")
after_add=$(check 2)
# Another upstream for one port: the core must route it anew.
pid_of() { api GET /api/ports | python3 -c "import json,sys;print([p['id'] for p in json.load(sys.stdin) if p['portNumber']==$1][0])"; }
pid1=$(pid_of "$new")
wait_quiet; r0=$(reloads); t=$(now)
api PUT "/api/ports/$pid1" "{\"upstreamId\":\"${ups[1]}\"}" >/dev/null
for _ in $(seq 1 3000); do [ "$(reloads)" != "$r0" ] && break; sleep 0.01; done
t_put=$(ms_since "$t")
wait_through "$new"
after_put=$(check 3)
if [ -n "${perfpid:-}" ]; then kill -INT "$perfpid"; wait "$perfpid" 2>/dev/null || true; fi
touch "$dir/hold/stop"; wait "$hpid" 2>/dev/null || true

# 4. The panel's port list.
plist=$(cli get "$panel" "$dir/jar" /api/ports 5)
ppage=$(cli get "$panel" "$dir/jar" "/api/ports?offset=$((PORTS / 2))&limit=100" 5)
pfind=$(cli get "$panel" "$dir/jar" "/api/ports?q=u$((FIRST + PORTS / 3))&limit=100" 5)
field() { echo "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1==k{print $2}'; }

# 5. The edge and the process with every port open.
rss_q=$(rss_kb "$QPID"); fd_q=$(fds "$QPID"); cpid=$(core_pid); rss_c=$(rss_kb "$cpid"); fd_c=$(fds "$cpid")

# 5b. Idle relays held open at once over every port.
relay_row="skipped (RELAYS=0)"; probe_row=""; frame_row=""; relay_mem=""; relay_fd=""
if [ "$RELAYS" -gt 0 ]; then
  cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  mkdir -p "$dir/relays"
  cli relays "$dir/relays" "$echo_ports" "$FIRST" "$PORTS" "$RELAYS" & rpid=$!; pids+=("$rpid")
  for _ in $(seq 1 7200); do [ -s "$dir/relays/ready" ] && break; sleep 0.5; done
  relay_row=$(cat "$dir/relays/ready" 2>/dev/null || echo "not ready")
  opened=$(echo "$relay_row" | tr ' ' '\n' | awk -F= '$1=="opened"{print $2}')
  sleep 5  # the telemetry has listed them
  rss_q2=$(rss_kb "$QPID"); rss_c2=$(rss_kb "$cpid"); fd_q2=$(fds "$QPID"); fd_c2=$(fds "$cpid")
  if [ "${opened:-0}" -gt 0 ]; then
    relay_mem="$(( (rss_q2 - rss_q) * 1024 / opened )) B quenlar + $(( (rss_c2 - rss_c) * 1024 / opened )) B core per relay (RSS $rss_q2 + $rss_c2 KiB)"
    relay_fd="$fd_q2 quenlar, $fd_c2 core"
  fi
  # The service's CPU over 10 s of idle relays: one telemetry frame a second.
  hz=$(getconf CLK_TCK); c0=$(cpu_ticks "$QPID"); sleep 10; c1=$(cpu_ticks "$QPID")
  frame_row="$(( (c1 - c0) * 1000 / hz / 10 )) ms CPU per second (quenlar, $opened idle relays)"
  touch "$dir/relays/probe.1"
  for _ in $(seq 1 1200); do [ -s "$dir/relays/result.1" ] && break; sleep 0.1; done
  probe_row=$(cat "$dir/relays/result.1" 2>/dev/null || echo "no answer")
  touch "$dir/relays/stop"; wait "$rpid" 2>/dev/null || true
fi

# 6. Backup.
t=$(now); api GET /api/backup >"$dir/backup.json"; t_backup=$(ms_since "$t")
backup_kb=$(( $(stat -c %s "$dir/backup.json") / 1024 ))

# 7. Shutdown and start-up with every port stored.
t=$(now); kill -TERM "$QPID"; wait "$QPID" || true; t_stop=$(ms_since "$t")
t=$(now); start_quenlar; wait_panel; t_panel=$(ms_since "$t")
for _ in $(seq 1 6000); do [ "$(listeners)" -ge "$PORTS" ] && break; sleep 0.05; done
t_listen=$(ms_since "$t")
wait_through "$last" 6000 || true; t_byte=$(ms_since "$t")

# 8. The API's bulk form: its cap in one request (open ports, no credentials).
login; wait_quiet
t=$(now)
api POST /api/ports/bulk "{\"count\":1000,\"upstreamId\":\"${ups[0]}\",\"profileId\":\"prof-2\",\"startPort\":$((new + 1)),\"authMode\":\"open\"}" >/dev/null
t_bulk=$(ms_since "$t")
load1=$(cut -d' ' -f1-3 /proc/loadavg)

row() { printf '%-52s %-22s %s\n' "$1" "$2" "$3"; }
echo "machine: $(nproc) cores, $(awk '/MemTotal/{printf "%d MiB", $2/1024}' /proc/meminfo), load average before $load0, after $load1, open-file limit $(ulimit -n)"
row "measure ($PORTS ports)" "target" "figure"
row "create $PORTS ports, one POST each" "" "$t_create ms ($(echo "$created" | awk '/^batch/{split($3,a,"=");printf "%s ", a[2]}')s per $BATCH)"
row "  until the last port serves" "" "$t_applied ms, $r_create core reloads"
row "bulk: 1,000 open ports in one request" "" "$t_bulk ms (the API's cap; userpass refused)"
row "generate + check + push, whole config" "< 2000 ms" "${full[*]} ms (config.yaml $cfg_kb KiB)"
row "one port added: API call to serving" "< 200 ms" "$t_add ms"
row "one port's upstream changed: to reloaded" "< 200 ms" "$t_put ms"
row "held relays on other ports (before/add/change)" "all alive" "$before / $after_add / $after_put"
row "GET /api/ports" "< 100 ms" "$(field "$plist" median_ms) ms median, $(field "$plist" min_ms) min, $(( $(field "$plist" bytes) / 1024 )) KiB"
row "GET /api/ports?offset=N/2&limit=100 (a page)" "< 100 ms" "$(field "$ppage" median_ms) ms median, $(( $(field "$ppage" bytes) / 1024 )) KiB"
row "GET /api/ports?q=<username>&limit=100" "< 100 ms" "$(field "$pfind" median_ms) ms median, $(( $(field "$pfind" bytes) / 1024 )) KiB"
row "edge listeners open" "$PORTS" "$n_listen"
row "quenlar idle: RSS, descriptors" "" "$rss_q KiB, $fd_q fds"
row "core idle: RSS, descriptors" "" "$rss_c KiB, $fd_c fds"
row "$RELAYS idle relays over every port" "" "$relay_row"
row "  memory per idle relay (whole service)" "< 4096 B" "${relay_mem:--}"
row "  descriptors with them open" "" "${relay_fd:--}"
row "  new relay while they are open (20)" "" "${probe_row:--}"
row "  telemetry with them open" "< 60 ms/frame" "${frame_row:--}"
row "backup" "" "$t_backup ms, $backup_kb KiB"
row "shutdown (SIGTERM to exit)" "" "$t_stop ms"
row "start-up: panel / all listeners / last port" "" "$t_panel / $t_listen / $t_byte ms"
echo "not measured yet: simple form, restore, live feed, panel in chromium"
if [ "${PERF:-0}" = 1 ] && [ -s "$dir/perf.data" ]; then
  echo "busiest symbols during the one-port changes:"
  { perf report -i "$dir/perf.data" --no-children --sort comm,dso,symbol --stdio -g none 2>/dev/null || true; } |
    grep -E '^ +[0-9]' | cut -c1-140 | sed 's/ *$//' | head -25 || true
fi
