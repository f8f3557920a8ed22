#!/bin/bash
# Stream benchmark: XADD against the null responder, XRANGE ... COUNT 10
# against LRANGE ... 0 9 over values of the same size, both in the same run
# as ratios of the medians of REPEAT runs, and the resident memory that
# 1,000,000 XADD entries add, per entry.
#
# Usage: bench/stream_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
ENTRIES=${ENTRIES:-1000000}
VELK_PORT=${VELK_PORT:-6462}
NULL_PORT=${NULL_PORT:-6492}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

load() {  # port pipeline command...
  port=$1 pl=$2
  shift 2
  "$KVLOAD" --port "$port" --threads 2 --conns 25 --keyspace 1 --datasize 10 \
    --seconds "$SECONDS_PER_RUN" --pipeline "$pl" --cmd "$*" | rate
}

# Median ratio of two loads (port and command each) at one pipeline depth.
compare() {
  name=$1 pl=$2 port_a=$3 cmd_a=$4 port_b=$5 cmd_b=$6
  : >"$WORK/a"; : >"$WORK/b"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    load "$port_a" "$pl" "$cmd_a" >>"$WORK/a"
    load "$port_b" "$pl" "$cmd_b" >>"$WORK/b"
    r=$((r + 1))
  done
  a=$(median <"$WORK/a"); b=$(median <"$WORK/b")
  echo "$name pipeline=$pl a=$a b=$b ratio=$(ratio "$a" "$b")"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$VELK_PID/status"; }
# An inline command's integer reply.
int_reply() {
  exec 3<>"/dev/tcp/127.0.0.1/$VELK_PORT"
  printf '%s\r\n' "$1" >&3
  read -r line <&3
  exec 3<&-
  echo "${line#:}" | tr -d '\r'
}

# Memory first, on a fresh server: one stream of ENTRIES entries.
before=$(rss_kb)
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 4 --keyspace 1 --datasize 10 --pipeline 64 \
  --requests "$ENTRIES" --cmd "XADD mem * f1 __data__ f2 __data__" >/dev/null
after=$(rss_kb)
n=$(int_reply "XLEN mem")
echo "memory entries=$n rss_growth_kb=$((after - before)) bytes_per_entry=$(awk -v a="$after" -v b="$before" -v n="$n" 'BEGIN {printf "%.1f", (a - b) * 1024 / n}')"

compare "XADD/null" 16 "$VELK_PORT" "XADD s * f1 __data__ f2 __data__" "$NULL_PORT" "XADD s * f1 __data__ f2 __data__"

# Ranges of ten values of the same size over a filled stream and list.
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 1 --keyspace 1 --datasize 10 --pipeline 64 \
  --requests 10000 --cmd "RPUSH l __data__" >/dev/null
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 1 --keyspace 1 --datasize 10 --pipeline 64 \
  --requests 10000 --cmd "XADD r * f __data__" >/dev/null
for pl in 1 16; do
  compare "XRANGE/LRANGE" "$pl" "$VELK_PORT" "XRANGE r - + COUNT 10" "$VELK_PORT" "LRANGE l 0 9"
done
