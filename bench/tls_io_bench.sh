#!/usr/bin/env bash
# PING at 200 connections with the I/O workers off and on (same run), and
# PING over TLS against plain PING on one server; prints the ratios.
# Usage: bench/tls_io_bench.sh [seconds-per-run]
# SERVER_CPUS and LOAD_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the servers
# and the load generators apart.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECS=${1:-5}
OUT=$ROOT/build/bench-tools
mkdir -p "$OUT"

cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j4 --target velk-server >/dev/null
g++ -O2 -std=c++20 -pthread -o "$OUT/kvload" "$TOOLS/kvload.cpp"
g++ -O2 -std=c++20 -pthread -o "$OUT/tlsping" "$ROOT/bench/tlsping.cpp" -lssl -lcrypto

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d)
: >"$WORK/conf.yaml"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

# Throwaway CA and server certificate for the TLS line.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=benchca \
  -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$WORK/srv.key" -out "$WORK/srv.csr" 2>/dev/null
openssl x509 -req -in "$WORK/srv.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 1 -out "$WORK/srv.crt" 2>/dev/null

start() {  # port env...
  local port=$1; shift
  (cd "$WORK" && env NETWORK_PORT="$port" NETWORK_BIND=127.0.0.1 GENERAL_LOG_LEVEL=warn "$@" \
    ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$ROOT/build/release/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk-$port.log" 2>&1) &
  PIDS+=($!)
}
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2; tail -n 3 "$WORK"/velk-*.log >&2; return 1
}

OFF=$(free_port); ON=$(free_port); PLAIN=$(free_port); TLS=$(free_port)
start "$OFF" NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1
start "$ON" NETWORK_IO_READ_GROUTINE_NUM=4 NETWORK_IO_WRITE_GROUTINE_NUM=4 ${ON_EXTRA:-}
start "$PLAIN" SSL_ENABLE=true SSL_PORT="$TLS" SSL_TLS_CERT_FILE="$WORK/srv.crt" \
  SSL_TLS_KEY_FILE="$WORK/srv.key" SSL_TLS_CA_CERT_FILE="$WORK/ca.crt"
for p in "$OFF" "$ON" "$PLAIN" "$TLS"; do wait_port "$p"; done

kv() { ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$OUT/kvload" --port "$1" --threads 4 --conns 50 --pipeline "$2" --seconds "$SECS" --cmd PING |
  sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }
ratio() { python3 -c "import sys; a=(float(sys.argv[1])+float(sys.argv[2]))/2; b=(float(sys.argv[3])+float(sys.argv[4]))/2; print(f'{sys.argv[5]}: {a:.0f} vs {b:.0f} ops/s, ratio {a/b:.3f}')" "$@"; }

for P in 1 16; do
  a1=$(kv "$ON" "$P"); b1=$(kv "$OFF" "$P"); a2=$(kv "$ON" "$P"); b2=$(kv "$OFF" "$P")
  ratio "$a1" "$a2" "$b1" "$b2" "200 conns pipeline $P, I/O workers on vs off"
done
tp() { ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$OUT/tlsping" --port "$1" --threads 4 --conns 200 --pipeline 16 --seconds "$SECS" "${@:2}" |
  sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }
t1=$(tp "$TLS" --tls-ca "$WORK/ca.crt"); p1=$(tp "$PLAIN"); t2=$(tp "$TLS" --tls-ca "$WORK/ca.crt"); p2=$(tp "$PLAIN")
ratio "$t1" "$t2" "$p1" "$p2" "200 conns pipeline 16, TLS vs plain"
