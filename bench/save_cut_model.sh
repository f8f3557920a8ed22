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
SEEDS=${SEEDS:-40}

. "$ROOT/bench/seeds.sh"
run_seeds save_cut_model "${RUNS:-both}"
