#!/bin/bash
# Sorted sets, blocking pops and eviction, against the null responder in
# the same run, reported as ratios of the medians of REPEAT runs:
#   - ZADD and ZSCORE on one sorted set of KEYSPACE members, pipeline 16;
#   - LPUSH/BLPOP ping-pong between two connections, with no idle waiters
#     and with IDLE waiters blocked on other keys (ratio of the two rates);
#   - SET over twice a memory limit under allkeys-lru, against the same load
#     without a limit, with the peak of the sampled used memory over the limit.
#
# Usage: bench/zset_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
KEYSPACE=${KEYSPACE:-100000}
IDLE=${IDLE:-1000}
VELK_PORT=${VELK_PORT:-6463}
NULL_PORT=${NULL_PORT:-6493}

. "$ROOT/bench/lib.sh"
build_all
g++ -O2 -std=c++20 -pthread -o "$BUILD/tools/blockpp" "$ROOT/bench/blockpp.cpp"
start_null
start_velk

load() {  # port, pipeline, command, extra kvload flags...
  port=$1 pl=$2 cmd=$3
  shift 3
  "$KVLOAD" --port "$port" --threads 2 --conns 25 --keyspace "$KEYSPACE" --datasize 32 \
    --seconds "$SECONDS_PER_RUN" --pipeline "$pl" --cmd "$cmd" "$@" | rate
}

versus_null() {  # name, command
  : >"$WORK/v"; : >"$WORK/n"
  for _ in $(seq "$REPEAT"); do
    load "$VELK_PORT" 16 "$2" >>"$WORK/v"
    load "$NULL_PORT" 16 "$2" >>"$WORK/n"
  done
  v=$(median <"$WORK/v"); n=$(median <"$WORK/n")
  echo "$1 pipeline=16 velk=$v null=$n ratio=$(ratio "$v" "$n")"
}

versus_null ZADD "ZADD zs __rand__ __key__"
versus_null ZSCORE "ZSCORE zs __key__"

: >"$WORK/b0"; : >"$WORK/b1"
for _ in $(seq "$REPEAT"); do
  "$BUILD/tools/blockpp" --port "$VELK_PORT" --idle 0 --seconds "$SECONDS_PER_RUN" | rate >>"$WORK/b0"
  "$BUILD/tools/blockpp" --port "$VELK_PORT" --idle "$IDLE" --seconds "$SECONDS_PER_RUN" | rate >>"$WORK/b1"
done
b0=$(median <"$WORK/b0"); b1=$(median <"$WORK/b1")
echo "BLPOP-pingpong idle=0 rate=$b0 idle=$IDLE rate=$b1 ratio=$(ratio "$b1" "$b0")"

# Eviction: the same SET load (about twice the limit) on a fresh server with
# a limit and on a fresh one without, REPEAT rounds; the peak is the limited
# server's resident high-water mark against the limit.
LIMIT_MB=${LIMIT_MB:-64}
start_limited() {  # port, maxmemory
  mkdir -p "$WORK/$1"
  printf 'MemoryManagement:\n  MaxMemory: "%s"\n  MaxMemoryPolicy: "allkeys-lru"\n' "$2" >"$WORK/$1/conf.yaml"
  (cd "$WORK/$1" && NETWORK_PORT=$1 NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/velk-server" -conf "$WORK/$1/conf.yaml" >"$WORK/$1/velk.log" 2>&1) &
  LIMITED_PID=$!
  PIDS="$PIDS $LIMITED_PID"
  wait_port "$1"
}
fill() {  # port: SETs of 1 KB values over 2x the limit's worth of keys
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --keyspace $((LIMIT_MB * 2 * 1024)) --datasize 1024 \
    --seq 1 --requests $((LIMIT_MB * 2 * 1024)) --pipeline 16 --cmd "SET __key__ __data__" | rate
}
: >"$WORK/e1"; : >"$WORK/e0"; : >"$WORK/hwm"
for _ in $(seq "$REPEAT"); do
  start_limited $((VELK_PORT + 1)) "${LIMIT_MB}mb"
  p1=$LIMITED_PID
  start_limited $((VELK_PORT + 2)) "0"
  p0=$LIMITED_PID
  fill $((VELK_PORT + 1)) >>"$WORK/e1"
  fill $((VELK_PORT + 2)) >>"$WORK/e0"
  awk '/^VmHWM:/ {print $2 * 1024}' "/proc/$p1/status" >>"$WORK/hwm"
  kill "$p1" "$p0"
  wait "$p1" "$p0" 2>/dev/null || true
done
e1=$(median <"$WORK/e1"); e0=$(median <"$WORK/e0")
peak=$(sort -n "$WORK/hwm" | tail -1)
limit=$((LIMIT_MB * 1024 * 1024))
echo "SET-over-limit limited=$e1 unlimited=$e0 ratio=$(ratio "$e1" "$e0") peak_rss=$peak limit=$limit overshoot=$(ratio "$peak" "$limit")"
