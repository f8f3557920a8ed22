// The CLUSTER command.
#include <algorithm>
#include <cctype>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/keyspace/db.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/socket.h"
#include "util/strconv.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// The client reaches us on the plain port while the bus uses TLS.
bool usesPlainPort(const clusterState& cs, const Client* c) {
  // Both callers, SLOTS and the node descriptions, use this to choose which port to show. With bus
  // TLS off, or for a client without a connection, the answer is false and SLOTS reports the
  // regular `port`.
  return cs.conf.tlsCluster && c->conn && c->conn->Ctype->get_type(c->conn) == CONN_TYPE_SOCKET;
}

// Gives a slot from 0 to 16383, or -1 once the error has been sent, so a caller that sees a
// negative value must return without replying again. "16383" yields 16383; "16384", "-1" and "abc"
// all yield -1.
int getSlotOrReply(Client* c, std::string_view arg) {
  int64_t slot;
  if (!util::ParseNumber(arg, &slot) || slot < 0 || slot >= CLUSTER_SLOTS) {
    AddReplyError(c, "Invalid or out of range slot");
    return -1;
  }
  return static_cast<int>(slot);
}

// Adds a node to the table in handshake state and returns without waiting for the peer. False
// means nothing was added: the address does not parse, a port lies outside 1 to 65535, or a
// handshake with the same address and ports is already under way.
bool clusterStartHandshake(clusterState& cs, std::string_view ip, int64_t port, int64_t cport) {
  util::IP addr;
  if (!util::IP::Parse(ip, &addr)) return false;
  if (port <= 0 || port > 65535 || cport <= 0 || cport > 65535) return false;
  // The in-progress check and the stored node both use the text rebuilt from the parsed address,
  // not the raw argument, so spellings that parse to the same address count as one peer.
  std::string norm = addr.String();
  if (clusterHandshakeInProgress(cs, norm, static_cast<int>(port), static_cast<int>(cport)))
    return false;
  // The node starts with an empty name, and no link is opened here. The cron's connectNodes dials
  // it, taking nodes with the MEET flag ahead of the other unreached ones, and deletes it if it is
  // still in handshake after the time-out.
  auto n = createClusterNode(cs, "", CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
  n->ip = norm;
  n->port = static_cast<int>(port);
  n->cport = static_cast<int>(cport);
  clusterAddNode(cs, std::move(n));
  return true;
}

// The OK reply means that the handshake was registered, not that the peer answered. Here the ports
// are only parsed as numbers; their range is checked in clusterStartHandshake.
void clusterMeet(clusterState& cs, Client* c) {
  int64_t port, cport;
  if (!util::ParseNumber(c->argv[3], &port)) {
    AddReplyErrorFormat(c, "Invalid TCP base port specified: %.*s",
                        static_cast<int>(c->argv[3].size()), c->argv[3].data());
    return;
  }
  if (c->argc == 5) {
    if (!util::ParseNumber(c->argv[4], &cport)) {
      AddReplyErrorFormat(c, "Invalid TCP bus port specified: %.*s",
                          static_cast<int>(c->argv[4].size()), c->argv[4].data());
      return;
    }
  } else {
    // Without an explicit bus port, the bus is taken to sit at a fixed distance above the base
    // port. A base port that is valid by itself is still refused by clusterStartHandshake when
    // this sum passes 65535.
    cport = port + CLUSTER_PORT_INCR;
  }
  if (!clusterStartHandshake(cs, c->argv[2], port, cport)) {
    AddReplyErrorFormat(c, "Invalid node address specified: %.*s:%.*s",
                        static_cast<int>(c->argv[2].size()), c->argv[2].data(),
                        static_cast<int>(c->argv[3].size()), c->argv[3].data());
    return;
  }
  AddReply(c, util::Shared.OK);
}

// Builds the INFO text as "name:value" lines ending in CRLF. The slot counters come from walking
// the slot table, so each assigned slot adds to exactly one of ok, pfail and fail: 100 slots on a
// healthy node and 50 on a failed one give assigned 150, ok 100, fail 50.
std::string clusterInfoText(const clusterState& cs) {
  int assigned = 0, ok = 0, pfail = 0, fail = 0;
  for (const clusterNode* n : cs.slots) {
    if (!n) continue;
    assigned++;
    // FAIL is tested before PFAIL, so a slot whose owner carried both flags would count once, as
    // failed.
    if (n->Is(CLUSTER_NODE_FAIL))
      fail++;
    else if (n->Is(CLUSTER_NODE_PFAIL))
      pfail++;
    else
      ok++;
  }
  const clusterNode* me = cs.myself;
  // A replica reports its master's config epoch, since the slots it stands behind are claimed
  // under that one. If its master is not known, it falls back to its own.
  uint64_t myEpoch =
      me->Is(CLUSTER_NODE_SLAVE) && me->slaveof ? me->slaveof->configEpoch : me->configEpoch;
  std::string s;
  // Text values are appended as they are and numbers go through std::to_string. The choice has to
  // be made at compile time, because std::to_string has no overload for strings.
  auto line = [&s](const char* name, auto v) {
    s += name;
    s += ':';
    if constexpr (std::is_convertible_v<decltype(v), std::string_view>)
      s += v;
    else
      s += std::to_string(v);
    s += "\r\n";
  };
  line("cluster_state", cs.state == CLUSTER_OK ? "ok" : "fail");
  line("cluster_slots_assigned", assigned);
  line("cluster_slots_ok", ok);
  line("cluster_slots_pfail", pfail);
  line("cluster_slots_fail", fail);
  line("cluster_known_nodes", cs.nodes.Size());
  line("cluster_size", cs.size);
  line("cluster_current_epoch", cs.currentEpoch);
  line("cluster_my_epoch", myEpoch);
  // `stats` and `dir` are parallel: index 0 is sent and index 1 is received, so their order must
  // change together.
  const std::array<int64_t, CLUSTERMSG_TYPE_COUNT>* stats[2] = {&cs.stats_bus_messages_sent,
                                                                &cs.stats_bus_messages_received};
  const char* dir[2] = {"sent", "received"};
  for (int k = 0; k < 2; k++) {
    int64_t total = 0;
    for (int t = 0; t < CLUSTERMSG_TYPE_COUNT; t++) {
      int64_t v = (*stats[k])[t];
      // Message types with a zero count get no line, but the total below is printed even when it
      // is 0. With 3 messages of one type and 2 of another sent, there are two type lines and then
      // cluster_stats_messages_sent:5.
      if (!v) continue;
      total += v;
      std::string name = std::string("cluster_stats_messages_") + clusterGetMessageTypeString(t) +
                         "_" + dir[k];
      line(name.c_str(), v);
    }
    std::string name = std::string("cluster_stats_messages_") + dir[k];
    line(name.c_str(), total);
  }
  std::string records = clusterFailoverRecordsJson(cs);
  if (!records.empty()) line("cluster_failover_message", records);
  return s;
}

// Reads the slots named from argv[2] on: each free when adding, owned when
// deleting, and named once. False after replying with the error.
bool namedSlotsOrReply(clusterState& cs, Client* c, bool adding, std::vector<bool>* named) {
  for (int j = 2; j < c->argc; j++) {
    int slot = getSlotOrReply(c, c->argv[j]);
    if (slot < 0) return false;
    // One comparison serves both commands: when adding, a slot with an owner is refused; when
    // deleting, a slot without one is. It asks whether there is an owner, not who it is, so
    // DELSLOTS also accepts a slot that this node assigns to another node.
    if ((cs.slots[slot] != nullptr) == adding) {
      AddReplyErrorFormat(c, adding ? "Slot %d is already busy" : "Slot %d is already unassigned", slot);
      return false;
    }
    // Repeats are caught here because the slot table does not change while the arguments are read:
    // in ADDSLOTS 5 5, the second 5 would still look free.
    if ((*named)[slot]) {
      AddReplyErrorFormat(c, "Slot %d specified multiple times", slot);
      return false;
    }
    (*named)[slot] = true;
  }
  return true;
}

// Works in two passes: namedSlotsOrReply checks every argument and fills `named`, and only then
// are slots changed. An error in the last argument therefore leaves the whole table as it was.
void clusterChangeSlots(clusterState& cs, Client* c, bool adding) {
  // A replica's claim is never told (it sends its master's slots) and it
  // serves no writes: the slots would answer from nowhere.
  if (adding && cs.myself->Is(CLUSTER_NODE_SLAVE)) {
    AddReplyError(c, "Please use ADDSLOTS only with masters.");
    return;
  }
  std::vector<bool> named(CLUSTER_SLOTS, false);
  if (!namedSlotsOrReply(cs, c, adding, &named)) return;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (!named[j]) continue;
    // The import mark is dropped in both directions. When adding, it would contradict the new
    // ownership, as SETSLOT IMPORTING refuses a slot this node already owns.
    cs.importing_slots_from[j] = nullptr;
    if (adding) clusterAddSlot(cs, cs.myself, j);
    else clusterDelSlot(cs, j);
  }
  // This only sets bits for later work. The state is recomputed by clusterBeforeSleep, while the
  // save is done by clusterCommand as soon as the subcommand returns.
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
  AddReply(c, util::Shared.OK);
}

// Writes one node as an array of ip, port and name. The caller picks the port, since that depends
// on how the client is connected.
void addNodeReplyForSlots(Client* c, const clusterNode* n, int port) {
  AddReplyArrayLen(c, 3);
  AddReplyBulk(c, n->ip);
  AddReplyLongLong(c, port);
  AddReplyBulk(c, n->name);
}

// Replies with one entry per run of consecutive slots of each master, so a master with scattered
// slots appears several times. The number of runs is known only at the end, hence the deferred
// array length.
void clusterReplyMultiBulkSlots(clusterState& cs, Client* c) {
  bool plainPort = usesPlainPort(cs, c);
  DeferredLen len = AddReplyDeferredLen(c);
  int64_t ranges = 0;
  for (const clusterNode* n : cs.nodes.order) {
    if (!n->Is(CLUSTER_NODE_MASTER) || n->numslots == 0) continue;
    int start = -1;
    // The loop goes one step past the last slot. At j = 16384 `bit` is false without the bitmap
    // being read, which closes a run that reaches slot 16383. For a master with slots 0, 1, 2 and
    // 5, the run 0-2 is written at j = 3 and the run 5-5 at j = 6.
    for (int j = 0; j <= CLUSTER_SLOTS; j++) {
      bool bit = j < CLUSTER_SLOTS && clusterNodeGetSlotBit(n, j);
      if (bit && start == -1) start = j;
      if (bit || start == -1) continue;
      // The entry's length is sent before its replicas, so this count must match what the loop
      // below writes. Whoever changes which replicas the loop skips must change the count in the
      // same way, or the client misreads the rest of the reply.
      int replicas = clusterCountNonFailingSlaves(n);
      AddReplyArrayLen(c, 3 + replicas);
      AddReplyLongLong(c, start);
      AddReplyLongLong(c, j - 1);
      addNodeReplyForSlots(c, n, plainPort ? n->pport : n->port);
      for (const clusterNode* r : n->slaves) {
        if (r->Is(CLUSTER_NODE_FAIL)) continue;
        int port = plainPort && r->pport > 0 && r->pport < 65535 ? r->pport : r->port;
        addNodeReplyForSlots(c, r, port);
      }
      ranges++;
      start = -1;
    }
  }
  SetDeferredArrayLen(c, len, ranges);
}

void clusterHelp(Client* c) {
  AddReplyHelp(c, {
      "ADDSLOTS <slot> [<slot> ...]", "    Assign slots to current node.",
      "BUMPEPOCH", "    Advance the cluster config epoch.",
      "COUNT-FAILURE-REPORTS <node-id>", "    Return number of failure reports for <node-id>.",
      "COUNTKEYSINSLOT <slot>", "    Return the number of keys in <slot>.",
      "DELSLOTS <slot> [<slot> ...]", "    Delete slots information from current node.",
      "FAILOVER [FORCE|TAKEOVER]", "    Promote current replica node to being a master.",
      "FORGET <node-id>", "    Remove a node from the cluster.",
      "GETKEYSINSLOT <slot> <count>", "    Return key names stored by current node in a slot.",
      "FLUSHSLOTS", "    Delete current node own slots information.",
      "INFO", "    Return information about the cluster.",
      "KEYSLOT <key>", "    Return the hash slot for <key>.",
      "MEET <ip> <port> [<bus-port>]", "    Connect nodes into a working cluster.",
      "MYID", "    Return the node id.",
      "NODES", "    Return cluster configuration seen by node. Output format:",
      "    <id> <ip:port> <flags> <master> <pings> <pongs> <epoch> <link> <slot> ...",
      "REPLICATE <node-id>", "    Configure current node as replica to <node-id>.",
      "RESET [HARD|SOFT]", "    Reset current node (default: soft).",
      "SET-CONFIG-EPOCH <epoch>", "    Set config epoch of current node.",
      "SETSLOT <slot> (IMPORTING|MIGRATING|STABLE|NODE <node-id>)", "    Set slot state.",
      "REPLICAS <node-id>", "    Return <node-id> replicas.",
      "SAVECONFIG", "    Force saving cluster configuration on disk.",
      "SLOTS", "    Return information about slots range mappings. Each range is made of:",
      "    start, end, master and replicas IP addresses, ports and ids",
  });
}

// The epoch can be set by hand only while this node is alone in its table and its config epoch is
// still 0. Zero itself is accepted and leaves the epoch at 0, so the command can then be given
// again.
void clusterSetConfigEpoch(clusterState& cs, Client* c) {
  int64_t epoch;
  if (!util::ParseNumber(c->argv[2], &epoch)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
  } else if (epoch < 0) {
    AddReplyErrorFormat(c, "Invalid config epoch specified: %lld", static_cast<long long>(epoch));
  } else if (cs.nodes.Size() > 1) {
    AddReplyError(c, "The user can assign a config epoch only when the node does not know any other node.");
  } else if (cs.myself->configEpoch != 0) {
    AddReplyError(c, "Node config epoch is already non-zero");
  } else {
    cs.myself->configEpoch = static_cast<uint64_t>(epoch);
    log::Warnf("configEpoch set to %llu via CLUSTER SET-CONFIG-EPOCH",
               static_cast<unsigned long long>(epoch));
    // The current epoch is raised to the new config epoch if it lags behind, and is not lowered.
    // With currentEpoch 7, setting 5 keeps 7, while setting 9 makes it 9.
    if (cs.currentEpoch < static_cast<uint64_t>(epoch)) cs.currentEpoch = static_cast<uint64_t>(epoch);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    AddReply(c, util::Shared.OK);
  }
}

void clusterForget(clusterState& cs, Client* c) {
  clusterNode* n = clusterLookupNode(cs, c->argv[2]);
  if (!n) {
    AddReplyErrorFormat(c, "Unknow node %.*s", static_cast<int>(c->argv[2].size()), c->argv[2].data());
  } else if (n == cs.myself) {
    AddReplyError(c, "I tried hard but I can't forget myself...");
  } else if (cs.myself->Is(CLUSTER_NODE_SLAVE) && cs.myself->slaveof == n) {
    AddReplyError(c, "Can't forget my master!");
  } else {
    // Blacklisting comes first because it needs the node, and `n` must not be used once
    // clusterDelNode has removed it.
    clusterBlacklistAddNode(cs, n);
    clusterDelNode(cs, n);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    AddReply(c, util::Shared.OK);
  }
}

// Replicas marked as failed are listed too, unlike in the SLOTS reply, which skips them.
void clusterReplicas(clusterState& cs, Client* c) {
  clusterNode* n = clusterLookupNode(cs, c->argv[2]);
  if (!n) {
    AddReplyErrorFormat(c, "Unknown node %.*s", static_cast<int>(c->argv[2].size()), c->argv[2].data());
    return;
  }
  if (!n->Is(CLUSTER_NODE_MASTER)) {
    AddReplyError(c, "The specified node is not a master");
    return;
  }
  AddReplyArrayLen(c, static_cast<int64_t>(n->slaves.size()));
  for (const clusterNode* r : n->slaves) AddReplyBulk(c, clusterGenNodeDescription(cs, r, usesPlainPort(cs, c)));
}

// Looks at the database `dbid`, not necessarily number 0. A missing engine or database counts as
// having no keys.
bool db0HasKeys(const Engine* e, int dbid) {
  DB* db = e ? const_cast<Engine*>(e)->GetDB(dbid) : nullptr;
  return db && db->GetDictSize() > 0;
}

// Without an argument the reset is soft. The check for keys applies to masters alone: a replica
// may be reset while it holds data.
void clusterResetCmd(clusterState& cs, Client* c) {
  bool hard = false;
  if (c->argc == 3) {
    if (util::EqualFold(c->argv[2], "hard")) {
      hard = true;
    } else if (!util::EqualFold(c->argv[2], "soft")) {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
  }
  if (cs.myself->Is(CLUSTER_NODE_MASTER) && db0HasKeys(c->engine, c->db ? c->db->id : 0)) {
    AddReplyError(c, "CLUSTER RESET can't be called with master nodes containing keys");
    return;
  }
  clusterReset(cs, hard);
  AddReply(c, util::Shared.OK);
}

// Copies the argument into a terminated string for use with %s. The temporary lives until the end
// of the full expression, so calling c_str() on it inside a reply call is fine, but keeping that
// pointer for later is not.
std::string argText(const Client* c, int j) { return std::string(c->argv[j]); }

void clusterCountKeysInSlot(clusterState& cs, Client* c) {
  int64_t slot;
  if (!util::ParseNumber(c->argv[2], &slot)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
  } else if (slot < 0 || slot >= CLUSTER_SLOTS) {
    AddReplyError(c, "Invalid slot");
  } else {
    AddReplyLongLong(c, static_cast<int64_t>(countKeysInSlot(cs, static_cast<int>(slot))));
  }
}

void clusterGetKeysInSlot(clusterState& cs, Client* c) {
  int64_t slot, count;
  if (!util::ParseNumber(c->argv[2], &slot) || !util::ParseNumber(c->argv[3], &count)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return;
  }
  if (slot < 0 || slot >= CLUSTER_SLOTS || count < 0) {
    AddReplyError(c, "Invalid slot or number of keys");
    return;
  }
  // The requested count is capped by what the slot holds: asking for 1000 keys of a slot with 3
  // gives n = 3. The cast to unsigned relies on the check above, as a count of -1 would otherwise
  // turn into a huge number.
  uint64_t n = std::min(static_cast<uint64_t>(count), countKeysInSlot(cs, static_cast<int>(slot)));
  std::vector<std::string> keys = getKeysInSlot(cs, static_cast<int>(slot), n);
  // The length comes from the keys actually returned, not from `n`, so the header agrees with the
  // list even if fewer came back.
  AddReplyArrayLen(c, static_cast<int64_t>(keys.size()));
  for (const std::string& k : keys) {
    if (ReplyBuildingStopped(c)) break;
    AddReplyBulk(c, k);
  }
}

// Why `n` cannot serve a slot, hand one over or take one, or null: a
// node in handshake carries a name it is about to lose, and a replica
// serves no slot (it sends every client back to its master).
const char* notSlotPeer(const clusterNode* n) {
  if (n->Is(CLUSTER_NODE_HANDSHAKE)) return "it is in handshake";
  if (n->Is(CLUSTER_NODE_SLAVE)) return "it is a replica";
  return nullptr;
}

// SETSLOT NODE: false after replying an error.
bool setSlotNode(clusterState& cs, Client* c, int slot) {
  clusterNode* n = clusterLookupNode(cs, c->argv[4]);
  if (!n) {
    AddReplyErrorFormat(c, "Unknown node %s", argText(c, 4).c_str());
    return false;
  }
  if (const char* why = notSlotPeer(n)) {
    AddReplyErrorFormat(c, "Can't assign hashslot %d to node %s: %s", slot, n->name.c_str(), why);
    return false;
  }
  // Giving a slot away while keys remain here would leave them on a node that no longer owns their
  // slot. The check concerns slots this node owns; reassigning a slot between two other nodes
  // passes.
  if (cs.slots[slot] == cs.myself && n != cs.myself && countKeysInSlot(cs, slot) != 0) {
    AddReplyErrorFormat(c,
                        "Can't assign hashslot %d to a different node while I still hold keys "
                        "for this hash slot.",
                        slot);
    return false;
  }
  // The migrating mark goes once no keys are left. It stays if the slot is assigned to this node
  // itself while keys remain.
  if (countKeysInSlot(cs, slot) == 0 && cs.migrating_slots_to[slot])
    cs.migrating_slots_to[slot] = nullptr;
  // Naming this node for a slot it was importing completes the import. The config epoch is raised
  // without a vote, because in a cluster the claim with the higher config epoch wins, and the
  // previous owner may still be announcing the slot.
  if (n == cs.myself && cs.importing_slots_from[slot]) {
    if (clusterBumpConfigEpochWithoutConsensus(cs) == 0)
      log::Warnf("configEpoch updated after importing slot %d", slot);
    cs.importing_slots_from[slot] = nullptr;
  }
  // The slot is taken from its present owner before the new one receives it, so it does not belong
  // to two nodes at once.
  clusterDelSlot(cs, slot);
  clusterAddSlot(cs, n, slot);
  // The new owner is told at once to every node, so that no failover
  // elected meanwhile on an older view claims the slot back.
  clusterBroadcastPong(cs, CLUSTER_BROADCAST_ALL);
  return true;
}

// The node SETSLOT MIGRATING or IMPORTING names at argv[4], a master the
// slot can move to or from (`move`: "migrate" and "to", or "import" and
// "from"); null after the error reply.
clusterNode* setSlotPeer(clusterState& cs, Client* c, int slot, const char* move, const char* way) {
  clusterNode* n = clusterLookupNode(cs, c->argv[4]);
  if (!n) {
    AddReplyErrorFormat(c, "I don't know about node %s", argText(c, 4).c_str());
    return nullptr;
  }
  const char* why = notSlotPeer(n);
  if (why) AddReplyErrorFormat(c, "Can't %s hashslot %d %s node %s: %s", move, slot, way, n->name.c_str(), why);
  return why ? nullptr : n;
}

// SETSLOT MIGRATING/IMPORTING/STABLE/NODE: false after replying an error.
bool setSlotAction(clusterState& cs, Client* c, int slot) {
  // Lower-casing makes the action case-insensitive. Each branch also tests the argument count,
  // which is what makes reading argv[4] valid in the branches that name a node.
  std::string action = util::ToLower(c->argv[3]);
  if (action == "migrating" && c->argc == 5) {
    if (cs.slots[slot] != cs.myself) {
      AddReplyErrorFormat(c, "I'm not the owner of hash slot %d", slot);
      return false;
    }
    clusterNode* n = setSlotPeer(cs, c, slot, "migrate", "to");
    if (!n) return false;
    // Only this node's mark is set and the owner stays the same. The peer needs its own IMPORTING
    // command, and ownership moves later through SETSLOT NODE.
    cs.migrating_slots_to[slot] = n;
  } else if (action == "importing" && c->argc == 5) {
    if (cs.slots[slot] == cs.myself) {
      AddReplyErrorFormat(c, "I'm already the owner of hash slot %d", slot);
      return false;
    }
    clusterNode* n = setSlotPeer(cs, c, slot, "import", "from");
    if (!n) return false;
    cs.importing_slots_from[slot] = n;
  } else if (action == "stable" && c->argc == 4) {
    // Cancels a move from either side by dropping both marks; the owner of the slot and its keys
    // are left alone.
    cs.importing_slots_from[slot] = nullptr;
    cs.migrating_slots_to[slot] = nullptr;
  } else if (action == "node" && c->argc == 5) {
    return setSlotNode(cs, c, slot);
  } else {
    AddReplyError(c, "Invalid CLUSTER SETSLOT action or number of arguments.");
    return false;
  }
  return true;
}

void clusterSetSlot(clusterState& cs, Client* c) {
  if (cs.myself->Is(CLUSTER_NODE_SLAVE)) {
    AddReplyError(c, "Please use SETSLOT only with masters.");
    return;
  }
  int slot = getSlotOrReply(c, c->argv[2]);
  // In both failure cases the error has already been sent, so returning silently keeps the client
  // at one reply per command.
  if (slot < 0 || !setSlotAction(cs, c, slot)) return;
  clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
  AddReply(c, util::Shared.OK);
}

// A master must have no slots and no keys in database 0 before it can become a replica. A node
// that is already a replica skips that test and can move to another master while holding data.
void clusterReplicate(clusterState& cs, Client* c) {
  clusterNode* n = clusterLookupNode(cs, c->argv[2]);
  if (!n) {
    AddReplyErrorFormat(c, "Unknown node %s", argText(c, 2).c_str());
  } else if (n == cs.myself) {
    AddReplyError(c, "Can't replicate myself");
  } else if (n->Is(CLUSTER_NODE_SLAVE)) {
    AddReplyError(c, "I can only replicate a master, not a replica.");
  } else if (n->Is(CLUSTER_NODE_HANDSHAKE)) {
    AddReplyErrorFormat(c, "Can't replicate node %s: it is in handshake", n->name.c_str());
  } else if (cs.myself->Is(CLUSTER_NODE_MASTER) &&
             (cs.myself->numslots != 0 || db0HasKeys(c->engine, 0))) {
    AddReplyError(c, "To set a master the node must be empty and without assigned slots.");
  } else {
    clusterSetMaster(cs, n);
    clusterDoBeforeSleep(cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    AddReply(c, util::Shared.OK);
  }
}

// Has three modes: plain asks the master to cooperate, FORCE goes ahead without contacting it, and
// TAKEOVER replaces it at once. Except for TAKEOVER, OK means that the attempt has started; the
// cron carries it on and checks its time-out.
void clusterFailoverCmd(clusterState& cs, Client* c) {
  bool force = false, takeover = false;
  if (c->argc == 3) {
    if (util::EqualFold(c->argv[2], "force")) {
      force = true;
    } else if (util::EqualFold(c->argv[2], "takeover")) {
      takeover = true;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
  }
  clusterNode* master = cs.myself->slaveof;
  if (cs.myself->Is(CLUSTER_NODE_MASTER)) {
    AddReplyError(c, "You should send CLUSTER FAILOVER to a replica");
    return;
  }
  if (!master) {
    AddReplyError(c, "I'm a replica but my master is unknown to me");
    return;
  }
  // The plain mode has to send the master a message, so it needs a master that is not failed and
  // has a link. FORCE and TAKEOVER skip this check, which lets them work when the master is gone.
  if (!force && !takeover && (master->Is(CLUSTER_NODE_FAIL) || !master->link)) {
    AddReplyError(c, "Master is down or failed, please use CLUSTER FAILOVER FORCE");
    return;
  }
  // The reset must come before the deadline and the mode are set; done afterwards, it could wipe
  // what this request has just stored.
  resetManualFailover(cs);
  cs.mf_end = cs.Now() + CLUSTER_MF_TIMEOUT;
  if (takeover) {
    log::Warn("Taking over the master (user request).");
    // The epoch is raised before the slots are taken, so that the claim on the master's slots goes
    // out under the newer epoch.
    clusterBumpConfigEpochWithoutConsensus(cs);
    clusterFailoverReplaceYourMaster(cs);
  } else if (force) {
    log::Warn("Forced failover user request accepted.");
    // Marks the failover as ready to start right away, where the plain mode first sends the master
    // a start message.
    cs.mf_can_start = 1;
  } else {
    log::Warn("Manual failover user request accepted.");
    clusterSendMFStart(cs, master);
  }
  AddReply(c, util::Shared.OK);
}

// One CLUSTER subcommand by its name and argument count.
void runSubcommand(clusterState* cs, Client* c) {
  // Name and argument count are matched together, so a known name with the wrong count ends in the
  // syntax error at the bottom. The handlers index argv without checking again and depend on these
  // counts. Reading argv[1] is valid because the command's row asks for at least two arguments.
  std::string sub = util::ToLower(c->argv[1]);
  int argc = c->argc;
  if (sub == "meet" && (argc == 4 || argc == 5)) {
    clusterMeet(*cs, c);
  } else if (sub == "nodes" && argc == 2) {
    AddReplyVerbatim(c, clusterGenNodesDescription(*cs, 0, usesPlainPort(*cs, c)), "txt");
  } else if (sub == "myid" && argc == 2) {
    AddReplyBulk(c, cs->myself->name);
  } else if (sub == "info" && argc == 2) {
    AddReplyVerbatim(c, clusterInfoText(*cs), "txt");
  } else if (sub == "help" && argc == 2) {
    clusterHelp(c);
  } else if (sub == "slots" && argc == 2) {
    clusterReplyMultiBulkSlots(*cs, c);
  } else if (sub == "flushslots" && argc == 2) {
    // Refused while database 0 has keys, whatever this node's role, as those keys would be left
    // without a slot owner.
    if (db0HasKeys(c->engine, 0)) {
      AddReplyError(c, "DB must be empty to perform CLUSTER FLUSHSLOTS.");
      return;
    }
    clusterDelNodeSlots(*cs, cs->myself);
    clusterDoBeforeSleep(*cs, CLUSTER_TODO_UPDATE_STATE | CLUSTER_TODO_SAVE_CONFIG);
    AddReply(c, util::Shared.OK);
  } else if (sub == "delslots" && argc >= 3) {
    clusterChangeSlots(*cs, c, false);
  } else if (sub == "bumpepoch" && argc == 2) {
    // A result of 0 means the epoch was raised. The epoch is read after the call, so a bump from 7
    // to 8 replies "BUMPED 8", and no bump replies "STILL 7".
    bool bumped = clusterBumpConfigEpochWithoutConsensus(*cs) == 0;
    AddReplyStatus(c, std::string(bumped ? "BUMPED " : "STILL ") +
                          std::to_string(cs->myself->configEpoch));
  } else if (sub == "saveconfig" && argc == 2) {
    // Saves at once and reports a failure to the client. The pending save after other subcommands
    // goes through clusterSaveConfigOrDie instead, where a failure ends the process.
    if (util::Error err = clusterSaveConfig(*cs); !err.ok())
      AddReplyErrorFormat(c, "error saving the cluster node config: %s", err.Text().c_str());
    else
      AddReply(c, util::Shared.OK);
  } else if (sub == "forget" && argc == 3) {
    clusterForget(*cs, c);
  } else if ((sub == "slaves" || sub == "replicas") && argc == 3) {
    clusterReplicas(*cs, c);
  } else if (sub == "count-failure-reports" && argc == 3) {
    clusterNode* n = clusterLookupNode(*cs, c->argv[2]);
    if (!n)
      AddReplyErrorFormat(c, "Unknow node %.*s", static_cast<int>(c->argv[2].size()), c->argv[2].data());
    else
      AddReplyLongLong(c, clusterNodeFailureReportsCount(*cs, n));
  } else if (sub == "set-config-epoch" && argc == 3) {
    clusterSetConfigEpoch(*cs, c);
  } else if (sub == "reset" && (argc == 2 || argc == 3)) {
    clusterResetCmd(*cs, c);
  } else if (sub == "keyslot" && argc == 3) {
    // The slot is computed from the key's text alone, so the key need not exist or belong to this
    // node.
    AddReplyLongLong(c, keyHashSlot(c->argv[2]));
  } else if (sub == "addslots" && argc >= 3) {
    clusterChangeSlots(*cs, c, true);
  } else if (sub == "setslot" && argc >= 4) {
    clusterSetSlot(*cs, c);
  } else if (sub == "countkeysinslot" && argc == 3) {
    clusterCountKeysInSlot(*cs, c);
  } else if (sub == "getkeysinslot" && argc == 4) {
    clusterGetKeysInSlot(*cs, c);
  } else if (sub == "replicate" && argc == 3) {
    clusterReplicate(*cs, c);
  } else if (sub == "failover" && (argc == 2 || argc == 3)) {
    clusterFailoverCmd(*cs, c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace

// The handler named in the CLUSTER command row. Without an engine or cluster state it replies with
// an error and returns, so runSubcommand and the save can dereference `cs` freely.
void clusterCommand(Client* c) {
  clusterState* cs = c->engine ? ClusterOf(*c->engine) : nullptr;
  if (!cs) {
    AddReplyError(c, "This instance has cluster support disabled");
    return;
  }
  // Handlers such as clusterForget only mark the config as needing a save, so the save must follow
  // this call. It runs after failed subcommands too, where it does nothing unless a save is
  // pending.
  runSubcommand(cs, c);
  // A change is on disk before its reply can leave; a node that cannot
  // save it stops rather than answer for a state its next start forgets.
  clusterSavePendingConfig(*cs);
}

}  // namespace velk::engine
