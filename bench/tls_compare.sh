#!/usr/bin/env bash
# HTTPS cost in one run, for an ECDSA P-256 and an RSA 2048 certificate made
# here: keep-alive GET /v1/lookup over HTTPS as a ratio to plain HTTP, and
# full handshakes per second (a new connection per request) against nginx
# serving a fixed reply with the same certificate (one worker, TLS 1.2+, no
# session cache, no tickets). Every server runs one thread pinned to CPU 0,
# wrk one thread with 64 connections on CPU 1, each run 5 s (cut at 30 s);
# the table holds the median of RUNS runs.
#
# Usage: bench/tls_compare.sh BUILD_DIR [RUNS]
# (needs wrk, taskset, openssl and nginx: scripts/setup installs them.)
set -eu
build=${1:?usage: tls_compare.sh BUILD_DIR [RUNS]}
runs=${2:-3}
zavozer=${ZAVOZER_BIN:-$build/zavozer}
nginx=${NGINX_BIN:-/usr/sbin/nginx}
port_plain=${PORT_BASE:-28490}
port_tls=$((port_plain + 1))
port_nginx=$((port_plain + 2))

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_common.sh"
make_key
make_small_prev
path="/v1/lookup?value=198.51.100.7"
auth="Authorization: Bearer $key"

zavozer_config() { # port [cert key]
  local tls=""
  [ $# -gt 1 ] && tls=", \"tls_cert\": \"$2\", \"tls_key\": \"$3\""
  cat <<JSON
{"listen": "127.0.0.1", "port": $1, "threads": 1, "prev": "$work/db.prev",
 "keys": "$work/keys", "per_ip_connections": 0, "reload_seconds": 0,
 "max_connections": 1024$tls}
JSON
}

start_zavozer() { # name port [cert key]
  local name=$1
  shift
  zavozer_config "$@" >"$work/$name.json"
  taskset -c 0 "$zavozer" -c "$work/$name.json" 2>"$work/$name.err" &
  pids+=("$!")
  last_pid=$!
  wait_listening "$work/$name.err"
}

start_nginx() { # cert key body
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port_nginx ssl;
    ssl_certificate $1;
    ssl_certificate_key $2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    default_type application/json;
    location / { return 200 '$3'; }
  }
}
CONF
  taskset -c 0 "$nginx" -c "$work/nginx.conf" -p "$work/nginx" \
    2>"$work/nginx.err" &
  pids+=("$!")
  last_pid=$!
  for _ in $(seq 1 100); do
    curl -ks -o /dev/null "https://127.0.0.1:$port_nginx/" && return 0
    sleep 0.1
  done
  cat "$work/nginx.err" "$work/nginx/error.log" >&2
  return 1
}

stop_last() {
  kill "$last_pid" 2>/dev/null || true
  wait "$last_pid" 2>/dev/null || true
}

# One bounded wrk run; prints its requests per second.
rate() {
  timeout 30 taskset -c 1 wrk -t1 -c64 -d5s "$@" |
    awk '$1 == "Requests/sec:" { printf "%.0f\n", $2 }'
}

# RUNS rounds over "result file|wrk arguments" jobs, the servers taking
# turns run by run so that a burst of other load hits all alike.
measure() {
  local job
  for _ in $(seq 1 "$runs"); do
    for job in "$@"; do
      local out=${job%%|*} args=${job#*|}
      # shellcheck disable=SC2086
      eval "rate $args" >>"$work/$out"
    done
  done
}

start_zavozer plain "$port_plain"
for type in ecdsa rsa; do
  if [ "$type" = ecdsa ]; then
    newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  else
    newkey=(-newkey rsa:2048)
  fi
  openssl req -x509 "${newkey[@]}" -nodes -keyout "$work/$type.key" \
    -out "$work/$type.crt" -days 2 -subj /CN=localhost 2>/dev/null
  chmod 600 "$work/$type.key"
  start_zavozer "tls-$type" "$port_tls" "$work/$type.crt" "$work/$type.key"
  zpid=$last_pid
  # nginx sends zavozer's reply, so both send as many bytes.
  body=$(curl -ks -H "$auth" "https://127.0.0.1:$port_tls$path")
  case $body in
  *'"matched"'*) ;;
  *) echo "tls_compare: the lookup did not answer: $body" >&2; exit 1 ;;
  esac
  start_nginx "$work/$type.crt" "$work/$type.key" "$body"
  : >"$work/$type-plain" >"$work/$type-tls" >"$work/$type-hz" >"$work/$type-hn"
  measure \
    "$type-plain|-H '$auth' 'http://127.0.0.1:$port_plain$path'" \
    "$type-tls|-H '$auth' 'https://127.0.0.1:$port_tls$path'" \
    "$type-hz|-H '$auth' -H 'Connection: close' 'https://127.0.0.1:$port_tls$path'" \
    "$type-hn|-H 'Connection: close' 'https://127.0.0.1:$port_nginx$path'"
  stop_last
  kill "$zpid" 2>/dev/null || true
  wait "$zpid" 2>/dev/null || true
done

m() { median <"$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
cell_ka() { # type
  printf '%s x (%s vs %s req/s)' "$(ratio "$(m "$1-tls")" "$(m "$1-plain")")" \
    "$(m "$1-tls")" "$(m "$1-plain")"
}
cell_hs() { # type
  printf '%s x (%s vs %s /s)' "$(ratio "$(m "$1-hz")" "$(m "$1-hn")")" \
    "$(m "$1-hz")" "$(m "$1-hn")"
}
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); runs: $runs"
echo "| | ECDSA P-256 | RSA 2048 |"
echo "|---|---|---|"
echo "| keep-alive GET /v1/lookup, HTTPS as a ratio to plain HTTP | $(cell_ka ecdsa) | $(cell_ka rsa) |"
echo "| full handshakes per second, zavozer against nginx | $(cell_hs ecdsa) | $(cell_hs rsa) |"
