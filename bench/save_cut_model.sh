#!/bin/bash
# The save and replication model, long: SEEDS seeds from FIRST, each a run
# of the snapshot cut and a run of the replica sync (or RUNS=snapshot or
# RUNS=replica), JOBS at a time, against a release build. The VELK_MODEL_*
# variables of tests/model/save_cut_model.h apply (COMMANDS, ROUNDS, ...:
# VELK_MODEL_COMMANDS=3000 for longer runs). Prints one line per run and
# the report of each failure; exits 1 when a run failed.
#
# Usage: bench/save_cut_model.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
FIRST=${FIRST:-1}
SEEDS=${SEEDS:-40}
JOBS=${JOBS:-2}
RUNS=${RUNS:-both}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 4 --target save_cut_model velk-server >/dev/null

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# Each job takes every JOBS-th seed.
for j in $(seq 0 $((JOBS - 1))); do
  (
    for s in $(seq $((FIRST + j)) "$JOBS" $((FIRST + SEEDS - 1))); do
      "$BUILD/bench/save_cut_model" "$s" 1 "$RUNS" | grep -v ' runs failed$' || true
    done >"$OUT/job$j"
  ) &
done
wait
cat "$OUT"/job*
failed=$(cat "$OUT"/job* | grep -c '^FAIL ' || true)
echo "$failed of $(cat "$OUT"/job* | grep -c -E '^(ok|FAIL) ') runs failed"
[ "$failed" -eq 0 ]
