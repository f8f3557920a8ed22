#!/bin/bash
# Sentinel benchmark, one run:
# - PING throughput (2 threads x 25 connections, pipeline 16) of a master
#   unwatched and then watched by three sentinels, twice each, every run
#   right after a null responder run; the means of the ratios to null;
# - the time from kill -9 of the master (two replicas, down-after 1000 ms,
#   failover-timeout 5000 ms, quorum 2) to the first "+switch-master" line.
#
# Usage: bench/sentinel_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}  # the shared tools beside the checkout
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
VELK_PORT=${VELK_PORT:-6578}
NULL_PORT=${NULL_PORT:-6608}
R1_PORT=${R1_PORT:-6579}
R2_PORT=${R2_PORT:-6580}
S_PORTS=${S_PORTS:-"26579 26580 26581"}
SENTINEL_CPUS=${SENTINEL_CPUS:-}

. "$ROOT/bench/lib.sh"
build_all
# The sentinel program lives in the test tree.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=ON >/dev/null
cmake --build "$BUILD" -j2 --target velk-sentinel >/dev/null
start_null
start_velk

cmd() {  # one inline command to a port, its first reply line
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\r\n' "$2" >&3
  read -r line <&3
  exec 3<&-
  echo "$line" | tr -d '\r'
}
now_ms() { date +%s%3N; }

pings() {
  "$KVLOAD" --port "$1" --threads 2 --conns 25 --pipeline 16 --cmd PING --seconds "$SECONDS_PER_RUN" | rate
}

start_replica() {  # port dir
  mkdir -p "$2"
  touch "$2/conf.yaml"
  (cd "$2" && NETWORK_PORT=$1 NETWORK_BIND=127.0.0.1 REPLICA_OF="127.0.0.1 $VELK_PORT" \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec "$BUILD/velk-server" -conf "$2/conf.yaml" >"$2/velk.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$1"
}

start_sentinel() {  # port dir
  mkdir -p "$2"
  cat >"$2/sentinel.yaml" <<EOF
Sentinel:
  Bind:
    - "127.0.0.1"
  Port: $1
  LogLevel: "info"
  LogFile: ""
  SentinelItems:
    - "sentinel monitor m 127.0.0.1 $VELK_PORT 2"
    - "sentinel down-after-milliseconds m 1000"
    - "sentinel failover-timeout m 5000"
EOF
  (cd "$2" && exec ${SENTINEL_CPUS:+taskset -c "$SENTINEL_CPUS"} "$BUILD/tests/velk-sentinel" \
    -conf "$2/sentinel.yaml" >"$2/sentinel.log" 2>&1) &
  PIDS="$PIDS $!"
  wait_port "$1"
}

# A warm-up of both first, so the unwatched run is not the server's first.
SECONDS_PER_RUN=2 pings "$NULL_PORT" >/dev/null
SECONDS_PER_RUN=2 pings "$VELK_PORT" >/dev/null
# Twice each, every subject run right after a null run.
n1=$(pings "$NULL_PORT"); u1=$(pings "$VELK_PORT")
n2=$(pings "$NULL_PORT"); u2=$(pings "$VELK_PORT")
for p in $S_PORTS; do start_sentinel "$p" "$WORK/s$p"; done
# Waits until every sentinel logged at least two lines holding $1.
each_logged() {
  i=0
  until all_logged "$1"; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "sentinels did not log $1" >&2; exit 1; }
    sleep 0.1
  done
}
all_logged() {
  for p in $S_PORTS; do
    [ "$(grep -c -- "$1" "$WORK/s$p/sentinel.log")" -ge 2 ] || return 1
  done
}
each_logged '+sentinel sentinel'
n3=$(pings "$NULL_PORT"); w1=$(pings "$VELK_PORT")
n4=$(pings "$NULL_PORT"); w2=$(pings "$VELK_PORT")
mean2() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (a + b) / 2}'; }
unwatched=$(mean2 "$(ratio "$u1" "$n1")" "$(ratio "$u2" "$n2")")
watched=$(mean2 "$(ratio "$w1" "$n3")" "$(ratio "$w2" "$n4")")
echo "ping null=$n1,$n2,$n3,$n4 unwatched=$u1,$u2 watched=$w1,$w2"
echo "ratio_unwatched_to_null=$unwatched ratio_watched_to_null=$watched (means of two)" \
  "watched_to_unwatched=$(ratio "$watched" "$unwatched")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Two replicas join; the sentinels find them through the master's INFO.
start_replica "$R1_PORT" "$WORK/r1"
start_replica "$R2_PORT" "$WORK/r2"
[ "$(cmd "$VELK_PORT" "WAIT 2 10000")" = ":2" ]
each_logged '+slave slave'

# kill -9 of the master to the first +switch-master.
t0=$(now_ms)
kill -9 "$VELK_PID"
wait "$VELK_PID" 2>/dev/null || true
switched() { grep -q '+switch-master' "$WORK"/s*/sentinel.log; }
until switched; do
  [ $(( $(now_ms) - t0 )) -lt 60000 ] || {
    echo "no failover within 60 s" >&2
    tail -n 40 "$WORK"/s*/sentinel.log >&2
    exit 1
  }
  sleep 0.01
done
switch_ms=$(( $(now_ms) - t0 ))
line=$(grep -h '+switch-master' "$WORK"/s*/sentinel.log | head -1)
echo "kill_to_switch_master_ms=$switch_ms ratio_to_down_after=$(ratio "$switch_ms" 1000)"
echo "first: ${line#*] }"
