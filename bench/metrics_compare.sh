#!/usr/bin/env bash
# The cost of the metrics on the request path: GET /v1/lookup under wrk
# with and without a scraper that fetches /metrics once a second, in runs
# of the same daemon taken in turns. With OTHER_ZAVOZER, another build of
# the daemon (one without the counters, say) is measured in the same runs
# as a third column. The database is the example one, built with
# zavozer-db; the values are those of lookup_values.py (mostly misses
# here, so the HTTP path dominates). One server thread pinned to CPU 0, one
# wrk thread on CPU 1, keep-alive, 64 connections; prints medians of RUNS
# runs of 5 s and the ratio of the two rates.
#
# SCRAPE_PATH=/v1/health makes the scraper fetch another path instead, to
# tell the cost of rendering the metrics from that of a second client.
#
# Usage: bench/metrics_compare.sh BUILD_DIR [RUNS] [OTHER_ZAVOZER]
set -eu
build=${1:?usage: metrics_compare.sh BUILD_DIR [RUNS] [OTHER_ZAVOZER]}
runs=${2:-5}
other=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
zavozer=${ZAVOZER_BIN:-$build/zavozer}
tool=$build/zavozer-db
port=18492
port_other=18493

. "$here/wrk_common.sh"
make_key tlp:red,restricted,context
"$tool" threat -o "$work/db.thrt" "$root/examples/feeds/blocklist.jsonl" \
  "$root/examples/feeds/partner.csv" 2>/dev/null
"$tool" overlay -o "$work/db.overlay" "$root/examples/overlay.txt" 2>/dev/null
"$tool" prev -o "$work/db.prev" "$root/examples/prevalence.csv" 2>/dev/null
config() {
  cat <<JSON
{"listen": "127.0.0.1", "port": $1, "threads": 1,
 "thrt": "$work/db.thrt", "overlay": "$work/db.overlay",
 "prev": "$work/db.prev", "keys": "$work/keys", "per_ip_connections": 0,
 "reload_seconds": 0}
JSON
}
config $port >"$work/zavozer.json"
config $port_other >"$work/other.json"
python3 "$here/lookup_values.py" 10000 >"$work/values"
# The example feeds' own values as well, so that some lookups match.
for v in 198.51.100.7 203.0.113.5 2001:db8::5 evil.example c2.botnet.test; do
  for _ in $(seq 1 200); do echo "$v"; done
done >>"$work/values"
shuf "$work/values" -o "$work/values" 2>/dev/null || true

taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/zavozer.err" &
pids+=($!)
waiting=("$work/zavozer.err")
if [ -n "$other" ]; then
  taskset -c 0 "$other" -c "$work/other.json" 2>"$work/other.err" &
  pids+=($!)
  waiting+=("$work/other.err")
fi
wait_listening "${waiting[@]}"

# Fetches /metrics once a second until killed: one process and one
# kept-alive connection, so that the scraper's own cost (a process started
# per scrape would take a good share of a core here) stays out of the
# figures and what remains is the daemon's.
scraper() {
  exec python3 - "$port" "$key" "${SCRAPE_PATH:-/metrics}" <<'PY'
import http.client, sys, time
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
while True:
    connection.request("GET", sys.argv[3],
                       headers={"Authorization": "Bearer " + sys.argv[2]})
    connection.getresponse().read()
    time.sleep(1)
PY
}

: >"$work/plain"
: >"$work/scraped"
: >"$work/other"
# One 5-second run of a configuration: plain, scraped or other.
measure() {
  case $1 in
    plain)
      run 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port" \
        -- "$key" "$work/values" >>"$work/plain"
      ;;
    scraped)
      scraper &
      scraper_pid=$!
      pids+=("$scraper_pid")
      run 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port" \
        -- "$key" "$work/values" >>"$work/scraped"
      kill "$scraper_pid"
      wait "$scraper_pid" 2>/dev/null || true
      ;;
    other)
      run 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port_other" \
        -- "$key" "$work/values" >>"$work/other"
      ;;
  esac
}

# The order turns from run to run, so that a slow stretch of the machine
# does not always land on the same configuration.
kinds=(plain scraped)
[ -n "$other" ] && kinds+=(other)
for i in $(seq 1 "$runs"); do
  for j in "${!kinds[@]}"; do
    measure "${kinds[$(((i + j) % ${#kinds[@]}))]}"
  done
done
scrapes=$(curl -s -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/metrics" |
  awk -F' ' '/^zavozer_http_requests_total\{route="\/metrics",status="200"\}/ { print $2 }')

report() {
  printf '%-40s req/s %8s  p50 %7s ms  p99 %7s ms\n' "$1" \
    "$(cut -d' ' -f1 "$2" | median)" "$(cut -d' ' -f2 "$2" | median)" \
    "$(cut -d' ' -f3 "$2" | median)"
}
report "GET /v1/lookup, no scraper" "$work/plain"
report "GET /v1/lookup, /metrics every second" "$work/scraped"
[ -n "$other" ] && report "GET /v1/lookup, $other" "$work/other"
plain=$(cut -d' ' -f1 "$work/plain" | median)
scraped=$(cut -d' ' -f1 "$work/scraped" | median)
awk -v a="$scraped" -v b="$plain" -v n="${scrapes:-0}" 'BEGIN {
  printf "with scraper / without: %.3f (%d scrapes answered)\n", a / b, n }'
if [ -n "$other" ]; then
  awk -v a="$plain" -v b="$(cut -d' ' -f1 "$work/other" | median)" 'BEGIN {
    printf "this build / other build, no scraper: %.3f\n", a / b }'
fi
