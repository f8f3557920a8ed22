#!/bin/bash
# List, hash and set benchmark: LPUSH/LPOP, HSET/HGET and SADD/SISMEMBER
# loads against velk-server and against the null responder in the same run,
# reported as ratios of the medians of REPEAT runs.
#
# Usage: bench/types_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-/work/shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
PIPELINES=${PIPELINES:-"1 16"}
VELK_PORT=${VELK_PORT:-6461}
NULL_PORT=${NULL_PORT:-6491}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target velk-server >/dev/null
mkdir -p "$BUILD/tools"
for t in kvload nullresp; do
  [ "$BUILD/tools/$t" -nt "$TOOLS/$t.cpp" ] ||
    g++ -O2 -std=c++20 -pthread -o "$BUILD/tools/$t" "$TOOLS/$t.cpp"
done
KVLOAD="$BUILD/tools/kvload"

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

wait_port() {
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "port $1 did not open" >&2; exit 1; }
    sleep 0.1
  done
}

"$BUILD/tools/nullresp" --port "$NULL_PORT" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$NULL_PORT"

touch "$WORK/conf.yaml"
(cd "$WORK" && NETWORK_PORT=$VELK_PORT NETWORK_BIND=127.0.0.1 \
  NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
  exec "$BUILD/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk.log" 2>&1) &
PIDS="$PIDS $!"
wait_port "$VELK_PORT"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
rate() { sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }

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
    echo "$name pipeline=$pl velk=$v null=$n ratio=$(awk -v a="$v" -v b="$n" 'BEGIN {printf "%.3f", a / b}')"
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
