#!/bin/bash
# Cluster routing benchmark, one run (medians of REPEAT runs, as ratios):
# - GET/SET 50/50 at pipeline 16 against a one-master cluster that owns every
#   slot, against the same server without cluster mode, and the null responder;
# - GET answered with MOVED (a node owning no slot) against GET served;
# - CLUSTER COUNTKEYSINSLOT and GETKEYSINSLOT (10 keys) on random slots with
#   1M keys loaded, against the null responder.
#
# Usage: bench/cluster_routing_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6461}
NULL_PORT=${NULL_PORT:-6492}
OWNER_PORT=${OWNER_PORT:-6520}
EMPTY_PORT=${EMPTY_PORT:-6521}

. "$ROOT/bench/lib.sh"
build_all

start_null
start_velk

cmd() {  # port, words...
  local port=$1; shift
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  local req="*$#\r\n"
  for w in "$@"; do req+="\$${#w}\r\n$w\r\n"; done
  printf "$req" >&3
  timeout 1 cat <&3 || true
  exec 3<&-
}

start_node() {  # port
  local d="$WORK/node$1"; mkdir -p "$d"
  printf 'Cluster:\n  ClusterEnabled: "yes"\n' >"$d/conf.yaml"
  (cd "$d" && NETWORK_PORT=$1 NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/velk-server" -conf "$d/conf.yaml" >"$d/velk.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$1"
}
start_node "$OWNER_PORT"
start_node "$EMPTY_PORT"
# The owner takes every slot in one ADDSLOTS.
slots=$(seq 0 16383 | tr '\n' ' ')
# shellcheck disable=SC2086
cmd "$OWNER_PORT" CLUSTER ADDSLOTS $slots >/dev/null
cmd "$EMPTY_PORT" CLUSTER MEET 127.0.0.1 "$OWNER_PORT" >/dev/null
n=0
until cmd "$EMPTY_PORT" CLUSTER INFO | grep -aq 'cluster_state:ok' &&
      cmd "$OWNER_PORT" CLUSTER INFO | grep -aq 'cluster_state:ok'; do
  n=$((n + 1)); [ $n -lt 100 ] || { echo "cluster did not form" >&2; exit 1; }
  sleep 0.2
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

run3() {  # file, port, kvload args...
  local f=$1 port=$2; shift 2
  "$KVLOAD" --port "$port" "$@" | rate >>"$f"
}

LOAD="--threads 2 --conns 25 --keyspace 100000 --datasize 32 --pipeline 16 --seconds $SECONDS_PER_RUN"
for port in "$VELK_PORT" "$OWNER_PORT"; do
  "$KVLOAD" --port "$port" --threads 1 --conns 10 --keyspace 100000 --datasize 32 \
    --setratio 1 --seq 1 --requests 100000 >/dev/null
done
: >"$WORK/v"; : >"$WORK/c"; : >"$WORK/n"; : >"$WORK/get"; : >"$WORK/moved"; : >"$WORK/nget"
r=0
while [ "$r" -lt "$REPEAT" ]; do
  # shellcheck disable=SC2086
  run3 "$WORK/v" "$VELK_PORT" $LOAD --setratio 0.5
  # shellcheck disable=SC2086
  run3 "$WORK/c" "$OWNER_PORT" $LOAD --setratio 0.5
  # shellcheck disable=SC2086
  run3 "$WORK/n" "$NULL_PORT" $LOAD --setratio 0.5
  # shellcheck disable=SC2086
  run3 "$WORK/get" "$OWNER_PORT" $LOAD --setratio 0
  # shellcheck disable=SC2086
  run3 "$WORK/moved" "$EMPTY_PORT" $LOAD --setratio 0
  # shellcheck disable=SC2086
  run3 "$WORK/nget" "$NULL_PORT" $LOAD --setratio 0
  r=$((r + 1))
done
v=$(median <"$WORK/v"); c=$(median <"$WORK/c"); nn=$(median <"$WORK/n")
g=$(median <"$WORK/get"); m=$(median <"$WORK/moved"); ng=$(median <"$WORK/nget")
echo "GET/SET 50/50 pipeline=16 plain=$v cluster=$c null=$nn"
echo "cluster/plain=$(ratio "$c" "$v") cluster/null=$(ratio "$c" "$nn") plain/null=$(ratio "$v" "$nn")"
echo "GET pipeline=16 served=$g moved=$m null=$ng"
echo "moved/served=$(ratio "$m" "$g") moved/null=$(ratio "$m" "$ng") served/null=$(ratio "$g" "$ng")"

# 1M keys on the owner, then slot queries on random slots.
"$KVLOAD" --port "$OWNER_PORT" --threads 2 --conns 10 --keyspace 1000000 --datasize 16 \
  --setratio 1 --seq 1 --requests 1000000 --pipeline 16 >/dev/null
echo "owner keys: $(cmd "$OWNER_PORT" DBSIZE | tr -d ':\r\n')"
SLOTQ="--threads 2 --conns 25 --keyspace 16384 --pipeline 16 --seconds $SECONDS_PER_RUN"
: >"$WORK/count"; : >"$WORK/getk"; : >"$WORK/ncount"
r=0
while [ "$r" -lt "$REPEAT" ]; do
  # shellcheck disable=SC2086
  run3 "$WORK/count" "$OWNER_PORT" $SLOTQ --cmd "CLUSTER COUNTKEYSINSLOT __rand__"
  # shellcheck disable=SC2086
  run3 "$WORK/getk" "$OWNER_PORT" $SLOTQ --cmd "CLUSTER GETKEYSINSLOT __rand__ 10"
  # shellcheck disable=SC2086
  run3 "$WORK/ncount" "$NULL_PORT" $SLOTQ --cmd "CLUSTER COUNTKEYSINSLOT __rand__"
  r=$((r + 1))
done
k1=$(median <"$WORK/count"); k2=$(median <"$WORK/getk"); kn=$(median <"$WORK/ncount")
echo "1M keys: COUNTKEYSINSLOT=$k1 GETKEYSINSLOT(10)=$k2 null=$kn"
echo "countkeysinslot/null=$(ratio "$k1" "$kn") getkeysinslot/null=$(ratio "$k2" "$kn")"
