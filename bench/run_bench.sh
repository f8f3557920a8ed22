#!/usr/bin/env bash
# PING throughput of velk-server against the null responder on loopback, at
# pipeline 1 and 16 with 50 connections; prints the velk/null ratios.
# Usage: bench/run_bench.sh [seconds-per-run]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECS=${1:-5}
VELK_PORT=${VELK_PORT:-6471}
NULL_PORT=${NULL_PORT:-6472}

. "$ROOT/bench/lib.sh"
build_all
start_velk
start_null

ops() {  # port pipeline
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline "$2" --seconds "$SECS" --cmd "PING" |
    sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'
}

for P in 1 16; do
  v1=$(ops "$VELK_PORT" "$P"); n1=$(ops "$NULL_PORT" "$P")
  v2=$(ops "$VELK_PORT" "$P"); n2=$(ops "$NULL_PORT" "$P")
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
