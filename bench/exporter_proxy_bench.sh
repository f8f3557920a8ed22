#!/usr/bin/env bash
# The metrics exporter and the proxy, in one run, as ratios:
#   - kvload GET/SET, pipeline 16, while Prometheus scrapes the exporter every
#     second, against the same load with no scraper;
#   - the same load through the plain proxy against the server's port;
#   - PING, pipeline 16, through the TLS proxy against the server's own TLS
#     port (tlsping: kvload speaks no TLS);
#   - the duration of one scrape beside one INFO round trip.
# Usage: bench/exporter_proxy_bench.sh   (SECS=5, SERVER_CPUS, LOAD_CPUS,
# PROXY_CPUS for the proxies' own servers, PROM_CPUS for the scraper, by
# default the proxies' CPUs)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TOOLS=${TOOLS:-$ROOT/../shared/tools}
[ -d "$TOOLS" ] || TOOLS=$ROOT/../../shared/tools  # from a worktree
SECS=${SECS:-5}
OUT=$ROOT/build/bench-tools
mkdir -p "$OUT"
cmake -S "$ROOT" -B "$ROOT/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j2 --target velk-server >/dev/null
[ "$OUT/kvload" -nt "$TOOLS/kvload.cpp" ] || g++ -O2 -std=c++20 -pthread -o "$OUT/kvload" "$TOOLS/kvload.cpp"
[ "$OUT/tlsping" -nt "$ROOT/bench/tlsping.cpp" ] ||
  g++ -O2 -std=c++20 -pthread -o "$OUT/tlsping" "$ROOT/bench/tlsping.cpp" -lssl -lcrypto

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
WORK=$(mktemp -d)
: >"$WORK/conf.yaml"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=benchca \
  -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$WORK/srv.key" -out "$WORK/srv.csr" 2>/dev/null
openssl x509 -req -in "$WORK/srv.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
  -days 1 -out "$WORK/srv.crt" 2>/dev/null
mkdir -p "$WORK/proxycerts"
cp "$WORK/srv.crt" "$WORK/proxycerts/server.pem"
cp "$WORK/srv.key" "$WORK/proxycerts/server.key"

start() {  # name cpus env...
  local name=$1 cpus=$2; shift 2
  mkdir -p "$WORK/$name" && : >"$WORK/$name/conf.yaml"
  (cd "$WORK/$name" && exec env NETWORK_BIND=127.0.0.1 GENERAL_LOG_LEVEL=warn \
    NETWORK_IO_READ_GROUTINE_NUM=1 NETWORK_IO_WRITE_GROUTINE_NUM=1 "$@" \
    ${cpus:+taskset -c "$cpus"} "$ROOT/build/release/velk-server" -conf conf.yaml >log 2>&1) &
  PIDS+=($!)
}
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2; return 1
}

PORT=$(free_port); HTTP=$(free_port); TLS=$(free_port); PROXY=$(free_port); TPROXY=$(free_port)
PORT2=$(free_port)
# The measured server: exporter on, plain and TLS ports.
start main "${SERVER_CPUS:-}" NETWORK_PORT="$PORT" PROMETHEUS_ENABLED=true PROMETHEUS_PORT="$HTTP" \
  SSL_ENABLE=true SSL_PORT="$TLS" SSL_TLS_CERT_FILE="$WORK/srv.crt" SSL_TLS_KEY_FILE="$WORK/srv.key" \
  SSL_TLS_CA_CERT_FILE="$WORK/ca.crt"
# Proxies in servers of their own, both forwarding to the measured server.
start pplain "${PROXY_CPUS:-}" NETWORK_PORT="$PORT2" PROXY_ENABLED=yes PROXY_PORT="$PROXY" PROXY2_PORT="$PORT" \
  PROXY_CRIPT_ENABLED=no PROXY_GM_FLAG=0 PROXY_CERT_PATH=
start ptls "${PROXY_CPUS:-}" NETWORK_PORT="$(free_port)" PROXY_ENABLED=yes PROXY_PORT="$TPROXY" PROXY2_PORT="$PORT" \
  PROXY_CRIPT_ENABLED=yes PROXY_GM_FLAG=0 PROXY_CERT_PATH="$WORK/proxycerts"
for p in "$PORT" "$HTTP" "$TLS" "$PROXY" "$TPROXY"; do wait_port "$p"; done

kv() { ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$OUT/kvload" --port "$1" --threads 2 --conns 25 --pipeline 16 \
  --seconds "$SECS" --setratio 0.5 --keyspace 100000 --datasize 32 | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }
tp() { ${LOAD_CPUS:+taskset -c "$LOAD_CPUS"} "$OUT/tlsping" --port "$1" --threads 2 --conns 50 --pipeline 16 \
  --seconds "$SECS" --tls-ca "$WORK/ca.crt" | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'; }
ratio() { python3 -c "import sys; a=(float(sys.argv[1])+float(sys.argv[2]))/2; b=(float(sys.argv[3])+float(sys.argv[4]))/2; print(f'{sys.argv[5]}: {a:.0f} vs {b:.0f} ops/s, ratio {a/b:.3f}')" "$@"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Scraping every second against none.
n1=$(kv "$PORT")
cat >"$WORK/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: velk
    static_configs:
      - targets: ['127.0.0.1:$HTTP']
EOF
PROM_CPUS=${PROM_CPUS:-${PROXY_CPUS:-}}
${PROM_CPUS:+taskset -c "$PROM_CPUS"} /usr/bin/prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
  --web.listen-address="127.0.0.1:$(free_port)" >"$WORK/prometheus.log" 2>&1 &
PROM=$!
PIDS+=($PROM)
sleep 3
s1=$(kv "$PORT"); s2=$(kv "$PORT")
kill "$PROM"; wait "$PROM" 2>/dev/null || true
n2=$(kv "$PORT")
ratio "$s1" "$s2" "$n1" "$n2" "GET/SET pipeline 16, scraped every 1 s vs not scraped"

x1=$(kv "$PROXY"); d1=$(kv "$PORT"); x2=$(kv "$PROXY"); d2=$(kv "$PORT")
ratio "$x1" "$x2" "$d1" "$d2" "GET/SET pipeline 16, plain proxy vs direct"

y1=$(tp "$TPROXY"); t1=$(tp "$TLS"); y2=$(tp "$TPROXY"); t2=$(tp "$TLS")
ratio "$y1" "$y2" "$t1" "$t2" "PING pipeline 16, TLS proxy vs the server's TLS port"

python3 - "$HTTP" "$PORT" <<'EOF'
import socket, sys, time
http, port = int(sys.argv[1]), int(sys.argv[2])
def scrape():
    s = socket.create_connection(("127.0.0.1", http))
    s.sendall(b"GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
def info(s):
    s.sendall(b"*1\r\n$4\r\nINFO\r\n")
    head = b""
    while b"\r\n" not in head:
        head += s.recv(65536)
    if head[:1] != b"$":
        return
    n = int(head[1:head.index(b"\r\n")])
    got = len(head) - head.index(b"\r\n") - 2
    while got < n + 2:
        got += len(s.recv(65536))
def median(f, n=20):
    t = []
    for _ in range(n):
        a = time.perf_counter(); f(); t.append(time.perf_counter() - a)
    return sorted(t)[n // 2] * 1000
c = socket.create_connection(("127.0.0.1", port))
print(f"one scrape {median(scrape):.2f} ms, one INFO round trip {median(lambda: info(c)):.3f} ms")
EOF
