#!/bin/bash
# INFO and MEMORY USAGE, reported as ratios of the medians of REPEAT runs
# within one run of this script:
#   - INFO against PING on the same server, pipeline 1, 50 connections
#     (and each against the null responder);
#   - MEMORY USAGE of a 1,000,000-field hash against a 10-field hash at the
#     default sample count, pipeline 16.
#
# Usage: bench/admin_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
BIG=${BIG:-1000000}
VELK_PORT=${VELK_PORT:-6473}
NULL_PORT=${NULL_PORT:-6497}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

load() {  # port, pipeline, command, extra kvload flags...
  port=$1 pl=$2 cmd=$3
  shift 3
  "$KVLOAD" --port "$port" --threads 2 --conns 25 --keyspace 1000 --datasize 8 \
    --seconds "$SECONDS_PER_RUN" --pipeline "$pl" --cmd "$cmd" "$@" | rate
}

# Medians of REPEAT alternating runs of two loads: name, pipeline, port A,
# command A, port B, command B.
pair() {
  : >"$WORK/a"; : >"$WORK/b"
  for _ in $(seq "$REPEAT"); do
    load "$3" "$2" "$4" >>"$WORK/a"
    load "$5" "$2" "$6" >>"$WORK/b"
  done
  a=$(median <"$WORK/a"); b=$(median <"$WORK/b")
  echo "$1 pipeline=$2 a=$a b=$b ratio=$(ratio "$a" "$b")"
}

pair "INFO-vs-PING" 1 "$VELK_PORT" "INFO" "$VELK_PORT" "PING"
pair "INFO-vs-null" 1 "$VELK_PORT" "INFO" "$NULL_PORT" "INFO"
pair "PING-vs-null" 1 "$VELK_PORT" "PING" "$NULL_PORT" "PING"

# The two hashes: BIG fields of 8 bytes, and 10.
"$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --keyspace "$BIG" --datasize 8 --seq 1 \
  --requests "$BIG" --pipeline 64 --cmd "HSET big __key__ __data__" >/dev/null
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 1 --keyspace 10 --datasize 8 --seq 1 \
  --requests 10 --pipeline 1 --cmd "HSET small __key__ __data__" >/dev/null
pair "MEMORY-USAGE-big-vs-small" 16 "$VELK_PORT" "MEMORY USAGE big" "$VELK_PORT" "MEMORY USAGE small"
