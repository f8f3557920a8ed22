#!/bin/bash
# Cluster benchmark: GET/SET 50/50 at pipeline 16 against one node of an idle
# six-node cluster, against the same server without cluster mode, and against
# the null responder, in one run (ratios of medians of REPEAT runs).
#
# Usage: bench/cluster_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6459}
NULL_PORT=${NULL_PORT:-6490}
CLUSTER_BASE=${CLUSTER_BASE:-6500}

. "$ROOT/bench/lib.sh"
build_all

start_null
start_velk

# Six cluster nodes on CLUSTER_BASE..CLUSTER_BASE+5 (bus ports 10000 above).
cmd() {  # port, words...
  local port=$1; shift
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  local req="*$#\r\n"
  for w in "$@"; do req+="\$${#w}\r\n$w\r\n"; done
  printf "$req" >&3
  timeout 1 head -c 4096 <&3 || true
  exec 3<&-
}
i=0
while [ $i -lt 6 ]; do
  d="$WORK/node$i"; mkdir -p "$d"
  printf 'Cluster:\n  ClusterEnabled: "yes"\n' >"$d/conf.yaml"
  p=$((CLUSTER_BASE + i))
  (cd "$d" && NETWORK_PORT=$p NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec "$BUILD/velk-server" -conf "$d/conf.yaml" >"$d/velk.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$p"
  i=$((i + 1))
done
i=1
while [ $i -lt 6 ]; do cmd $CLUSTER_BASE CLUSTER MEET 127.0.0.1 $((CLUSTER_BASE + i)) >/dev/null; i=$((i + 1)); done
sleep 3
echo "cluster view of the measured node:"
cmd $CLUSTER_BASE CLUSTER INFO | grep -a -E 'known_nodes|cluster_state'

LOAD="--threads 2 --conns 25 --keyspace 100000 --datasize 32 --setratio 0.5 --pipeline 16 --seconds $SECONDS_PER_RUN"
for port in "$VELK_PORT" "$CLUSTER_BASE"; do
  "$KVLOAD" --port "$port" --threads 1 --conns 10 --keyspace 100000 --datasize 32 \
    --setratio 1 --seq 1 --requests 100000 >/dev/null
done
: >"$WORK/v"; : >"$WORK/c"; : >"$WORK/n"
r=0
while [ $r -lt "$REPEAT" ]; do
  # shellcheck disable=SC2086
  "$KVLOAD" --port "$VELK_PORT" $LOAD | rate >>"$WORK/v"
  # shellcheck disable=SC2086
  "$KVLOAD" --port "$CLUSTER_BASE" $LOAD | rate >>"$WORK/c"
  # shellcheck disable=SC2086
  "$KVLOAD" --port "$NULL_PORT" $LOAD | rate >>"$WORK/n"
  r=$((r + 1))
done
v=$(median <"$WORK/v"); c=$(median <"$WORK/c"); n=$(median <"$WORK/n")
echo "GET/SET 50/50 pipeline=16 plain=$v cluster_node=$c null=$n"
echo "cluster/plain=$(ratio "$c" "$v") plain/null=$(ratio "$v" "$n") cluster/null=$(ratio "$c" "$n")"
