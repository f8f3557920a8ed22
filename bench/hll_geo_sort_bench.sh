#!/bin/bash
# HyperLogLog, geo and SORT loads: PFADD and GEOADD against velk-server and
# the null responder, SORT with a window against SORT without sorting on a
# 100,000-number list, and GEOSEARCH BYRADIUS over 100,000 points; ratios of
# the medians of REPEAT runs.
#
# Usage: bench/hll_geo_sort_bench.sh [build-dir]   (default build/release)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
TOOLS=${TOOLS:-$ROOT/../shared/tools}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-3}
REPEAT=${REPEAT:-3}
PIPELINE=${PIPELINE:-16}
VELK_PORT=${VELK_PORT:-6463}
NULL_PORT=${NULL_PORT:-6493}

. "$ROOT/bench/lib.sh"
build_all
start_null
start_velk

# Median ops/s of one command against one port.
load() {
  port=$1 keyspace=$2 cmd=$3
  : >"$WORK/r"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    "$KVLOAD" --port "$port" --threads 2 --conns 25 --keyspace "$keyspace" --datasize 32 \
      --seconds "$SECONDS_PER_RUN" --pipeline "$PIPELINE" --cmd "$cmd" | rate >>"$WORK/r"
    r=$((r + 1))
  done
  median <"$WORK/r"
}

vs_null() {
  name=$1 keyspace=$2 cmd=$3
  v=$(load "$VELK_PORT" "$keyspace" "$cmd"); n=$(load "$NULL_PORT" "$keyspace" "$cmd")
  echo "$name pipeline=$PIPELINE velk=$v null=$n ratio=$(ratio "$v" "$n")"
}

# Sends RESP commands made by a Python expression, one per line of output.
fill() {
  python3 - "$VELK_PORT" "$1" <<'PY'
import random, socket, sys
port, what = int(sys.argv[1]), sys.argv[2]
random.seed(1)
def enc(args):
    out = "*%d\r\n" % len(args)
    for a in args:
        a = str(a)
        out += "$%d\r\n%s\r\n" % (len(a.encode()), a)
    return out.encode()
cmds = []
for b in range(100):
    if what == "list":
        cmds.append(["RPUSH", "l"] + [random.randrange(10**9) for _ in range(1000)])
    else:
        args = ["GEOADD", "pts"]
        for i in range(1000):
            args += ["%.6f" % random.uniform(-20, 20), "%.6f" % random.uniform(30, 60), "p%d" % (b * 1000 + i)]
        cmds.append(args)
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"".join(enc(c) for c in cmds))
got = b""
while got.count(b"\r\n") < len(cmds):
    got += s.recv(65536)
PY
}

vs_null PFADD 10000 "PFADD hll __key__"
vs_null GEOADD 10000 "GEOADD g 13.361389 38.115556 __key__"

# One SORT over 100,000 elements takes milliseconds: two connections, one
# request in flight each, so a run completes many of them.
light() {
  : >"$WORK/r"
  r=0
  while [ $r -lt "$REPEAT" ]; do
    "$KVLOAD" --port "$VELK_PORT" --threads 1 --conns 2 --keyspace 1 --seconds "$SECONDS_PER_RUN" \
      --pipeline 1 --cmd "$1" | rate >>"$WORK/r"
    r=$((r + 1))
  done
  median <"$WORK/r"
}

fill list
s=$(light "SORT l LIMIT 0 10"); ns=$(light "SORT l BY nosort LIMIT 0 10")
echo "SORT-limit-vs-nosort velk=$s nosort=$ns ratio=$(ratio "$s" "$ns")"

fill geo
g=$(light "GEOSEARCH pts FROMLONLAT 0 45 BYRADIUS 100 km")
echo "GEOSEARCH-100k-points-100km velk=$g"
