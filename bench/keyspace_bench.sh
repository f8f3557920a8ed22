#!/bin/bash
# Keyspace benchmark: GET/SET 50/50 against velk-server and against the null
# responder in the same run (ratios, medians of REPEAT runs), and the resident
# memory growth per key for 1,000,000 "key:%012d" keys with 32-byte values.
#
# Usage: bench/keyspace_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6459}
NULL_PORT=${NULL_PORT:-6490}

. "$ROOT/bench/lib.sh"
build_all

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start_null
start_velk

LOAD="--threads 2 --conns 25 --keyspace 100000 --datasize 32 --setratio 0.5 --seconds $SECONDS_PER_RUN"
# Fill the keyspace first so GETs hit.
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 10 --keyspace 100000 --datasize 32 \
  --setratio 1 --seq 1 --requests 100000 >/dev/null

for pl in 1 16; do
  : >"$WORK/v" ; : >"$WORK/n"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    # shellcheck disable=SC2086
    "$KVLOAD" --port "$VELK_PORT" $LOAD --pipeline $pl | rate >>"$WORK/v"
    # shellcheck disable=SC2086
    "$KVLOAD" --port "$NULL_PORT" $LOAD --pipeline $pl | rate >>"$WORK/n"
    r=$((r + 1))
  done
  v=$(median <"$WORK/v"); n=$(median <"$WORK/n")
  echo "GET/SET 50/50 pipeline=$pl velk=$v null=$n ratio=$(ratio "$v" "$n")"
done

# Memory: a fresh server, 1,000,000 keys in order.
kill "$VELK_PID"; wait "$VELK_PID" 2>/dev/null || true
start_velk
before=$(rss_kb "$VELK_PID")
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 10 --keyspace 1000000 --datasize 32 \
  --setratio 1 --seq 1 --requests 1000000 >/dev/null
sleep 1
after=$(rss_kb "$VELK_PID")
echo "memory: rss_before_kb=$before rss_after_kb=$after bytes_per_key=$(awk -v a="$after" -v b="$before" \
  'BEGIN {printf "%.1f", (a - b) * 1024 / 1000000}')"
