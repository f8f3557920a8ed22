#!/bin/bash
# GET and SET at pipelines 1 and 16 (50 connections, 32-byte values over
# 100,000 keys) on two builds and the null responder in alternated rounds;
# prints the medians and the ratios after/before and after/null.
#
# Usage: BEFORE=dir bench/getset_ab.sh [build-dir]   (default build/release)
# SERVER_CPUS and LOAD_CPUS pin the server and the load (default 0-3, 4-7).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${1:-$ROOT/build/release}")
TOOLS=${TOOLS:-$ROOT/../shared/tools}
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
VELK_PORT=${VELK_PORT:-6491}
NULL_PORT=${NULL_PORT:-6492}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
: "${BEFORE:?set BEFORE to the build directory of the other server}"

. "$ROOT/bench/lib.sh"
build_all
declare -A BIN=([before]="$BEFORE/velk-server" [after]="$BUILD/velk-server")

serve() { serve_fresh "${BIN[$1]}"; }  # build
trap 'stop_velk; cleanup' EXIT INT TERM
load() {  # port setratio pipeline
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline "$3" --setratio "$2" \
    --keyspace 100000 --datasize 32 --seconds "$SECS" | rate
}

start_null
declare -A R
for ((r = 1; r <= ROUNDS; r++)); do
  for b in before after; do
    serve "$b"
    "$KVLOAD" --port "$VELK_PORT" --conns 8 --pipeline 16 --setratio 1 --keyspace 100000 \
      --datasize 32 --seq 1 --requests 100000 >/dev/null
    for op in GET SET; do
      s=0; [ "$op" = SET ] && s=1
      for p in 1 16; do R[$b,$op,$p]+="$(load "$VELK_PORT" $s $p) "; done
    done
  done
  for op in GET SET; do
    s=0; [ "$op" = SET ] && s=1
    for p in 1 16; do R[null,$op,$p]+="$(load "$NULL_PORT" $s $p) "; done
  done
done
stop_velk

printf '%-4s %-3s %12s %12s %12s %8s %8s\n' op p before after null after/bef after/null
for op in GET SET; do
  for p in 1 16; do
    bm=$(tr ' ' '\n' <<<"${R[before,$op,$p]}" | grep . | median)
    am=$(tr ' ' '\n' <<<"${R[after,$op,$p]}" | grep . | median)
    nm=$(tr ' ' '\n' <<<"${R[null,$op,$p]}" | grep . | median)
    printf '%-4s %-3s %12.0f %12.0f %12.0f %8s %8s\n' "$op" "$p" "$bm" "$am" "$nm" \
      "$(ratio "$am" "$bm")" "$(ratio "$am" "$nm")"
  done
done
