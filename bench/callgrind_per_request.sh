#!/bin/bash
# Instructions per request of a Release server under callgrind, one loop
# thread: N fresh-key requests at pipeline 16 per command, each on a fresh
# server. Prints the handler path (processCommand) and the loop without the
# shutdown, per request. Instruction counts do not depend on the machine's
# load. Usage: bench/callgrind_per_request.sh [server] [requests]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SERVER=${1:-$ROOT/build/release/velk-server}
N=${2:-20000}
BUILD=${BUILD:-$ROOT/build/release}
TOOLS=${TOOLS:-/work/shared/tools}
VELK_PORT=${VELK_PORT:-16491}
NULL_PORT=${NULL_PORT:-16492}
NO_BUILD=1
. "$ROOT/bench/lib.sh"
build_all

per_request() {  # file function
  callgrind_annotate --inclusive=yes "$1" 2>/dev/null | grep -m1 "$2" |
    awk -v n="$N" '{gsub(",", "", $1); printf "%.0f", $1 / n}'
}

for cmd in "SET __key__ __data__" "LPUSH __key__ __data__"; do
  port_unused "$VELK_PORT"
  out="$WORK/cg.out"
  touch "$WORK/conf.yaml"
  (cd "$WORK" && NETWORK_PORT=$VELK_PORT NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec valgrind --tool=callgrind --callgrind-out-file="$out" "$SERVER" -conf "$WORK/conf.yaml" >"$WORK/velk.log" 2>&1) &
  pid=$!
  i=0
  until (exec 3<>"/dev/tcp/127.0.0.1/$VELK_PORT") 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 600 ] || { echo "server did not open" >&2; exit 1; }; sleep 0.1
  done
  "$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 1 --pipeline 16 --requests "$N" \
    --seq 1 --keyspace 1000000000 --cmd "$cmd" >/dev/null
  kill -INT $pid; wait $pid || true
  pc=$(per_request "$out" 'engine::processCommand(')
  loop=$(per_request "$out" 'EventLoop::Main')
  shut=$(per_request "$out" 'shutdownFromCron')
  echo "${cmd%% *} processCommand=$pc loop_without_shutdown=$((loop - shut))"
  rm -f "$out"
done
