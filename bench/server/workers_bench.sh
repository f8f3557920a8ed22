#!/usr/bin/env bash
# The worker table: for PING, GET/SET, LPUSH, HSET and SADD at 50 and 200
# connections and pipelines 1 and 16, the ops/s of the server with the
# shipped worker counts, with both worker counts at 1, and of the null
# responder with 1 thread and with as many threads as the server has cores;
# then the ratios. Server and load run pinned to separate cores. Each cell
# is the median of REPEAT rounds that alternate the four targets.
# Usage: bench/server/workers_bench.sh
#   SERVER_CPUS=0-3 LOAD_CPUS=4-7 SECS=5 REPEAT=3 (defaults) choose the cores,
#   the seconds per measurement and the rounds per cell; CMDS="GET/SET LPUSH"
#   measures only those rows.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
SECS=${SECS:-5}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6381}
NULL_PORT=${NULL_PORT:-6385}
. "$ROOT/bench/lib.sh"

build_all
CORES=$(taskset -c "$SERVER_CPUS" nproc)

# A server pinned to the server cores; extra environment in $1.
start_pinned_velk() {
  local port=$1 dir=$WORK/velk-$1
  shift
  port_unused "$port"
  mkdir -p "$dir" && touch "$dir/conf.yaml"
  (cd "$dir" && exec env NETWORK_PORT="$port" NETWORK_BIND=127.0.0.1 "$@" \
    taskset -c "$SERVER_CPUS" "$BUILD/velk-server" -conf "$dir/conf.yaml" >"$dir/log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$port"
}

start_pinned_null() {
  port_unused "$1"
  taskset -c "$SERVER_CPUS" "$BUILD/tools/nullresp" --port "$1" --threads "$2" >/dev/null 2>&1 &
  PIDS="$PIDS $!"
  wait_port "$1"
}

DEFAULTS=$VELK_PORT
SINGLE=$((VELK_PORT + 1))
NULL1=$NULL_PORT
NULLN=$((NULL_PORT + 1))
start_pinned_velk $DEFAULTS
start_pinned_velk $SINGLE NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1
start_pinned_null $NULL1 1
start_pinned_null $NULLN "$CORES"

# ops/s of one load line against one port.
load() {
  local port=$1 conns=$2 pipe=$3 name=$4
  local args=(--port "$port" --threads 4 --conns $((conns / 4)) --pipeline "$pipe" --seconds "$SECS"
    --keyspace 100000 --datasize 32)
  case $name in
    PING) args+=(--cmd "PING") ;;
    GET/SET) args+=(--setratio 0.5) ;;
    LPUSH) args+=(--cmd "LPUSH __key__ __data__") ;;
    HSET) args+=(--cmd "HSET __key__ f__rand__ __data__") ;;
    SADD) args+=(--cmd "SADD __key__ __rand__") ;;
  esac
  taskset -c "$LOAD_CPUS" "$KVLOAD" "${args[@]}" | rate
}

echo "server cores: $SERVER_CPUS ($CORES), load cores: $LOAD_CPUS, medians of $REPEAT x $SECS s per cell"
printf "%-8s %-10s %10s %10s %10s %10s  %8s %8s %8s\n" cmd "conns,pipe" defaults workers=1 null-1 "null-$CORES" \
  "def/w1" "w1/null1" "def/nullN"
# Every command starts from empty servers: keys left by another command's
# type would answer with type errors.
flush() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'FLUSHALL\r\n' >&3
  read -r _ <&3
  exec 3<&-
}

for name in ${CMDS:-PING GET/SET LPUSH HSET SADD}; do
  flush $DEFAULTS
  flush $SINGLE
  for conns in 50 200; do
    for pipe in 1 16; do
      : >"$WORK/d"; : >"$WORK/s"; : >"$WORK/n1"; : >"$WORK/nn"
      for _ in $(seq "$REPEAT"); do
        load $DEFAULTS $conns $pipe $name >>"$WORK/d"
        load $SINGLE $conns $pipe $name >>"$WORK/s"
        load $NULL1 $conns $pipe $name >>"$WORK/n1"
        load $NULLN $conns $pipe $name >>"$WORK/nn"
      done
      d=$(median <"$WORK/d"); s=$(median <"$WORK/s")
      n1=$(median <"$WORK/n1"); nn=$(median <"$WORK/nn")
      printf "%-8s %-10s %10.0f %10.0f %10.0f %10.0f  %8s %8s %8s\n" "$name" "$conns,$pipe" "$d" "$s" "$n1" "$nn" \
        "$(ratio "$d" "$s")" "$(ratio "$s" "$n1")" "$(ratio "$d" "$nn")"
    done
  done
done
