# Shared pieces of the load scripts: sourced, not run. Expects ROOT, BUILD,
# TOOLS, VELK_PORT and NULL_PORT to be set by the caller. SERVER_CPUS and
# LOAD_CPUS (taskset lists) pin the servers and the load apart when set.

# A build directory named relative to where the script started still names
# it from the directories the servers start in.
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac

# Builds the Release server and the measuring tools into $BUILD; with
# NO_BUILD=1 the tools alone, for runs of servers built elsewhere.
build_all() {
  if [ -z "${NO_BUILD:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j2 --target velk-server >/dev/null
  fi
  mkdir -p "$BUILD/tools"
  for t in kvload nullresp; do
    [ "$BUILD/tools/$t" -nt "$TOOLS/$t.cpp" ] ||
      g++ -O2 -std=c++20 -pthread -o "$BUILD/tools/$t" "$TOOLS/$t.cpp"
  done
  KVLOAD="$BUILD/tools/kvload"
  if [ -n "${LOAD_CPUS:-}" ]; then
    printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$LOAD_CPUS" "$KVLOAD" >"$WORK/kvload"
    chmod +x "$WORK/kvload"
    KVLOAD="$WORK/kvload"
  fi
}

# A scratch directory and the processes to stop on exit.
WORK=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Stops when another process already answers on a port: the load would
# measure that process instead.
port_unused() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "port $1 is already in use" >&2
    exit 1
  fi
}

wait_port() {
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || { echo "port $1 did not open" >&2; exit 1; }
    sleep 0.1
  done
}

start_null() {
  port_unused "$NULL_PORT"
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/tools/nullresp" --port "$NULL_PORT" >/dev/null 2>&1 &
  PIDS="$PIDS $!"
  wait_port "$NULL_PORT"
}

# One loop thread: one read and one write I/O worker means none.
start_velk() {
  port_unused "$VELK_PORT"
  touch "$WORK/conf.yaml"
  (cd "$WORK" && NETWORK_PORT=$VELK_PORT NETWORK_BIND=127.0.0.1 \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$BUILD/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk.log" 2>&1) &
  VELK_PID=$!
  PIDS="$PIDS $VELK_PID"
  wait_port "$VELK_PORT"
}

# A fresh server of the binary $1 with the configuration text $2 (empty for
# the shipped defaults) in $WORK/data, replacing the one before; stopped on
# exit.
serve_fresh() {  # binary [yaml]
  stop_velk
  rm -rf "$WORK/data" && mkdir -p "$WORK/data"
  printf '%s' "${2:-}" >"$WORK/data/conf.yaml"
  port_unused "$VELK_PORT"
  (cd "$WORK/data" && RDB_DIR="$WORK/data" NETWORK_PORT=$VELK_PORT NETWORK_BIND=127.0.0.1 \
    exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$1" -conf "$WORK/data/conf.yaml" >"$WORK/data/velk.log" 2>&1) &
  VELK_PID=$!
  wait_port "$VELK_PORT"
}
stop_velk() {
  [ -n "${VELK_PID:-}" ] || return 0
  kill "$VELK_PID" 2>/dev/null || true
  wait "$VELK_PID" 2>/dev/null || true
  VELK_PID=
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
rate() { sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
