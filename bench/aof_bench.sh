#!/bin/bash
# Append-only file benchmark, one run: SET of 32-byte values from 50
# connections at pipelines 1 and 16 with the file off, under everysec and
# under always, and under everysec while back-to-back BGREWRITEAOFs rewrite
# KEYS keys; each against the file off (and the null responder). The
# rewrite rows are measured against the file off holding the same KEYS keys,
# and report the share of samples that found a rewrite in progress.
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
auto_rewrites() { grep -c "Starting automatic rewriting of AOF" "$WORK/velk.log" || true; }
rewriting() {  # 1 while a rewrite is in progress
  exec 4<>"/dev/tcp/127.0.0.1/$VELK_PORT"
  printf 'INFO persistence\r\n' >&4
  local v=0
  while read -r -t 2 line <&4; do
    case "$line" in aof_rewrite_in_progress:*) v=${line#*:}; v=${v%$'\r'}; break ;; esac
  done
  exec 4<&-
  echo "$v"
}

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

fill() {  # keys 0..KEYS-1, the load's keys among them
  "$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
    --seq 1 --setratio 1 --requests "$KEYS" >/dev/null
}

declare -A r
for p in 1 16; do r[null,$p]=$(set_load "$NULL_PORT" "$p"); done
for mode in off everysec always; do
  restart "$mode"
  for p in 1 16; do
    before=$(auto_rewrites)
    r[$mode,$p]=$(set_load "$VELK_PORT" "$p")
    r[auto,$mode,$p]=$(( $(auto_rewrites) - before ))
  done
done

# The file off holding KEYS keys: the base of the rewrite rows.
restart off
fill
for p in 1 16; do r[offkeys,$p]=$(set_load "$VELK_PORT" "$p"); done

# Rewrites of KEYS keys while the load runs: a BGREWRITEAOF every 50 ms
# (answered "already in progress" while one runs), and a sample of whether
# one is in progress.
restart everysec
fill
for p in 1 16; do
  (
    end=$(( $(date +%s) + SECONDS_PER_RUN ))
    n=0 busy=0
    while [ "$(date +%s)" -lt "$end" ]; do
      cmd BGREWRITEAOF >/dev/null
      sleep 0.05
      n=$((n + 1)) busy=$((busy + $(rewriting)))
    done
    echo "$busy $n" >"$WORK/busy.$p"
  ) &
  RW=$!
  before=$(rewrites)
  r[rewrite,$p]=$(set_load "$VELK_PORT" "$p")
  r[rewrites,$p]=$(( $(rewrites) - before ))
  wait $RW
  read -r busy n <"$WORK/busy.$p"
  r[busy,$p]=$(ratio "$busy" "$n")
done

echo "load_average=$(cut -d' ' -f1-3 /proc/loadavg)"
for p in 1 16; do
  echo "SET pipeline=$p off/null=$(ratio "${r[off,$p]}" "${r[null,$p]}")" \
    "everysec/off=$(ratio "${r[everysec,$p]}" "${r[off,$p]}")" \
    "always/off=$(ratio "${r[always,$p]}" "${r[off,$p]}")" \
    "during-rewrite/off-same-keys=$(ratio "${r[rewrite,$p]}" "${r[offkeys,$p]}")" \
    "off-same-keys/off=$(ratio "${r[offkeys,$p]}" "${r[off,$p]}")" \
    "rewrites_finished_during=${r[rewrites,$p]}" "rewriting_share=${r[busy,$p]}" \
    "auto_rewrites_everysec=${r[auto,everysec,$p]}"
done
