#!/usr/bin/env bash
# A cluster of three masters, each with one replica, on this host; every
# step uses nothing but bash. Usage:
#   scripts/cluster_example.sh [six client ports, default 7001 to 7006]
# Each node also listens on its port + 10000 (the cluster bus). The nodes
# keep running; their pids are in $CLUSTER_DIR/pids.
set -euo pipefail
export LC_ALL=C
SERVER=${VELK_SERVER:-$PWD/build/release/velk-server}
CLUSTER_DIR=${CLUSTER_DIR:-$(mktemp -d)}
PORTS=("$@")
[ ${#PORTS[@]} -eq 6 ] || PORTS=(7001 7002 7003 7004 7005 7006)

# velk PORT WORD...: sends one command to the node on PORT and prints its
# reply: a status or number as its text, an error with its "-", a bulk
# string as its bytes, a missing value as (nil).
velk() {
  local port=$1 line n body
  shift
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  { printf '*%d\r\n' $#; for w in "$@"; do printf '$%d\r\n%s\r\n' ${#w} "$w"; done; } >&3
  IFS= read -r line <&3
  line=${line%$'\r'}
  case $line in
    '$-1') echo "(nil)" ;;
    '$'*) n=${line#\$}; IFS= read -r -N "$n" body <&3; printf '%s\n' "$body" ;;
    [+:]*) echo "${line:1}" ;;
    *) echo "$line" ;;
  esac
  exec 3<&-
}

# 1. Six servers, each in its own directory with its own nodes file.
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
  echo $! >> "$CLUSTER_DIR/pids"
done
for p in "${PORTS[@]}"; do
  until [ "$(velk "$p" PING 2>/dev/null)" = PONG ]; do sleep 0.1; done
done

# 2. The first node meets the others; they learn of each other by gossip.
for p in "${PORTS[@]:1}"; do velk "${PORTS[0]}" CLUSTER MEET 127.0.0.1 "$p"; done

# 3. The first three are masters: each takes a third of the 16384 slots.
velk "${PORTS[0]}" CLUSTER ADDSLOTS $(seq 0 5460)
velk "${PORTS[1]}" CLUSTER ADDSLOTS $(seq 5461 10922)
velk "${PORTS[2]}" CLUSTER ADDSLOTS $(seq 10923 16383)

# 4. The last three replicate one master each (once they know it).
for i in 0 1 2; do
  id=$(velk "${PORTS[i]}" CLUSTER MYID)
  until [ "$(velk "${PORTS[i + 3]}" CLUSTER REPLICATE "$id")" = OK ]; do sleep 0.2; done
done

# 5. Every slot is served, as every node sees it. (A node's state is ok as
# soon as most masters it knows of answer: a node that has not yet heard
# of a master's slots says ok too, and answers for them CLUSTERDOWN.)
served() {
  local info
  info=$(velk "$1" CLUSTER INFO)
  grep -q '^cluster_state:ok' <<< "$info" && grep -q '^cluster_slots_ok:16384' <<< "$info"
}
for p in "${PORTS[@]}"; do
  until served "$p"; do sleep 0.2; done
done
echo "cluster_state:ok"

# 6. A key whose slot another node serves: the reply names that node.
reply=$(velk "${PORTS[0]}" SET greeting hello)
echo "$reply"                                  # -MOVED <slot> 127.0.0.1:<port>
owner=${reply##*:}
velk "$owner" SET greeting hello               # OK
velk "$owner" GET greeting                     # hello
