#!/bin/bash
# List, hash and set benchmark: LPUSH/LPOP, HSET/HGET and SADD/SISMEMBER
# loads against velk-server and against the null responder in the same run,
# reported as ratios of the medians of REPEAT runs.
#
# Usage: bench/types_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
PIPELINES=${PIPELINES:-"1 16"}
VELK_PORT=${VELK_PORT:-6461}
NULL_PORT=${NULL_PORT:-6491}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

# One load: name, keyspace, command.
run() {
  name=$1 keyspace=$2 cmd=$3
  for pl in $PIPELINES; do
    : >"$WORK/v"; : >"$WORK/n"
    r=0
    while [ $r -lt "$REPEAT" ]; do
      "$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --keyspace "$keyspace" --datasize 32 \
        --seconds "$SECONDS_PER_RUN" --pipeline "$pl" --cmd "$cmd" | rate >>"$WORK/v"
      "$KVLOAD" --port "$NULL_PORT" --threads 2 --conns 25 --keyspace "$keyspace" --datasize 32 \
        --seconds "$SECONDS_PER_RUN" --pipeline "$pl" --cmd "$cmd" | rate >>"$WORK/n"
      r=$((r + 1))
    done
    v=$(median <"$WORK/v"); n=$(median <"$WORK/n")
    echo "$name pipeline=$pl velk=$v null=$n ratio=$(ratio "$v" "$n")"
  done
}

[ -n "${ONLY:-}" ] && { run "$ONLY" 10000 "$ONLY_CMD"; exit 0; }

run LPUSH 10000 "LPUSH __key__ __data__"
run LPOP 10000 "LPOP __key__"
# Hashes of one field (the command path) and of up to 512 compact fields
# (linear ziplist scans) before they turn into tables.
run HSET-1field 10000 "HSET __key__ field __data__"
run HGET-1field 10000 "HGET __key__ field"
run HSET 10000 "HSET __key__ __rand__ __data__"
run HGET 10000 "HGET __key__ __rand__"
run SADD 10000 "SADD __key__ __rand__"
run SISMEMBER 10000 "SISMEMBER __key__ __rand__"
