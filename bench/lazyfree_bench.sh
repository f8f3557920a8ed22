#!/usr/bin/env bash
# The longest pause of a steady writer while a large set is freed: UNLINK
# (freed on a worker) of 5M and 10M members, FLUSHALL ASYNC of a 5M-member
# set and of 5M string keys, a DEL of 10M and a FLUSHALL of a 5M-member set
# (both freed on the loop), each on a fresh server. With BEFORE=<binary> the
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

run() {  # binary label
  for how in "UNLINK 5000000" "UNLINK 10000000" "FLUSHALL 5000000" "FLUSHKEYS 5000000" "DEL 10000000" "FLUSHSYNC 5000000"; do
    set -- "$1" "$2" $how
    serve_fresh "$1"
    printf '%-7s ' "$2"
    "$WORK/lazyfree_gap" "$VELK_PORT" "$4" "$3" "$SECONDS_AFTER"
  done
  stop_velk
}

[ -z "${BEFORE:-}" ] || run "$BEFORE" before
run "$BUILD/velk-server" after
