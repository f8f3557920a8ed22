#!/bin/bash
# The randomized interpreter run, long: STATES states of 100 generated and
# mutated programs each (the test suite runs 5), against the sanitized
# debug build. VELK_FUZZ_LAST names a file that receives each program
# before it runs, so the one that ends the process can be replayed.
#
# Usage: bench/lua_robust.sh [build-dir]   (default build/debug)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/debug}
STATES=${STATES:-200}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELK_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j 4 --target test_lua >/dev/null
VELK_FUZZ_STATES=$STATES "$BUILD/test_lua" --gtest_filter='Robust.RandomProgramsEndInResultOrError'
