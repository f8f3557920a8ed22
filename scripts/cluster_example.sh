#!/usr/bin/env bash
# A cluster of three masters, each with one replica, on this host, with
# no client program but bash and its velk helper. Usage:
#   scripts/cluster_example.sh [six client ports, default 7001 to 7006]
# VELK_SERVER names the server program (default: build/release/velk-server
# of this checkout), CLUSTER_DIR an empty directory for the nodes (default:
# a new one under /tmp). Each node also listens on its port + 10000 (the
# cluster bus). The nodes keep running; the script ends by saying where
# they live and how to stop them. When a node does not come up, or the
# cluster does not form within a minute, it names the node and its log,
# stops the nodes it started and fails.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/velk.sh"

fail() { echo "cluster_example.sh: $*" >&2; exit 1; }
SERVER=${VELK_SERVER:-$here/../build/release/velk-server}
[[ $SERVER == /* ]] || SERVER=$PWD/$SERVER
[ -x "$SERVER" ] || fail "no server program at $SERVER: build it (make release) or name it in VELK_SERVER"
PORTS=("$@")
[ $# -ne 0 ] || PORTS=(7001 7002 7003 7004 7005 7006)
[ ${#PORTS[@]} -eq 6 ] || fail "give six client ports, or none for 7001 to 7006"
for p in "${PORTS[@]}"; do
  [[ $p =~ ^[1-9][0-9]*$ ]] && [ "$p" -le 55535 ] || fail "port $p: a client port is 1 to 55535 (its bus is 10000 above)"
done
CLUSTER_DIR=${CLUSTER_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/velk-cluster.XXXXXX")}
mkdir -p "$CLUSTER_DIR"
CLUSTER_DIR=$(cd "$CLUSTER_DIR" && pwd)
[ ! -e "$CLUSTER_DIR/pids" ] || fail "$CLUSTER_DIR holds another cluster (its pids file): give an empty directory"

# on PORT WORD...: the command to the node on PORT, its reply printed.
on() { VELK_PORT=$1 velk "${@:2}"; }
# ok PORT WORD...: the command must answer OK.
ok() {
  local reply
  reply=$(on "$@") || fail "the node on port $1 did not answer $2 $3; its log: $CLUSTER_DIR/$1/server.log"
  [ "$reply" = OK ] || fail "the node on port $1 answered $2 $3 with: $reply"
}
# within SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails
# saying WHAT did not happen when SECONDS have passed.
within() {
  local seconds=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what within $seconds s"
    sleep 0.2
  done
}

# 1. Six servers, each in its own directory with its own nodes file. A
# failure stops those started.
pids=()
trap '[ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null; rm -f "$CLUSTER_DIR/pids"' EXIT
trap 'exit 1' INT TERM HUP
for p in "${PORTS[@]}"; do
  mkdir -p "$CLUSTER_DIR/$p"
  cat > "$CLUSTER_DIR/$p/conf.yaml" <<EOF
Network:
  Bind: ["127.0.0.1"]
  Port: $p
Cluster:
  ClusterEnabled: "yes"
  ClusterConfigFile: "./nodes-$p.conf"
EOF
  (cd "$CLUSTER_DIR/$p" && exec "$SERVER" -conf conf.yaml > server.log 2>&1) &
  pids+=($!)
  echo $! >> "$CLUSTER_DIR/pids"
done
# Each node must be the process this script started: a port another
# program holds (another cluster's node among them) answers as another.
answers_as() {
  local info
  info=$(VELK_TIMEOUT=1 on "$1" INFO server 2>/dev/null) || return 1
  [[ $info == *$'\n'"process_id:$2"$'\r'* ]]
}
for i in 0 1 2 3 4 5; do
  p=${PORTS[i]} log=$CLUSTER_DIR/${PORTS[i]}/server.log
  deadline=$((SECONDS + 30))
  until answers_as "$p" "${pids[i]}"; do
    kill -0 "${pids[i]}" 2>/dev/null || fail "the node on port $p exited; its log $log ends:"$'\n'"$(tail -n 3 "$log")"
    [ $SECONDS -lt $deadline ] || fail "the node on port $p did not answer within 30 s; its log: $log"
    sleep 0.1
  done
done

# 2. The first node meets the others; they learn of each other by gossip.
for p in "${PORTS[@]:1}"; do ok "${PORTS[0]}" CLUSTER MEET 127.0.0.1 "$p"; done

# 3. The first three are masters: each takes a third of the 16384 slots.
ok "${PORTS[0]}" CLUSTER ADDSLOTS $(seq 0 5460)
ok "${PORTS[1]}" CLUSTER ADDSLOTS $(seq 5461 10922)
ok "${PORTS[2]}" CLUSTER ADDSLOTS $(seq 10923 16383)

# 4. The last three replicate one master each (once they know it).
replicates() { [ "$(on "$1" CLUSTER REPLICATE "$2")" = OK ]; }
for i in 0 1 2; do
  id=$(on "${PORTS[i]}" CLUSTER MYID) || fail "the node on port ${PORTS[i]} did not tell its id"
  within 60 "the node on port ${PORTS[i + 3]} did not become the replica of ${PORTS[i]}" \
    replicates "${PORTS[i + 3]}" "$id"
done

# 5. Every slot is served, as every node sees it. (A node's state is ok as
# soon as most masters it knows of answer: a node that has not yet heard
# of a master's slots says ok too, and answers for them CLUSTERDOWN.)
served() {
  local info
  info=$(on "$1" CLUSTER INFO) || return 1
  grep -q '^cluster_state:ok' <<< "$info" && grep -q '^cluster_slots_ok:16384' <<< "$info"
}
for p in "${PORTS[@]}"; do within 60 "the node on port $p did not see every slot served" served "$p"; done
echo "cluster_state:ok"

# 6. A key whose slot another node serves: the reply names that node.
reply=$(on "${PORTS[0]}" SET greeting hello)
echo "$reply"                                  # -MOVED <slot> 127.0.0.1:<port>
owner=${reply##*:}
on "$owner" SET greeting hello                 # OK
on "$owner" GET greeting                       # hello

trap - EXIT
echo "The nodes run in $CLUSTER_DIR, one directory per port with its server.log."
printf 'Stop them with: kill $(cat %q)\n' "$CLUSTER_DIR/pids"
