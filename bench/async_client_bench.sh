#!/usr/bin/env bash
# The asynchronous client against kvload, in one run: 100000 PINGs queued on
# one context driven by the event loop (bench/async_client_bench.cpp) and
# kvload on one connection with 100000 in flight, twice each; then the
# reader's parse rate. Usage: bench/async_client_bench.sh
#   SERVER_CPUS and LOAD_CPUS pin the server and the clients apart.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/bench}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
VELK_PORT=${VELK_PORT:-6471}
NULL_PORT=${NULL_PORT:-6491}
. "$ROOT/bench/lib.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF -DVELK_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target velk-server async_client_bench >/dev/null
build_all
start_velk
BENCH=$BUILD/bench/async_client_bench
pin() { ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$@"; }
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for _ in 1 2; do
  k=$("$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 1 --pipeline 100000 --requests 100000 --cmd PING | rate)
  a=$(VELK_BENCH_PORT=$VELK_PORT pin "$BENCH" --benchmark_filter=AsyncPing 2>/dev/null |
    sed -n 's/.*pings_per_s=\([0-9.]*[kM]*\).*/\1/p' |
    awk '{n = $1 + 0; if ($1 ~ /k$/) n *= 1e3; if ($1 ~ /M$/) n *= 1e6; print n}')
  echo "PING one connection: async client $a/s, kvload $k/s, ratio $(ratio "$a" "$k")"
done
pin "$BENCH" --benchmark_filter=ReaderParse 2>/dev/null | grep BM_
