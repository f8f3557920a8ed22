#!/bin/bash
# Append-only file benchmark, one run: SET of 32-byte values from 50
# connections at pipelines 1 and 16 with the file off, under everysec and
# under always, and under everysec while back-to-back BGREWRITEAOFs rewrite
# KEYS keys; each against the file off (and the null responder).
#
# Usage: bench/aof_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
KEYS=${KEYS:-1000000}
VELK_PORT=${VELK_PORT:-6469}
NULL_PORT=${NULL_PORT:-6499}

. "$ROOT/bench/lib.sh"
build_all
start_null
export RDB_DIR="$WORK"

cmd() {  # one inline command, its first reply line
  exec 3<>"/dev/tcp/127.0.0.1/$VELK_PORT"
  printf '%s\r\n' "$1" >&3
  read -r line <&3
  exec 3<&-
  echo "$line" | tr -d '\r'
}
rewrites() { grep -c "Background AOF rewrite finished successfully" "$WORK/velk.log" || true; }

# A fresh server with the file off or on under a policy.
restart() {
  [ -n "${VELK_PID:-}" ] && { kill "$VELK_PID"; wait "$VELK_PID" 2>/dev/null || true; }
  rm -rf "$WORK/appendonlydir"
  if [ "$1" = off ]; then
    : >"$WORK/conf.yaml"
  else
    printf 'AppendOnlyMode:\n  AppendOnly: "yes"\n  AppendFSync: "%s"\n' "$1" >"$WORK/conf.yaml"
  fi
  start_velk
}

set_load() {  # port pipeline
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline "$2" --keyspace 100000 --datasize 32 \
    --setratio 1 --seconds "$SECONDS_PER_RUN" | rate
}

declare -A r
for p in 1 16; do r[null,$p]=$(set_load "$NULL_PORT" "$p"); done
for mode in off everysec always; do
  restart "$mode"
  for p in 1 16; do r[$mode,$p]=$(set_load "$VELK_PORT" "$p"); done
done

# Rewrites of KEYS keys while the load runs.
restart everysec
"$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
  --seq 1 --setratio 1 --requests "$KEYS" >/dev/null
for p in 1 16; do
  (
    end=$(( $(date +%s) + SECONDS_PER_RUN ))
    while [ "$(date +%s)" -lt "$end" ]; do
      cmd BGREWRITEAOF >/dev/null
      sleep 0.05
    done
  ) &
  RW=$!
  before=$(rewrites)
  r[rewrite,$p]=$(set_load "$VELK_PORT" "$p")
  r[rewrites,$p]=$(( $(rewrites) - before ))
  wait $RW
done

echo "load_average=$(cut -d' ' -f1-3 /proc/loadavg)"
for p in 1 16; do
  echo "SET pipeline=$p off/null=$(ratio "${r[off,$p]}" "${r[null,$p]}")" \
    "everysec/off=$(ratio "${r[everysec,$p]}" "${r[off,$p]}")" \
    "always/off=$(ratio "${r[always,$p]}" "${r[off,$p]}")" \
    "during-rewrite/off=$(ratio "${r[rewrite,$p]}" "${r[off,$p]}")" \
    "rewrites_finished_during=${r[rewrites,$p]}"
done
