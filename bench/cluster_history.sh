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
export VELK_HISTORY_MOVES=${MOVES:-12}

. "$ROOT/bench/seeds.sh"
run_seeds cluster_history
