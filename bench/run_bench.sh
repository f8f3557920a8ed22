#!/usr/bin/env bash
# PING throughput of velk-server against the null responder on loopback, at
# pipeline 1 and 16 with 50 connections; prints the velk/null ratios.
# Usage: bench/run_bench.sh [seconds-per-run]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECS=${1:-5}
OUT=$ROOT/build/bench-tools
mkdir -p "$OUT"

cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j4 --target velk-server >/dev/null
g++ -O2 -std=c++20 -pthread -o "$OUT/kvload" "$TOOLS/kvload.cpp"
g++ -O2 -std=c++20 -pthread -o "$OUT/nullresp" "$TOOLS/nullresp.cpp"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
VPORT=$(free_port)
NPORT=$(free_port)
WORK=$(mktemp -d)
: >"$WORK/conf.yaml"

# One loop thread: I/O workers off (one read and one write worker is none).
(cd "$WORK" && NETWORK_PORT=$VPORT NETWORK_BIND=127.0.0.1 GENERAL_LOG_LEVEL=warn \
  NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
  exec "$ROOT/build/release/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk.log" 2>&1) &
VPID=$!
"$OUT/nullresp" --port "$NPORT" >"$WORK/null.log" 2>&1 &
NPID=$!
cleanup() { kill "$VPID" "$NPID" 2>/dev/null || true; wait "$VPID" "$NPID" 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}
wait_port "$VPORT"
wait_port "$NPORT"

ops() {  # port pipeline
  "$OUT/kvload" --port "$1" --threads 2 --conns 25 --pipeline "$2" --seconds "$SECS" --cmd "PING" |
    sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'
}

for P in 1 16; do
  v1=$(ops "$VPORT" "$P"); n1=$(ops "$NPORT" "$P")
  v2=$(ops "$VPORT" "$P"); n2=$(ops "$NPORT" "$P")
  python3 - "$P" "$v1" "$v2" "$n1" "$n2" <<'EOF'
import sys
p, v1, v2, n1, n2 = sys.argv[1], *map(float, sys.argv[2:])
v, n = (v1 + v2) / 2, (n1 + n2) / 2
print(f"pipeline {p}: velk {v:.0f} ops/s, null {n:.0f} ops/s, ratio {v / n:.3f}")
EOF
done

# Keyspace workload: GET/SET 50/50 against the null responder, and resident
# memory per key for 1,000,000 keys.
"$ROOT/bench/keyspace_bench.sh" "$ROOT/build/release"
