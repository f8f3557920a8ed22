#!/usr/bin/env bash
# GET/SET (half and half, 32-byte values over 100,000 keys, 2 load threads)
# at 50 and 200 connections and pipelines 1 and 16: the server with its
# shipped worker defaults, with one I/O worker, and the null responder, side
# by side in alternated rounds, on an idle machine and with as many busy
# processes as the server has cores spinning on its cores (as neighbours on
# a shared host would). With QUOTA=n the two servers run in cgroup v1 `cpu`
# groups limited to n cores (needs root and /sys/fs/cgroup/cpu). With BEFORE
# set to another build directory its server runs beside, in the same rounds,
# so the columns compare two builds.
# Usage: bench/server/busy_bench.sh
#   SERVER_CPUS=0-3 LOAD_CPUS=4-7 SECS=3 REPEAT=3 HOGS="0 4" CONNS="50 200"
#   PIPES="1 16" QUOTA= BEFORE= (defaults; HOGS lists the busy-process counts)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
[ -d "$TOOLS" ] || TOOLS=$ROOT/../../shared/tools
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
SECS=${SECS:-3}
REPEAT=${REPEAT:-3}
VELK_PORT=${VELK_PORT:-6481}
NULL_PORT=${NULL_PORT:-6489}
QUOTA=${QUOTA:-}
BEFORE=${BEFORE:-}
. "$ROOT/bench/lib.sh"

build_all
CORES=$(taskset -c "$SERVER_CPUS" nproc)
HOGS=${HOGS:-"0 $CORES"}
GROUPS_MADE=""
HOG_PIDS=""
stop_hogs() {
  for p in $HOG_PIDS; do kill "$p" 2>/dev/null || true; done
  HOG_PIDS=""
}
finish() {
  stop_hogs
  cleanup
  wait 2>/dev/null || true
  for g in $GROUPS_MADE; do rmdir "$g" 2>/dev/null || true; done
}
trap finish EXIT INT TERM

# A cgroup v1 cpu group of QUOTA cores for the server on port $1, in $GROUP.
quota_group() {
  GROUP=/sys/fs/cgroup/cpu/velk-bench-$1-$$
  mkdir -p "$GROUP"
  echo 100000 >"$GROUP/cpu.cfs_period_us"
  echo $((QUOTA * 100000)) >"$GROUP/cpu.cfs_quota_us"
  GROUPS_MADE="$GROUPS_MADE $GROUP"
}

# A server of binary $2 on port $1 pinned to the server cores; extra
# environment after.
start_server() {
  local port=$1 bin=$2 dir=$WORK/velk-$1
  shift 2
  port_unused "$port"
  mkdir -p "$dir" && touch "$dir/conf.yaml"
  GROUP=""
  [ -z "$QUOTA" ] || quota_group "$port"
  (
    [ -z "$GROUP" ] || echo $BASHPID >"$GROUP/cgroup.procs"
    cd "$dir" && exec env NETWORK_PORT="$port" NETWORK_BIND=127.0.0.1 "$@" \
      taskset -c "$SERVER_CPUS" "$bin" -conf "$dir/conf.yaml" >"$dir/log" 2>&1
  ) &
  PIDS="$PIDS $!"
  wait_port "$port"
}

ONE=(NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1)
TARGETS=(defaults one-worker)
start_server $VELK_PORT "$BUILD/velk-server"
start_server $((VELK_PORT + 1)) "$BUILD/velk-server" "${ONE[@]}"
PORT[0]=$VELK_PORT PORT[1]=$((VELK_PORT + 1))
if [ -n "$BEFORE" ]; then
  TARGETS+=(before-defaults before-one-worker)
  start_server $((VELK_PORT + 2)) "$BEFORE/velk-server"
  start_server $((VELK_PORT + 3)) "$BEFORE/velk-server" "${ONE[@]}"
  PORT[2]=$((VELK_PORT + 2)) PORT[3]=$((VELK_PORT + 3))
fi
TARGETS+=(null)
start_null
PORT[${#TARGETS[@]} - 1]=$NULL_PORT
for p in "${PORT[@]}"; do
  taskset -c "$LOAD_CPUS" "$KVLOAD" --port "$p" --conns 8 --pipeline 16 --setratio 1 --keyspace 100000 \
    --datasize 32 --seq 1 --requests 100000 >/dev/null
done

load() {  # port conns pipeline
  taskset -c "$LOAD_CPUS" "$KVLOAD" --port "$1" --threads 2 --conns $(($2 / 2)) --pipeline "$3" --setratio 0.5 \
    --keyspace 100000 --datasize 32 --seconds "$SECS" | rate
}

echo "server cores $SERVER_CPUS, load cores $LOAD_CPUS${QUOTA:+, CPU quota of $QUOTA cores}; medians of $REPEAT rounds of $SECS s"
for hogs in $HOGS; do
  for ((i = 0; i < hogs; i++)); do
    taskset -c "$SERVER_CPUS" bash -c 'while :; do :; done' &
    HOG_PIDS="$HOG_PIDS $!"
  done
  echo "$hogs busy processes on the server cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-10s' "conns,pipe"
  printf ' %17s' "${TARGETS[@]}"
  printf ' %9s' def/one def/null
  [ -z "$BEFORE" ] || printf ' %9s' bdef/bone
  echo
  for conns in ${CONNS:-50 200}; do
    for pipe in ${PIPES:-1 16}; do
      declare -A R=()
      for ((r = 0; r < REPEAT; r++)); do
        for t in "${!TARGETS[@]}"; do R[$t]+="$(load "${PORT[$t]}" "$conns" "$pipe") "; done
      done
      declare -A M=()
      printf '%-10s' "$conns,$pipe"
      for t in "${!TARGETS[@]}"; do
        M[$t]=$(tr ' ' '\n' <<<"${R[$t]}" | grep . | median)
        printf ' %17.0f' "${M[$t]}"
      done
      printf ' %9s %9s' "$(ratio "${M[0]}" "${M[1]}")" "$(ratio "${M[0]}" "${M[$((${#TARGETS[@]} - 1))]}")"
      [ -z "$BEFORE" ] || printf ' %9s' "$(ratio "${M[2]}" "${M[3]}")"
      echo
    done
  done
  stop_hogs
done
