#!/usr/bin/env bash
# Commands on 512 MB strings (growing, zero-filling, combining) against the
# machine's memory speed: a memset plus a memcpy of the same size. Prints the
# time of each command and its ratio to that reference, from one run.
# Usage: bench/bigvalue_bench.sh   (builds build/release first)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
VELK_PORT=${VELK_PORT:-6371}
NULL_PORT=0
. "$ROOT/bench/lib.sh"

build_all
SIZE=536870912

# The reference: memset and memcpy of SIZE bytes, best of three.
cat >"$WORK/memref.cpp" <<'EOF'
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
int main(int, char** argv) {
  size_t n = strtoull(argv[1], nullptr, 10);
  double best = 1e9;
  for (int r = 0; r < 3; r++) {
    char* a = static_cast<char*>(malloc(n));
    char* b = static_cast<char*>(malloc(n));
    auto t0 = std::chrono::steady_clock::now();
    memset(a, 0, n);
    memcpy(b, a, n);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
    volatile char sink = b[n / 2];
    (void)sink;
    free(a);
    free(b);
  }
  printf("%.4f\n", best);
}
EOF
g++ -O2 -o "$WORK/memref" "$WORK/memref.cpp"
REF=$("$WORK/memref" $SIZE)

start_velk

# Times one command over a fresh connection (seconds, wall clock).
timed() {
  python3 - "$VELK_PORT" "$@" <<'EOF'
import socket, sys, time
port, args = int(sys.argv[1]), sys.argv[2:]
s = socket.create_connection(("127.0.0.1", port))
req = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a.encode()) for a in args)
t0 = time.monotonic()
s.sendall(req)
buf = b""
while not buf.endswith(b"\r\n"):
    buf += s.recv(65536)
print("%.4f %s" % (time.monotonic() - t0, buf.decode().strip()))
EOF
}

echo "reference memset+memcpy of $SIZE bytes: ${REF}s"
printf "%-32s %10s %8s\n" command seconds ratio
run() {
  out=$(timed "$@")
  secs=${out%% *}
  printf "%-32s %10s %8s\n" "$*" "$secs" "$(ratio "$secs" "$REF")"
}
run SETRANGE k1 536870911 x
run SETBIT k2 4294967295 1
run SETRANGE k3 536870911 y
run BITOP NOT d1 k1
run BITOP AND d2 k1 k2 k3
run BITOP XOR d3 k1 k2 k3 d1
run DEL k1 k2 k3 d1 d2 d3
