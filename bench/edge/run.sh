#!/usr/bin/env bash
# Edge benchmark: builds the tools, starts a fast SOCKS5 sink/echo core, the
# edge alone in a process (splice and copy relays) and microsocks as a
# reference, then prints one table. Every load is bounded (bytes, seconds or
# connections). Usage: bench/edge/run.sh [CONNS_FOR_HOLD]
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build edge_bench_core edge_bench_server edge_load >/dev/null
B=build/bin
HOLD=${1:-9980}  # 10,000 relays need 20,000+ descriptors in one process
SECRET=bench-secret
fp() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
CORE=$(fp); SINK=$(fp); ECHO=$(fp); MS=$(fp); SPL=$(fp); CPY=$(fp); MSE=$(fp)
PORTS=(); for i in 1 2 3 4 5; do PORTS+=("$(fp)"); done
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
start() { "$@" >/tmp/edge-bench.$$.$RANDOM 2>&1 & pids+=($!); }
start $B/edge_bench_core "$CORE" "$SINK" "$ECHO"
sleep 0.3
start $B/edge_bench_server "127.0.0.1:$CORE" "$SECRET" splice 1 1 "$SPL" "${PORTS[@]}"; EDGE_SPLICE=${pids[-1]}
start $B/edge_bench_server "127.0.0.1:$CORE" "$SECRET" copy 1 1 "$CPY"; EDGE_COPY=${pids[-1]}
start microsocks -i 127.0.0.1 -p "$MS" -u "port-$MSE" -P "$SECRET"
start $B/edge_bench_server "127.0.0.1:$MS" "$SECRET" splice 1 0 "$MSE"; EDGE_MS=${pids[-1]}
sleep 0.5

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
load() { $B/edge_load "$@" || true; }  # failures show in the errors columns
direct_auth="auth=port-$SPL:$SECRET"

printf '%-44s %12s %12s %8s %s\n' "case" "direct" "via edge" "ratio" "notes"
tp() {  # streams bytes
  local d e c
  d=$(load throughput "127.0.0.1:$CORE" sink:1 "$1" "$2" "$direct_auth")
  e=$(load throughput "127.0.0.1:$SPL" sink:1 "$1" "$2" "pid=$EDGE_SPLICE")
  c=$(load throughput "127.0.0.1:$CPY" sink:1 "$1" "$2" "pid=$EDGE_COPY")
  local dg eg cg
  dg=$(echo "$d" | field gbps); eg=$(echo "$e" | field gbps); cg=$(echo "$c" | field gbps)
  printf '%-44s %9s GB/s %9s GB/s %8.2f splice cpu %s ms/MB, errors %s\n' "throughput, $1 stream(s), splice relay" \
    "$dg" "$eg" "$(echo "$eg / $dg" | bc -l)" "$(echo "$e" | field cpu_ms_per_mb)" "$(echo "$e" | field errors)"
  printf '%-44s %9s GB/s %9s GB/s %8.2f copy cpu %s ms/MB, errors %s\n' "throughput, $1 stream(s), copying relay" \
    "$dg" "$cg" "$(echo "$cg / $dg" | bc -l)" "$(echo "$c" | field cpu_ms_per_mb)" "$(echo "$c" | field errors)"
}
tp 1 3000000000
tp 8 400000000

rate() {  # concurrency
  local d e
  d=$(load rate "127.0.0.1:$CORE" echo:2 "$1" 3 "$direct_auth")
  e=$(load rate "127.0.0.1:$SPL" echo:2 "$1" 3)
  printf '%-44s %7s c/s %9s c/s %8.2f p99 direct %s us, via edge %s us, errors %s/%s\n' \
    "connection rate, $1 concurrent" "$(echo "$d" | field cps)" "$(echo "$e" | field cps)" \
    "$(echo "$(echo "$e" | field cps) / $(echo "$d" | field cps)" | bc -l)" \
    "$(echo "$d" | field p99_us)" "$(echo "$e" | field p99_us)" "$(echo "$d" | field errors)" "$(echo "$e" | field errors)"
}
rate 32
rate 128

# microsocks as a reference core: it wants the credentials after the method
# reply and does not relay half-close, so only the connection rate is compared.
d=$(load rate "127.0.0.1:$MS" "127.0.0.1:$ECHO" 32 3 "auth=port-$MSE:$SECRET" nopipe)
e=$(load rate "127.0.0.1:$MSE" "127.0.0.1:$ECHO" 32 3)
printf '%-44s %7s c/s %9s c/s %8.2f p99 direct %s us, via edge %s us\n' "microsocks core: connection rate, 32 conc." \
  "$(echo "$d" | field cps)" "$(echo "$e" | field cps)" \
  "$(echo "$(echo "$e" | field cps) / $(echo "$d" | field cps)" | bc -l)" "$(echo "$d" | field p99_us)" "$(echo "$e" | field p99_us)"

addrs=$(printf '127.0.0.1:%s,' "${PORTS[@]}"); addrs=${addrs%,}
h=$(load hold "$addrs" echo:2 "$HOLD" 16384 "pid=$EDGE_SPLICE")
printf '%-44s %s B RSS/idle relay, %s fds/relay; echo %s MB: %s/%s conns done, errors open %s echo %s\n' \
  "hold $HOLD relays over 5 ports, then echo" "$(echo "$h" | field rss_per_conn_b)" \
  "$(echo "$h" | field fds_per_conn)" "$(echo "$h" | field echo_mb)" "$(echo "$h" | field finished)" "$HOLD" \
  "$(echo "$h" | field open_errors)" "$(echo "$h" | field errors)"
