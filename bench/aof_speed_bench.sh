#!/bin/bash
# What the append-only file costs, as ratios to the file off, from medians of
# alternated rounds: SET of 32-byte values over 100,000 keys with 50 and 200
# connections at pipelines 1 and 16, each round running the file off, under
# everysec and under always one after the other on fresh servers of the
# shipped defaults. Beside every always run at pipeline 1 the data syncs a
# second of one writer in the same directory are measured. A last table runs
# everysec over 1,000,000 keys with and without back-to-back BGREWRITEAOFs.
# With BEFORE set to another build directory (holding velk-server) both
# builds run in the same rounds, alternated.
#
# Usage: [BEFORE=dir] bench/aof_speed_bench.sh [build-dir]   (default build/release)
# SERVER_CPUS and LOAD_CPUS pin the server and the load (default 0-3, 4-7).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
KEYS=${KEYS:-1000000}
CONNS=${CONNS:-"50 200"}
VELK_PORT=${VELK_PORT:-6481}
NULL_PORT=${NULL_PORT:-6482}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}

. "$ROOT/bench/lib.sh"
build_all
[ "$BUILD/tools/fsyncrate" -nt "$ROOT/bench/fsyncrate.cpp" ] ||
  g++ -O2 -std=c++20 -o "$BUILD/tools/fsyncrate" "$ROOT/bench/fsyncrate.cpp"

declare -A BIN=([after]="$BUILD/velk-server")
BUILDS=after
if [ -n "${BEFORE:-}" ]; then
  BIN[before]="$BEFORE/velk-server"
  BUILDS="before after"
fi

# A fresh server of one build with the file off or on under a policy.
serve() {  # build mode
  local conf=""
  [ "$2" = off ] || conf=$(printf 'AppendOnlyMode:\n  AppendOnly: "yes"\n  AppendFSync: "%s"\n' "$2")
  serve_fresh "${BIN[$1]}" "$conf"
}
trap 'stop_velk; cleanup' EXIT INT TERM

load() {  # conns pipeline
  local threads=2
  [ "$1" -ge 100 ] && threads=4
  "$KVLOAD" --port "$VELK_PORT" --threads "$threads" --conns $(($1 / threads)) --pipeline "$2" \
    --keyspace 100000 --datasize 32 --setratio 1 --seconds "$SECS" | rate
}
fill() {
  "$KVLOAD" --port "$VELK_PORT" --threads 2 --conns 25 --pipeline 64 --keyspace "$KEYS" --datasize 32 \
    --seq 1 --setratio 1 --requests "$KEYS" >/dev/null
}
rewrites() { grep -c "Background AOF rewrite finished successfully" "$WORK/data/velk.log" || true; }
bgrewrite() {  # one BGREWRITEAOF, its reply ignored
  exec 3<>"/dev/tcp/127.0.0.1/$VELK_PORT"
  printf 'BGREWRITEAOF\r\n' >&3
  read -r _ <&3 || true
  exec 3<&-
}
keep() { echo "$2" >>"$WORK/$1"; }  # one sample of a series
med() { median <"$WORK/$1"; }

echo "load_average_start=$(cut -d' ' -f1-3 /proc/loadavg)"
for c in $CONNS; do
  for p in 1 16; do
    for ((round = 0; round < ROUNDS; round++)); do
      for b in $BUILDS; do
        for m in off everysec always; do
          serve "$b" "$m"
          keep "$b.$m.$c.$p" "$(load "$c" "$p")"
          if [ "$m" = always ] && [ "$p" = 1 ]; then
            keep "fsync.$c" "$("$BUILD/tools/fsyncrate" "$WORK/data" 1 | sed 's/.*=//')"
          fi
        done
      done
    done
  done
done

# Everysec with 1,000,000 keys, plain and with a BGREWRITEAOF every 50 ms
# (answered "already in progress" while one runs).
for p in 1 16; do
  for ((round = 0; round < ROUNDS; round++)); do
    for b in $BUILDS; do
      serve "$b" everysec
      fill
      keep "$b.plain.$p" "$(load 50 "$p")"
      before=$(rewrites)
      (
        end=$(($(date +%s) + SECS))
        while [ "$(date +%s)" -lt "$end" ]; do bgrewrite; sleep 0.05; done
      ) &
      rw=$!
      keep "$b.rewrite.$p" "$(load 50 "$p")"
      wait "$rw"
      keep "$b.rewrites.$p" "$(($(rewrites) - before))"
    done
  done
done
stop_velk

echo "load_average_end=$(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds=$ROUNDS seconds=$SECS server_cpus=$SERVER_CPUS load_cpus=$LOAD_CPUS"
for c in $CONNS; do
  for p in 1 16; do
    for b in $BUILDS; do
      off=$(med "$b.off.$c.$p")
      line="$b conns=$c pipeline=$p off=$off everysec/off=$(ratio "$(med "$b.everysec.$c.$p")" "$off")"
      line="$line always/off=$(ratio "$(med "$b.always.$c.$p")" "$off")"
      if [ "$p" = 1 ]; then
        f=$(med "fsync.$c")
        line="$line fdatasync_per_sec=$f always/fdatasync=$(ratio "$(med "$b.always.$c.$p")" "$f")"
      fi
      echo "$line"
    done
  done
done
for p in 1 16; do
  for b in $BUILDS; do
    plain=$(med "$b.plain.$p")
    echo "$b conns=50 pipeline=$p keys=$KEYS everysec=$plain" \
      "rewriting/everysec=$(ratio "$(med "$b.rewrite.$p")" "$plain")" \
      "rewrites_finished_per_run=$(med "$b.rewrites.$p")"
  done
done
