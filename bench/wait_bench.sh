#!/bin/bash
# WAIT latency, one run: a master and one replica on loopback; ROUNDS rounds
# of SET then WAIT 1 1000 from one connection, each exchange timed, median
# and 99th percentile beside the plain SET round trip; once on a quiet
# master and once with WRITERS connections keeping pipelined SETs in flight.
#
# Usage: bench/wait_bench.sh [build-dir]   (default build/release)
# VELK_BIN runs another server binary (e.g. an older build) instead.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
ROUNDS=${ROUNDS:-1000}
WRITERS=${WRITERS:-50}
VELK_PORT=${VELK_PORT:-6578}
NULL_PORT=${NULL_PORT:-6608}
R1_PORT=${R1_PORT:-6579}

. "$ROOT/bench/lib.sh"
build_all
BIN=${VELK_BIN:-$BUILD/velk-server}
[ "$BUILD/tools/waitlat" -nt "$ROOT/bench/waitlat.cpp" ] ||
  g++ -O2 -std=c++20 -pthread -o "$BUILD/tools/waitlat" "$ROOT/bench/waitlat.cpp"

start_server() {  # port dir [env...]
  local port=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  touch "$dir/conf.yaml"
  port_unused "$port"
  (cd "$dir" && for kv in NETWORK_PORT="$port" NETWORK_BIND=127.0.0.1 "$@"; do export "$kv"; done &&
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BIN" -conf "$dir/conf.yaml" >"$dir/velk.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$port"
}

start_server "$VELK_PORT" "$WORK/master"
start_server "$R1_PORT" "$WORK/r1" REPLICA_OF="127.0.0.1 $VELK_PORT"
until grep -q "MASTER <-> REPLICA sync: Finished with success" "$WORK/r1/velk.log"; do sleep 0.1; done

run() {  # writers
  ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$BUILD/tools/waitlat" --port "$VELK_PORT" --rounds "$ROUNDS" \
    --writers "$1" --pipeline 16 --replicas 1 --timeout 1000
}
echo "wait_bench rounds=$ROUNDS (microseconds)"
run 0
run "$WRITERS"
