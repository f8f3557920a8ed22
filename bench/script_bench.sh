#!/usr/bin/env bash
# Scripting throughput on loopback, server and null responder pinned to one
# CPU, the load generator to two others, one run: EVALSHA of `return 1`
# against PING at pipeline 1 and 16, a script of 100 INCR against 100
# pipelined INCR, and cold (every body new) against warm (one cached body)
# EVAL. Figures are printed as ratios, also to the null responder's PING.
# Usage: bench/script_bench.sh [seconds-per-run]  (builds build/release)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECS=${1:-5}
SERVER_CPUS=${SERVER_CPUS:-2}
LOAD_CPUS=${LOAD_CPUS:-3,4}
VELK_PORT=${VELK_PORT:-6473}
NULL_PORT=${NULL_PORT:-6474}

. "$ROOT/bench/lib.sh"
build_all
start_velk
start_null

# One command to the server; prints the bulk or status reply.
cmd() {
  python3 - "$VELK_PORT" "$@" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
args = [a.encode() for a in sys.argv[2:]]
s.sendall(b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args))
data = b""
while not data.endswith(b"\r\n") or (data[:1] == b"$" and data.count(b"\r\n") < 2):
    data += s.recv(65536)
lines = data.split(b"\r\n")
print((lines[1] if data[:1] == b"$" else lines[0][1:]).decode())
EOF
}

ops() {  # port pipeline command...
  local port=$1 pipe=$2
  shift 2
  "$KVLOAD" --port "$port" --threads 2 --conns 25 --pipeline "$pipe" \
    --seconds "$SECS" --keyspace 1000 --cmd "$*" | sed -n 's/.*ops_per_sec=\([0-9.]*\).*/\1/p'
}

ONE=$(cmd SCRIPT LOAD "return 1")
HUNDRED=$(cmd SCRIPT LOAD "for i = 1, 100 do dudod.call('INCR', KEYS[1]) end return 1")

for P in 1 16; do
  null=$(ops "$NULL_PORT" "$P" PING)
  ping=$(ops "$VELK_PORT" "$P" PING)
  sha=$(ops "$VELK_PORT" "$P" EVALSHA "$ONE" 0)
  echo "pipeline $P: PING $ping ops/s, EVALSHA return 1 $sha ops/s, null PING $null ops/s;" \
    "EVALSHA/PING $(ratio "$sha" "$ping"), PING/null $(ratio "$ping" "$null"), EVALSHA/null $(ratio "$sha" "$null")"
done

null=$(ops "$NULL_PORT" 100 PING)
incr=$(ops "$VELK_PORT" 100 INCR __key__)
script=$(ops "$VELK_PORT" 1 EVALSHA "$HUNDRED" 1 __key__)
echo "INCR pipelined 100: $incr INCR/s; script of 100 INCR: $(python3 -c "print(float('$script') * 100)") INCR/s;" \
  "script/pipelined $(ratio "$(python3 -c "print(float('$script') * 100)")" "$incr"), pipelined INCR/null PING $(ratio "$incr" "$null")"

# Cold against warm EVAL: the same number of bodies of the same length,
# every one new (compiled, cached, evicted past 1000) or all the same.
taskset -c "$LOAD_CPUS" python3 - "$VELK_PORT" <<'EOF'
import socket, sys, time
N, BATCH = 100000, 200
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

def run(body_of):
    batches = []
    for start in range(0, N, BATCH):
        out = []
        for i in range(start, start + BATCH):
            b = body_of(i).encode()
            out.append(b"*3\r\n$4\r\nEVAL\r\n$%d\r\n%s\r\n$1\r\n0\r\n" % (len(b), b))
        batches.append(b"".join(out))
    t0 = time.perf_counter()
    for req in batches:
        s.sendall(req)
        buf = b""
        while buf.count(b"\r\n") < BATCH:
            buf += s.recv(1 << 20)
        if not buf.startswith(b":"):
            raise SystemExit("unexpected reply %r" % buf[:80])
    return N / (time.perf_counter() - t0)

warm = run(lambda i: "return 1 --%09d" % 0)
cold = run(lambda i: "return 1 --%09d" % (i + 1))
print(f"EVAL warm {warm:.0f}/s, cold {cold:.0f}/s, cold/warm {cold / warm:.3f}")
EOF
