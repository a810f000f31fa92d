#!/bin/sh
# Times zavozer-db threat on generated feeds: for each N, a feed of N
# indicators from feed_gen.py (made once, kept in the work directory), one
# build, and its wall time, CPU time, peak RSS and output size, with the
# ratio of peak RSS to output size. Also the merge of one value on many
# lines with distinct tags (bench/build_time.sh --merge N).
#
# usage: bench/build_time.sh [--merge] N... 
#   ZAVOZER_DB  the tool (default build/zavozer-db)
#   WORK        where feeds and outputs go (default /tmp/zavozer-build-time)
#
# Run it on a quiet machine, one build at a time (builds of 50 million
# indicators need about 10 GB); it prints the load average first.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
tool=${ZAVOZER_DB:-$root/build/zavozer-db}
work=${WORK:-/tmp/zavozer-build-time}
mkdir -p "$work"

merge=0
if [ "${1:-}" = --merge ]; then
  merge=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: bench/build_time.sh [--merge] N..." >&2; exit 2; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %9s %9s %11s %13s %7s\n' indicators wall_s cpu_s peak_rss_MB output_MB ratio
for n in "$@"; do
  if [ "$merge" = 1 ]; then
    feed=$work/merge-$n.jsonl
    if [ ! -s "$feed" ]; then
      python3 -c "
import sys
n = int(sys.argv[1])
with open(sys.argv[2], 'w') as f:
    for i in range(n):
        f.write('{\"value\":\"one.example\",\"feed\":\"f\",\"tags\":[\"t%d\"]}\n' % i)
" "$n" "$feed"
    fi
  else
    feed=$work/feed-$n.jsonl
    [ -s "$feed" ] || python3 "$root/bench/feed_gen.py" "$n" "$feed"
  fi
  out=$work/out-$n.thrt
  rm -f "$out"
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$tool" threat -o "$out" --allow-shrink "$feed" 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  read -r wall user sys rss_kb <"$work/time"
  size=$(stat -c %s "$out")
  awk -v n="$n" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kb" \
    -v z="$size" 'BEGIN {
      printf "%-12d %9.2f %9.2f %11.0f %13.0f %7.2f\n", n, w, u + s,
        r / 1024, z / 1048576, r * 1024 / z }'
  rm -f "$out"
done
