#!/bin/bash
# Replication benchmark, one run:
# - SET throughput (2 threads x 25 connections, pipeline 16) of a master
#   without replicas and with two online replicas, each against the null
#   responder, and the replicas' lag: how long after the load stops a
#   WAIT for both takes to return;
# - a full resynchronisation of KEYS keys against SAVE plus the load of the
#   same file at start.
#
# Usage: bench/repl_bench.sh [build-dir]   (default build/release)
# REPLICA_CPUS (a taskset list) pins the replicas apart from the master.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
KEYS=${KEYS:-1000000}
VELK_PORT=${VELK_PORT:-6478}
NULL_PORT=${NULL_PORT:-6508}
R1_PORT=${R1_PORT:-6479}
R2_PORT=${R2_PORT:-6480}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

cmd() {  # one inline command to a port, its first reply line
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\r\n' "$2" >&3
  read -r line <&3
  exec 3<&-
  echo "$line" | tr -d '\r'
}
now_ms() { date +%s%3N; }

# A replica of the master in a directory of its own.
start_replica() {  # port dir
  mkdir -p "$2"
  touch "$2/conf.yaml"
  (cd "$2" && NETWORK_PORT=$1 NETWORK_BIND=127.0.0.1 REPLICA_OF="127.0.0.1 $VELK_PORT" \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec ${REPLICA_CPUS:+taskset -c "$REPLICA_CPUS"} "$BUILD/velk-server" -conf "$2/conf.yaml" >"$2/velk.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$1"
}
synced() { grep -q "MASTER <-> REPLICA sync: Finished with success" "$1/velk.log"; }

sets() {
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline 16 --keyspace 100000 --datasize 32 \
    --setratio 1 --seconds "$SECONDS_PER_RUN" | rate
}

null=$(sets "$NULL_PORT")
alone=$(sets "$VELK_PORT")
start_replica "$R1_PORT" "$WORK/r1"
start_replica "$R2_PORT" "$WORK/r2"
until synced "$WORK/r1" && synced "$WORK/r2"; do sleep 0.1; done
[ "$(cmd "$VELK_PORT" "WAIT 2 10000")" = ":2" ]
null2=$(sets "$NULL_PORT")
with=$(sets "$VELK_PORT")
t0=$(now_ms)
acks=$(cmd "$VELK_PORT" "WAIT 2 60000")
lag_ms=$(( $(now_ms) - t0 ))

echo "set_null=$null set_alone=$alone set_null_again=$null2 set_two_replicas=$with"
echo "ratio_alone_to_null=$(ratio "$alone" "$null") ratio_two_replicas_to_null=$(ratio "$with" "$null2")"
echo "ratio_two_replicas_to_alone=$(ratio "$with" "$alone") replica_lag_ms=$lag_ms (WAIT 2 answered $acks)"

# Full resynchronisation of KEYS keys against SAVE plus a load at start.
"$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
  --seq 1 --setratio 1 --requests "$KEYS" >/dev/null
total=$(cmd "$VELK_PORT" DBSIZE)
t0=$(now_ms)
[ "$(cmd "$VELK_PORT" SAVE)" = "+OK" ]
save_ms=$(( $(now_ms) - t0 ))
mkdir -p "$WORK/load"
cp "$WORK/dump.rdb" "$WORK/load/dump.rdb"
touch "$WORK/load/conf.yaml"
t0=$(now_ms)
L_PORT=$((R2_PORT + 200))
(cd "$WORK/load" && NETWORK_PORT=$L_PORT NETWORK_BIND=127.0.0.1 \
  exec "$BUILD/velk-server" -conf "$WORK/load/conf.yaml" >"$WORK/load/velk.log" 2>&1) &
LOADER=$!
PIDS="$PIDS $LOADER"
wait_port "$L_PORT"
# The port opens before the load: the first reply comes after it.
until [ "$(cmd "$L_PORT" DBSIZE)" = "$total" ]; do sleep 0.01; done
load_ms=$(( $(now_ms) - t0 ))
kill "$LOADER"
wait "$LOADER" 2>/dev/null || true
sleep 0.5
R3_PORT=$((R2_PORT + 100))
t0=$(now_ms)
start_replica "$R3_PORT" "$WORK/r3"
until synced "$WORK/r3"; do sleep 0.02; done
sync_ms=$(( $(now_ms) - t0 ))
echo "keys=$KEYS dbsize=${total#:} save_ms=$save_ms load_ms=$load_ms full_sync_ms=$sync_ms"
echo "ratio_full_sync_to_save_plus_load=$(ratio "$sync_ms" "$((save_ms + load_ms))")"
