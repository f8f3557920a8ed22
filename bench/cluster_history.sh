#!/bin/bash
# The cluster history, long: SEEDS seeds from FIRST, each a run of MOVES
# slot moves under WAIT-confirmed writes, every move killing its source or
# its target, JOBS runs at a time, against a release build. The
# VELK_HISTORY_* variables of tests/model/cluster_history.h apply:
# VELK_HISTORY_TLS=0 runs the same history over plain TCP,
# VELK_HISTORY_FAILOVER=1 lets replicas take a killed master's place,
# VELK_HISTORY_NODE_TIMEOUT sets the node timeout. Prints one line per run
# and the report of each failure; exits 1 when a run failed.
#
# Usage: bench/cluster_history.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
FIRST=${FIRST:-1}
SEEDS=${SEEDS:-10}
JOBS=${JOBS:-2}
export VELK_HISTORY_MOVES=${MOVES:-12}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 4 --target cluster_history velk-server >/dev/null

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# Each job takes every JOBS-th seed.
for j in $(seq 0 $((JOBS - 1))); do
  (
    for s in $(seq $((FIRST + j)) "$JOBS" $((FIRST + SEEDS - 1))); do
      "$BUILD/bench/cluster_history" "$s" 1 | grep -v ' runs failed$' || true
    done >"$OUT/job$j"
  ) &
done
wait
cat "$OUT"/job*
failed=$(cat "$OUT"/job* | grep -c '^FAIL ' || true)
echo "$failed of $(cat "$OUT"/job* | grep -c -E '^(ok|FAIL) ') runs failed"
[ "$failed" -eq 0 ]
