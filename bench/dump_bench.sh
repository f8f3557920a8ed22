#!/bin/bash
# DUMP benchmark: 100000 keys of 32-byte strings, then DUMP against GET over
# the same keys, 50 connections, at pipeline 1 and 16, each also against the
# null responder; ratios of the medians of REPEAT runs.
#
# Usage: bench/dump_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
KEYS=${KEYS:-100000}
VELK_PORT=${VELK_PORT:-6466}
NULL_PORT=${NULL_PORT:-6496}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

"$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
  --seq 1 --setratio 1 --requests "$KEYS" >/dev/null

load() {  # port pipeline command
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --keyspace "$KEYS" --datasize 32 \
    --seconds "$SECONDS_PER_RUN" --pipeline "$2" --cmd "$3" | rate
}

for pl in 1 16; do
  : >"$WORK/dump"; : >"$WORK/get"; : >"$WORK/null"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    load "$VELK_PORT" "$pl" "DUMP __key__" >>"$WORK/dump"
    load "$VELK_PORT" "$pl" "GET __key__" >>"$WORK/get"
    load "$NULL_PORT" "$pl" "GET __key__" >>"$WORK/null"
    r=$((r + 1))
  done
  d=$(median <"$WORK/dump"); g=$(median <"$WORK/get"); n=$(median <"$WORK/null")
  echo "pipeline=$pl dump/get=$(ratio "$d" "$g") dump/null=$(ratio "$d" "$n") get/null=$(ratio "$g" "$n")"
done
