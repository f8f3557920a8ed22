#!/bin/bash
# Keyspace benchmark: GET/SET 50/50 against velk-server and against the null
# responder in the same run (ratios, medians of REPEAT runs), and the resident
# memory growth per key for 1,000,000 "key:%012d" keys with 32-byte values.
#
# Usage: bench/keyspace_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-/work/shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6459}
NULL_PORT=${NULL_PORT:-6490}

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j4 --target velk-server >/dev/null
mkdir -p "$BUILD/tools"
for t in kvload nullresp; do
  [ "$BUILD/tools/$t" -nt "$TOOLS/$t.cpp" ] ||
    g++ -O2 -std=c++20 -pthread -o "$BUILD/tools/$t" "$TOOLS/$t.cpp"
done
KVLOAD="$BUILD/tools/kvload"

WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

wait_port() {
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "port $1 did not open" >&2; exit 1; }
    sleep 0.1
  done
}

start_velk() {
  touch "$WORK/conf.yaml"
  (cd "$WORK" && NETWORK_PORT=$VELK_PORT NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec "$BUILD/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk.log" 2>&1) &
  VELK_PID=$!
  PIDS="$PIDS $VELK_PID"
  wait_port "$VELK_PORT"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

ops() { "$KVLOAD" --port "$1" "$@" | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

"$BUILD/tools/nullresp" --port "$NULL_PORT" >/dev/null 2>&1 &
PIDS="$PIDS $!"
wait_port "$NULL_PORT"
start_velk

LOAD="--threads 2 --conns 25 --keyspace 100000 --datasize 32 --setratio 0.5 --seconds $SECONDS_PER_RUN"
# Fill the keyspace first so GETs hit.
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 10 --keyspace 100000 --datasize 32 \
  --setratio 1 --seq 1 --requests 100000 >/dev/null

for pl in 1 16; do
  : >"$WORK/v" ; : >"$WORK/n"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    # shellcheck disable=SC2086
    "$KVLOAD" --port "$VELK_PORT" $LOAD --pipeline $pl | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p' >>"$WORK/v"
    # shellcheck disable=SC2086
    "$KVLOAD" --port "$NULL_PORT" $LOAD --pipeline $pl | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p' >>"$WORK/n"
    r=$((r + 1))
  done
  v=$(median <"$WORK/v"); n=$(median <"$WORK/n")
  echo "GET/SET 50/50 pipeline=$pl velk=$v null=$n ratio=$(awk -v a="$v" -v b="$n" 'BEGIN {printf "%.3f", a / b}')"
done

# Memory: a fresh server, 1,000,000 keys in order.
kill "$VELK_PID"; wait "$VELK_PID" 2>/dev/null || true
start_velk
before=$(rss_kb "$VELK_PID")
"$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 10 --keyspace 1000000 --datasize 32 \
  --setratio 1 --seq 1 --requests 1000000 >/dev/null
sleep 1
after=$(rss_kb "$VELK_PID")
echo "memory: rss_before_kb=$before rss_after_kb=$after bytes_per_key=$(awk -v a="$after" -v b="$before" \
  'BEGIN {printf "%.1f", (a - b) * 1024 / 1000000}')"
