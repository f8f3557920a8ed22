#!/bin/bash
# Background save benchmark, one run: KEYS keys of 32 bytes; GET/SET 50/50 at
# pipeline 16 without saves and during back-to-back BGSAVEs, and against the
# null responder (medians of REPEAT alternated rounds); the time of a SAVE and
# of a BGSAVE; the time to load the file at start (the server's own figure and
# the time to the open port) against the time `kvload --seq 1` took to fill.
#
# Usage: bench/bgsave_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
REPEAT=${REPEAT:-3}
KEYS=${KEYS:-1000000}
VELK_PORT=${VELK_PORT:-6468}
NULL_PORT=${NULL_PORT:-6498}

. "$ROOT/bench/lib.sh"
build_all
start_null
export RDB_DIR="$WORK"
start_velk

cmd() {  # one inline command, its first reply line
  exec 3<>"/dev/tcp/127.0.0.1/$VELK_PORT"
  printf '%s\r\n' "$1" >&3
  read -r line <&3
  exec 3<&-
  echo "$line" | tr -d '\r'
}
now_ms() { date +%s%3N; }
saved_count() { grep -c "Background saving terminated with success." "$WORK/velk.log" || true; }

t0=$(now_ms)
"$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
  --seq 1 --setratio 1 --requests "$KEYS" >/dev/null
fill_ms=$(( $(now_ms) - t0 ))

mixed() {
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline 16 --keyspace "$KEYS" --datasize 32 \
    --setratio 0.5 --seconds "$SECONDS_PER_RUN" | rate
}

# Back-to-back BGSAVEs while one load runs.
busy_run() {
  (
    end=$(( $(date +%s) + SECONDS_PER_RUN ))
    while [ "$(date +%s)" -lt "$end" ]; do
      cmd BGSAVE >/dev/null
      sleep 0.05
    done
  ) &
  SAVER=$!
  mixed "$VELK_PORT"
  wait $SAVER
}

# REPEAT rounds of null, quiet and busy runs, alternated; medians.
: >"$WORK/null"; : >"$WORK/quiet"; : >"$WORK/busy"
before_saves=$(saved_count)
r=0
while [ $r -lt "$REPEAT" ]; do
  mixed "$NULL_PORT" >>"$WORK/null"
  mixed "$VELK_PORT" >>"$WORK/quiet"
  busy_run >>"$WORK/busy"
  r=$((r + 1))
done
saves_during=$(( $(saved_count) - before_saves ))
null=$(median <"$WORK/null"); quiet=$(median <"$WORK/quiet"); busy=$(median <"$WORK/busy")
while [ "$(cmd BGSAVE)" != "+Background saving started" ]; do sleep 0.05; done
n=$(saved_count)
while [ "$(saved_count)" -le "$n" ]; do sleep 0.05; done

t0=$(now_ms); cmd SAVE >/dev/null; save_ms=$(( $(now_ms) - t0 ))
n=$(saved_count)
t0=$(now_ms); cmd BGSAVE >/dev/null
while [ "$(saved_count)" -le "$n" ]; do sleep 0.01; done
bgsave_ms=$(( $(now_ms) - t0 ))

# Load time: a second server on the same file.
kill "$VELK_PID"; wait "$VELK_PID" 2>/dev/null || true
t0=$(now_ms)
start_velk
load_ms=$(( $(now_ms) - t0 ))
# The server's own figure: the load alone, without the process start.
loaded_ms=$(sed -n 's/.*DB loaded from disk: \([0-9.]*\) seconds.*/\1/p' "$WORK/velk.log" | awk '{printf "%d", $1 * 1000}')

echo "mixed pipeline=16 quiet/null=$(ratio "$quiet" "$null") during-bgsave/null=$(ratio "$busy" "$null") during-bgsave/quiet=$(ratio "$busy" "$quiet") saves_finished_during=$saves_during"
echo "save_ms=$save_ms bgsave_ms=$bgsave_ms bgsave/save=$(ratio "$bgsave_ms" "$save_ms")"
echo "fill_ms=$fill_ms start_to_port_ms=$load_ms loaded_ms=$loaded_ms start/fill=$(ratio "$load_ms" "$fill_ms") loaded/fill=$(ratio "$loaded_ms" "$fill_ms")"
