#!/bin/bash
# SET, GET and LPUSH on several builds, each with its shipped I/O worker
# defaults and with one worker, and on the null responder, in alternated
# rounds: 2 load threads with CONNS connections each, at each pipeline.
# GET and SET run over 100,000 filled keys; LPUSH and SETNEW (a SET) make a
# fresh key with nearly every request (keys drawn from a billion), each on
# a fresh server. Prints the medians with the ratios defaults/one-worker,
# each build against the first, LPUSH against SET and against the null
# responder.
#
# Usage: bench/workers_ab.sh NAME=BINARY ...   (this tree's build/release
#        is built and added as "this" when no NAME is "this")
# ROUNDS (5), SECS (3), CONNS ("25 100"), PIPES ("1 16"), OPS, MODES
# ("defaults one"); SERVER_CPUS and LOAD_CPUS pin the servers and the load
# (default 0-3 and 4-7).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/release
TOOLS=${TOOLS:-$ROOT/../shared/tools}
ROUNDS=${ROUNDS:-5}
SECS=${SECS:-3}
CONNS=${CONNS:-"25 100"}
PIPES=${PIPES:-"1 16"}
OPS=${OPS:-"SET GET LPUSH SETNEW"}
MODES=${MODES:-"defaults one"}
VELK_PORT=${VELK_PORT:-6493}
NULL_PORT=${NULL_PORT:-6494}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}

. "$ROOT/bench/lib.sh"
build_all
declare -A BIN
NAMES=()
for a in "$@"; do BIN[${a%%=*}]=${a#*=}; NAMES+=("${a%%=*}"); done
[ -n "${BIN[this]:-}" ] || { BIN[this]=$BUILD/velk-server; NAMES+=(this); }
declare -A CONF=([defaults]="" [one]=$'Network:\n  IOReadGoroutineNum: 1\n  IOWriteGoroutineNum: 1\n')
trap 'stop_velk; cleanup' EXIT INT TERM

load() {  # port op conns pipeline
  local keys=100000 s=0 cmd=()
  case $2 in
    SET) s=1 ;;
    LPUSH) keys=1000000000 cmd=(--cmd "LPUSH __key__ __data__") ;;
    SETNEW) keys=1000000000 s=1 ;;
  esac
  "$KVLOAD" --port "$1" --threads 2 --conns "$3" --pipeline "$4" --setratio $s --keyspace $keys \
    --datasize 32 --seconds "$SECS" "${cmd[@]}" | rate
}
fill() {
  "$KVLOAD" --port "$VELK_PORT" --conns 8 --pipeline 16 --setratio 1 --keyspace 100000 \
    --datasize 32 --seq 1 --requests 100000 >/dev/null
}

start_null
declare -A R
for ((r = 0; r < ROUNDS; r++)); do
  echo "round $((r + 1)) of $ROUNDS" >&2
  n=${#NAMES[@]}
  for ((bi = 0; bi < n; bi++)); do  # not i: lib.sh's wait_port sets it
    b=${NAMES[$(((bi + r) % n))]}  # each round starts with the next build
    for m in $MODES; do
      for op in $OPS; do
        [ "$op" = SET ] || [ "$op" = GET ] || continue
        [ "$op" = GET ] || { serve_fresh "${BIN[$b]}" "${CONF[$m]}"; fill; }
        for c in $CONNS; do for p in $PIPES; do
          R[$b,$m,$op,$c,$p]+="$(load "$VELK_PORT" "$op" "$c" "$p") "
          echo "$b $m $op $c $p: ${R[$b,$m,$op,$c,$p]}" >&2
        done; done
      done
      for op in $OPS; do
        [ "$op" = SET ] || [ "$op" = GET ] && continue
        for c in $CONNS; do for p in $PIPES; do
          serve_fresh "${BIN[$b]}" "${CONF[$m]}"
          R[$b,$m,$op,$c,$p]+="$(load "$VELK_PORT" "$op" "$c" "$p") "
          echo "$b $m $op $c $p: ${R[$b,$m,$op,$c,$p]}" >&2
        done; done
      done
    done
  done
  for op in $OPS; do for c in $CONNS; do for p in $PIPES; do
    R[null,-,$op,$c,$p]+="$(load "$NULL_PORT" "$op" "$c" "$p") "
  done; done; done
done
stop_velk

med() { tr ' ' '\n' <<<"${R[$1]:-}" | grep . | median; }
# A ratio of two medians, "-" where a cell did not run.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "" || b == "" || b == 0) print "-"; else printf "%.3f", a / b}'; }
first=${NAMES[0]}
printf '%-6s %-5s %-3s %-8s' op conns p mode
for b in "${NAMES[@]}"; do printf ' %10s' "$b"; done
for b in "${NAMES[@]:1}"; do printf ' %9s' "$b/$first"; done
printf ' %10s %9s\n' null "${NAMES[-1]}/null"
for op in $OPS; do for c in $CONNS; do for p in $PIPES; do
  nm=$(med "null,-,$op,$c,$p")
  for m in $MODES; do
    printf '%-6s %-5s %-3s %-8s' "$op" "$((2 * c))" "$p" "$m"
    for b in "${NAMES[@]}"; do printf ' %10.0f' "$(med "$b,$m,$op,$c,$p")"; done
    fm=$(med "$first,$m,$op,$c,$p")
    for b in "${NAMES[@]:1}"; do printf ' %9s' "$(ratio "$(med "$b,$m,$op,$c,$p")" "$fm")"; done
    lm=$(med "${NAMES[-1]},$m,$op,$c,$p")
    printf ' %10.0f %9s\n' "$nm" "$(ratio "$lm" "$nm")"
  done
done; done; done
# The scaling of each build (defaults over one worker) and LPUSH over SET.
for c in $CONNS; do for p in $PIPES; do
  printf 'conns %-4s p %-3s' "$((2 * c))" "$p"
  for b in "${NAMES[@]}"; do
    case " $MODES " in *" defaults "*" one "*)
      printf ' %s defaults/one SET %s GET %s LPUSH %s;' "$b" \
        "$(ratio "$(med "$b,defaults,SET,$c,$p")" "$(med "$b,one,SET,$c,$p")")" \
        "$(ratio "$(med "$b,defaults,GET,$c,$p")" "$(med "$b,one,GET,$c,$p")")" \
        "$(ratio "$(med "$b,defaults,LPUSH,$c,$p")" "$(med "$b,one,LPUSH,$c,$p")")" ;;
    esac
    for m in $MODES; do
      printf ' %s %s LPUSH/SET %s LPUSH/SETNEW %s;' "$b" "$m" \
        "$(ratio "$(med "$b,$m,LPUSH,$c,$p")" "$(med "$b,$m,SET,$c,$p")")" \
        "$(ratio "$(med "$b,$m,LPUSH,$c,$p")" "$(med "$b,$m,SETNEW,$c,$p")")"
    done
  done
  echo
done; done
