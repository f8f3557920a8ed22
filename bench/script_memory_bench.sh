#!/usr/bin/env bash
# Memory held for scripts: a release server under maxmemory 160mb with
# allkeys-lru and 60,000 user keys takes N distinct EVAL bodies (values
# written into the body, the common mistake), pipelined; used_memory is
# printed before, after, and after SCRIPT FLUSH, with the user keys left.
# Usage: bench/script_memory_bench.sh [bodies]  (builds build/release)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release
BODIES=${1:-20000}
VELK_PORT=${VELK_PORT:-6475}

. "$ROOT/bench/lib.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target velk-server >/dev/null
serve_fresh "$BUILD/velk-server" "MemoryManagement:
  MaxMemory: "160mb"
  MaxMemoryPolicy: "allkeys-lru"
"
trap 'stop_velk; cleanup' EXIT

python3 - "$VELK_PORT" "$BODIES" <<'PY'
import socket, sys, time
port, bodies = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
buf = b""

def req(*args):
    args = [a if isinstance(a, bytes) else str(a).encode() for a in args]
    return b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a) for a in args)

def reply():
    global buf
    while b"\r\n" not in buf:
        buf += s.recv(1 << 20)
    line, rest = buf.split(b"\r\n", 1)
    if line[:1] == b"$" and int(line[1:]) >= 0:
        n = int(line[1:])
        while len(rest) < n + 2:
            rest += s.recv(1 << 20)
        buf = rest[n + 2:]
        return rest[:n]
    buf = rest
    return line

def pipeline(reqs):
    for i in range(0, len(reqs), 1000):
        chunk = reqs[i:i + 1000]
        s.sendall(b"".join(chunk))
        for _ in chunk:
            r = reply()
            if r[:1] == b"-":
                sys.exit("error reply: %r" % r)

def used():
    time.sleep(0.3)  # the figure INFO shows is sampled by the cron
    s.sendall(req("INFO", "memory"))
    for line in reply().split(b"\r\n"):
        if line.startswith(b"used_memory:"):
            return int(line.split(b":")[1]) / 1e6

def keys():
    s.sendall(req("DBSIZE"))
    return int(reply()[1:])

pipeline([req("SET", "user:%d" % i, "v" * 100) for i in range(60000)])
shapes = ["return dudod.call('SET','k','%d')", "return %d"]
print("user keys %d, used_memory %.1f MB" % (keys(), used()))
for shape in shapes:
    pipeline([req("EVAL", shape % n, 0) for n in range(bodies)])
    print("%d bodies of %s: used_memory %.1f MB, keys %d" % (bodies, shape.replace("%d", "<n>"), used(), keys()))
pipeline([req("SCRIPT", "FLUSH")])
print("after SCRIPT FLUSH: used_memory %.1f MB, keys %d" % (used(), keys()))
PY
