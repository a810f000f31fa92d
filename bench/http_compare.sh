#!/usr/bin/env bash
# zavozer against the bare libmicrohttpd baseline (http_minimal) under wrk:
# keep-alive, 64 connections, one server thread pinned to CPU 0, one wrk
# thread pinned to CPU 1, each run 5 s; prints the median requests/s, p50
# and p99 of RUNS runs per server and path.
#
# Usage: bench/http_compare.sh BUILD_DIR [RUNS]
# (BUILD_DIR configured with -DZAVOZER_BENCH=ON; needs wrk and taskset.)
set -eu
build=${1:?usage: http_compare.sh BUILD_DIR [RUNS]}
runs=${2:-5}
zavozer=${ZAVOZER_BIN:-$build/zavozer}
minimal=$build/bench/http_minimal
port_z=18480
port_m=18481

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
digest=$(printf '%s' "$key" | "$zavozer" -k)
printf 'bench %s\n' "$digest" >"$work/keys"
chmod 600 "$work/keys"
# Smallest valid prevalence file: magic, version 3, one slot, table at 80.
printf 'VERP\003\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000' >"$work/db.prev"
printf '\000%.0s' $(seq 1 12) >>"$work/db.prev"
printf 'P\000\000\000\000\000\000\000' >>"$work/db.prev"
printf '\000%.0s' $(seq 1 56) >>"$work/db.prev"
cat >"$work/zavozer.json" <<JSON
{"listen": "127.0.0.1", "port": $port_z, "threads": 1, "prev": "$work/db.prev",
 "keys": "$work/keys", "per_ip_connections": 0, "reload_seconds": 0}
JSON

taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/zavozer.err" &
pids+=($!)
taskset -c 0 "$minimal" "$port_m" 1 2>"$work/minimal.err" &
pids+=($!)
for _ in $(seq 1 50); do
  grep -q "listening on" "$work/zavozer.err" 2>/dev/null &&
    grep -q "listening on" "$work/minimal.err" 2>/dev/null && break
  sleep 0.1
done

# One wrk run; prints "rate p50_ms p99_ms".
run() {
  local url=$1
  shift
  taskset -c 1 wrk -t1 -c64 -d5s --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rate = $2 }
    END { printf "%.0f %.3f %.3f\n", rate, p50, p99 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench() {
  local label=$1 url=$2
  shift 2
  local out=$work/runs
  : >"$out"
  for _ in $(seq 1 "$runs"); do run "$url" "$@" >>"$out"; done
  printf '%-28s req/s %8s  p50 %7s ms  p99 %7s ms   (runs: %s)\n' "$label" \
    "$(cut -d' ' -f1 "$out" | median)" "$(cut -d' ' -f2 "$out" | median)" \
    "$(cut -d' ' -f3 "$out" | median)" "$(cut -d' ' -f1 "$out" | tr '\n' ' ')"
}

auth=(-H "Authorization: Bearer $key")
bench "minimal /v1/health" "http://127.0.0.1:$port_m/v1/health"
bench "zavozer /v1/health" "http://127.0.0.1:$port_z/v1/health"
bench "minimal /v1/db (key)" "http://127.0.0.1:$port_m/v1/db" "${auth[@]}"
bench "zavozer /v1/db (key)" "http://127.0.0.1:$port_z/v1/db" "${auth[@]}"
