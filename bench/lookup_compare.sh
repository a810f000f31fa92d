#!/usr/bin/env bash
# The lookup endpoints under wrk, against the large database that
# bench/lookup_bench writes (bench.thrt, bench.ovl, bench.prev in DATA_DIR),
# with the bare libmicrohttpd baseline (http_minimal) measured in the same
# run. One server thread pinned to CPU 0, one wrk thread on CPU 1,
# keep-alive; prints medians of RUNS runs of 5 s.
#
# Usage: bench/lookup_compare.sh BUILD_DIR DATA_DIR [RUNS]
set -eu
build=${1:?usage: lookup_compare.sh BUILD_DIR DATA_DIR [RUNS]}
data=${2:?usage: lookup_compare.sh BUILD_DIR DATA_DIR [RUNS]}
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
zavozer=${ZAVOZER_BIN:-$build/zavozer}
minimal=$build/bench/http_minimal
port_z=18490
port_m=18491

. "$here/wrk_common.sh"
make_key tlp:red,restricted,context
cat >"$work/zavozer.json" <<JSON
{"listen": "127.0.0.1", "port": $port_z, "threads": 1,
 "thrt": "$data/bench.thrt", "overlay": "$data/bench.ovl",
 "prev": "$data/bench.prev", "keys": "$work/keys", "per_ip_connections": 0,
 "reload_seconds": 0, "max_batch": 1000, "max_body": 4194304}
JSON
python3 "$here/lookup_values.py" 10000 >"$work/values"
python3 "$here/lookup_values.py" --post 1000 >"$work/post.json"
python3 "$here/lookup_values.py" --search 1000 >"$work/search.json"

taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/zavozer.err" &
pids+=($!)
taskset -c 0 "$minimal" "$port_m" 1 2>"$work/minimal.err" &
pids+=($!)
wait_listening "$work/zavozer.err" "$work/minimal.err"
# Warm the page cache and the mappings once.
curl -s -H "Authorization: Bearer $key" -d @"$work/post.json" \
  "http://127.0.0.1:$port_z/v1/lookup" | head -c 300
echo

report() {
  local label=$1 out=$2 scale=$3
  local rate
  rate=$(cut -d' ' -f1 "$out" | median)
  printf '%-34s req/s %8s  values/s %9s  p50 %7s ms  p99 %7s ms\n' "$label" \
    "$rate" "$((rate * scale))" "$(cut -d' ' -f2 "$out" | median)" \
    "$(cut -d' ' -f3 "$out" | median)"
}

: >"$work/m"
: >"$work/g"
: >"$work/p"
: >"$work/s"
for _ in $(seq 1 "$runs"); do
  run 64 "http://127.0.0.1:$port_m/v1/lookup?value=x" >>"$work/m"
  run 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port_z" \
    -- "$key" "$work/values" >>"$work/g"
  run 4 -s "$here/lookup_post.lua" "http://127.0.0.1:$port_z" \
    -- "$key" /v1/lookup "$work/post.json" >>"$work/p"
  run 4 -s "$here/lookup_post.lua" "http://127.0.0.1:$port_z" \
    -- "$key" /attributes/restSearch "$work/search.json" >>"$work/s"
done
report "minimal GET" "$work/m" 1
report "zavozer GET /v1/lookup?value=" "$work/g" 1
report "zavozer POST /v1/lookup x1000" "$work/p" 1000
report "zavozer POST restSearch x1000" "$work/s" 1000
