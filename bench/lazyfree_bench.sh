#!/usr/bin/env bash
# The longest pause of a steady writer while a large set is freed: UNLINK
# (freed on a worker) of 5M and 10M members, FLUSHALL ASYNC of a 5M-member
# set and of 5M string keys, a DEL of 10M and a FLUSHALL of a 5M-member set
# (both freed on the loop), FLUSHALL ASYNC of 3M keys with a time to live
# and of 3M keys on a cluster node (the expiry table and the slot index go
# with the keys), and UNLINK of a 3M-member sorted set, each on a fresh
# server. CASES="UNLINK 5000000 ..." picks the runs. With BEFORE=<binary> the
# same runs go to that build first, for a before/after comparison in one run.
# Usage: bench/lazyfree_bench.sh   (builds build/release first)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
VELK_PORT=${VELK_PORT:-6372}
NULL_PORT=0
SECONDS_AFTER=${SECONDS_AFTER:-3}
. "$ROOT/bench/lib.sh"

build_all
g++ -O2 -std=c++20 -pthread -o "$WORK/lazyfree_gap" "$ROOT/bench/lazyfree_gap.cpp"

CASES=${CASES:-UNLINK 5000000 UNLINK 10000000 FLUSHALL 5000000 FLUSHKEYS 5000000 DEL 10000000 FLUSHSYNC 5000000 FLUSHTTL 3000000 FLUSHCLUSTER 3000000 ZUNLINK 3000000}
CLUSTER_YAML='Cluster:
  ClusterEnabled: "yes"
'

run() {  # binary label
  local bin=$1 label=$2
  set -- $CASES
  while [ $# -ge 2 ]; do
    if [ "$1" = FLUSHCLUSTER ]; then serve_fresh "$bin" "$CLUSTER_YAML"; else serve_fresh "$bin"; fi
    printf '%-7s ' "$label"
    "$WORK/lazyfree_gap" "$VELK_PORT" "$2" "$1" "$SECONDS_AFTER"
    shift 2
  done
  stop_velk
}

[ -z "${BEFORE:-}" ] || run "$BEFORE" before
run "$BUILD/velk-server" after
