#!/usr/bin/env bash
# GM/T TLS through the proxy against standard TLS through the proxy (ECDSA
# P-256 certificate, the library's default TLS), in one run: handshakes per
# second (target: GM/T at least 0.5 of TLS) and 16 KB ECHO throughput.
# Usage: bench/gmtls_bench.sh [seconds-per-run]
# SERVER_CPUS and LOAD_CPUS (taskset lists) pin the servers and the load.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
OUT=$ROOT/build/bench-tools
mkdir -p "$OUT"

cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
ninja -C "$ROOT/build/release" -j2 velk-server >/dev/null
g++ -O2 -std=c++20 -pthread -I "$ROOT/tests" -o "$OUT/gmload" "$ROOT/bench/gmload.cpp" \
  "$ROOT/tests/support/tlcp_client.cpp" "$ROOT/tests/support/resp.cpp" -lssl -lcrypto

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d)
: >"$WORK/conf.yaml"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

# GM/T pairs: CA, SS (signing), SE (encryption); SM3 with the default ID.
GM=$WORK/gm; mkdir -p "$GM"
ID="-sm3 -sigopt distid:1234567812345678"
for n in CA SS SE; do openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$GM/$n.key.pem" 2>/dev/null; done
openssl req -new -x509 -days 1 -subj /CN=benchca -key "$GM/CA.key.pem" $ID -out "$GM/CA.cert.pem" 2>/dev/null
for n in SS SE; do
  openssl req -new -subj "/CN=bench-$n" -key "$GM/$n.key.pem" $ID -out "$GM/$n.csr" 2>/dev/null
  openssl x509 -req -days 1 -in "$GM/$n.csr" -CA "$GM/CA.cert.pem" -CAkey "$GM/CA.key.pem" -CAcreateserial \
    $ID -vfyopt distid:1234567812345678 -out "$GM/$n.cert.pem" 2>/dev/null
done
rm -f "$GM/CA.key.pem"
# Standard TLS: server.pem and server.key with a P-256 key.
STD=$WORK/std; mkdir -p "$STD"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$STD/server.key" -out "$STD/server.pem" 2>/dev/null

start() {  # port proxy-port gm-flag cert-dir
  (cd "$WORK" && env NETWORK_PORT="$1" NETWORK_BIND=127.0.0.1 GENERAL_LOG_LEVEL=warn PROXY_ENABLED=yes \
    PROXY_PORT="$2" PROXY2_PORT="$1" PROXY_CRIPT_ENABLED=yes PROXY_GM_FLAG="$3" PROXY_CERT_PATH="$4" \
    taskset -c "$SERVER_CPUS" "$ROOT/build/release/velk-server" -conf "$WORK/conf.yaml" >"$WORK/velk-$1.log" 2>&1) &
  PIDS+=($!)
}
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2; tail -n 3 "$WORK"/velk-*.log >&2; return 1
}

S1=$(free_port); GMP=$(free_port); S2=$(free_port); TLSP=$(free_port)
start "$S1" "$GMP" 1 "$GM"
start "$S2" "$TLSP" 0 "$STD"
for p in "$S1" "$GMP" "$S2" "$TLSP"; do wait_port "$p"; done

load() {  # port mode what -> rate
  taskset -c "$LOAD_CPUS" "$OUT/gmload" --port "$1" --mode "$2" --what "$3" --threads 4 --seconds "$SECS" |
    sed -n 's/^[a-z_]*_per_sec=\([0-9.]*\).*/\1/p'
}
ratio() { python3 -c "import sys; a=(float(sys.argv[1])+float(sys.argv[2]))/2; b=(float(sys.argv[3])+float(sys.argv[4]))/2; print(f'{sys.argv[5]}: GM/T {a:.0f} vs TLS {b:.0f} per s, ratio {a/b:.3f}')" "$@"; }

g1=$(load "$GMP" gm handshakes); t1=$(load "$TLSP" tls handshakes)
g2=$(load "$GMP" gm handshakes); t2=$(load "$TLSP" tls handshakes)
ratio "$g1" "$g2" "$t1" "$t2" "handshakes (4 threads)"
g1=$(load "$GMP" gm bulk); t1=$(load "$TLSP" tls bulk)
g2=$(load "$GMP" gm bulk); t2=$(load "$TLSP" tls bulk)
ratio "$g1" "$g2" "$t1" "$t2" "16 KB ECHO round trips (4 connections)"
python3 -c "import sys; print(f'16 KB throughput: GM/T {(float(sys.argv[1])+float(sys.argv[2]))/2*16384/1e6:.1f} MB/s, TLS {(float(sys.argv[3])+float(sys.argv[4]))/2*16384/1e6:.1f} MB/s (each way)')" "$g1" "$g2" "$t1" "$t2"
