// Key hash slots, the routing of each command to the owner of its keys'
// slot, the redirection replies, ASKING/READONLY/READWRITE and the start-up
// check of the loaded keys against the slot table.
#include "conf/conf.h"
#include "engine/admin/admin.h"
#include "engine/cluster/cluster.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/crc16.h"
#include "util/shared.h"

namespace velk::engine {

// Maps a key to a slot from 0 to 16383. When the first '{' is followed by a '}' with at least one
// byte between them, those bytes alone are hashed, so "{user1}.a" and "{user1}.b" both hash
// "user1" and share a slot. With "a{}b", or with no closing brace, the whole key is hashed.
unsigned keyHashSlot(std::string_view key) {
  size_t s = key.find('{');
  if (s != std::string_view::npos) {
    size_t e = key.find('}', s + 1);
    if (e != std::string_view::npos && e != s + 1) key = key.substr(s + 1, e - s - 1);
  }
  return util::Crc16(key) & 0x3FFF;
}

namespace {

// What routeKeys gathers over the keys of a command, or of a whole queued transaction when the
// same Route is passed on. The first key fixes slot, n and the migration flags; later keys are
// compared with it. firstKey is a view into the arguments, which must outlive the Route.
struct Route {
  bool haveFirst = false;
  std::string_view firstKey;
  int slot = 0;
  clusterNode* n = nullptr;
  bool migrating = false, importing = false, multipleKeys = false;
  int missing = 0;
};

// One command's keys; false with the code set when routing ends here.
bool routeKeys(clusterState& cs, DB* db0, const Command* cmd, Argv argv, Route* r, int* code) {
  return ForEachKeyPos(*cmd, argv, [&](int pos) {
    std::string_view key = argv[static_cast<size_t>(pos)];
    int slot = static_cast<int>(keyHashSlot(key));
    if (!r->haveFirst) {
      r->haveFirst = true;
      r->firstKey = key;
      r->slot = slot;
      r->n = cs.slots[slot];
      // This comes before getNodeByQuery looks at the cluster state, so an unowned slot is
      // reported as unbound even while the cluster is down.
      if (!r->n) {
        *code = CLUSTER_REDIR_DOWN_UNBOUND;
        return false;
      }
      if (r->n == cs.myself && cs.migrating_slots_to[slot])
        r->migrating = true;
      else if (cs.importing_slots_from[slot])
        r->importing = true;
    } else if (key != r->firstKey) {
      // A different key is fine if it hashes to the same slot. A repeat of the first key skips
      // this branch and does not count as multiple keys.
      if (slot != r->slot) {
        *code = CLUSTER_REDIR_CROSS_SLOT;
        return false;
      }
      r->multipleKeys = true;
    }
    // Presence matters only while the slot is moving, so the lookup is skipped otherwise. Each
    // position counts, repeats included; the callers just test for more than zero.
    if ((r->migrating || r->importing) && db0 && !db0->lookupKeyReadWithFlags(key, 0)) r->missing++;
    return true;
  });
}

// Sets `flag` on the client when cluster mode is on; the error otherwise.
void setClusterClientFlag(Client* c, CLIENT_FLAG flag) {
  if (!c->engine || !ClusterOf(*c->engine)) {
    AddReplyError(c, "This instance has cluster support disabled");
    return;
  }
  c->AddFlags(flag);
  AddReply(c, util::Shared.OK);
}

}  // namespace

// Returns the node that should run the command, or null with a reason in code. A node other than
// myself comes with ASK or MOVED. hashslot is written once the keys have agreed on one slot and
// the cluster state is OK, so error replies must not rely on it.
clusterNode* getNodeByQuery(clusterState& cs, Client* c, int* hashslot, int* code) {
  *code = CLUSTER_REDIR_NONE;
  Engine* e = c->engine;
  DB* db0 = e ? e->GetDB(0) : nullptr;
  Route r;
  if (c->cmd && c->cmd->HasFlags(define::CMD_TX_EXEC)) {
    // An EXEC outside MULTI has no queued commands to route and runs here.
    if (!c->HasFlags(CLIENT_MULTI)) return cs.myself;
    // One Route serves all queued commands, so their keys together must hash to a single slot,
    // just like those of one command.
    for (const MultiCmd& mc : c->multiState.Commands) {
      std::vector<std::string_view> views(mc.argv.begin(), mc.argv.end());
      if (!routeKeys(cs, db0, mc.cmd, Argv(views.data(), views.size()), &r, code)) return nullptr;
    }
  } else if (!routeKeys(cs, db0, c->cmd, c->Args(), &r, code)) {
    return nullptr;
  }
  // A command without keys can run on any node, even while the cluster is down.
  if (!r.haveFirst) return cs.myself;
  if (cs.state != CLUSTER_OK) {
    *code = CLUSTER_REDIR_DOWN_STATE;
    return nullptr;
  }
  if (hashslot) *hashslot = r.slot;
  // A command that moves keys has to run here whether or not the keys are still present, so it
  // goes ahead of the ASK and ASKING rules.
  if ((r.migrating || r.importing) && c->cmd->HasFlags(define::CMD_MIGRATES)) return cs.myself;
  // One absent key is enough to send the whole command to the target node. If all are present, the
  // command falls through and is served here as the owner.
  if (r.migrating && r.missing > 0) {
    *code = CLUSTER_REDIR_ASK;
    return cs.migrating_slots_to[r.slot];
  }
  // While importing, the table still names the old owner, so without ASKING the client gets MOVED
  // below. With it, a single absent key is served here, but several keys with one absent may be
  // split between both nodes and get TRYAGAIN.
  if (r.importing && (c->HasFlags(CLIENT_ASKING) || c->cmd->HasFlags(define::CMD_ASKING))) {
    if (r.multipleKeys && r.missing > 0) {
      *code = CLUSTER_REDIR_UNSTABLE;
      return nullptr;
    }
    return cs.myself;
  }
  // A replica serves reads, and scripts, for its own master's slots once the client has opted in
  // through READONLY.
  if (c->HasFlags(CLIENT_READONLY) &&
      c->cmd->HasFlags(define::CMD_READONLY | define::CMD_SCRIPT) &&
      cs.myself->Is(CLUSTER_NODE_SLAVE) && cs.myself->slaveof == r.n)
    return cs.myself;
  if (r.n != cs.myself) *code = CLUSTER_REDIR_MOVED;
  return r.n;
}

void clusterRedirectClient(Client* c, clusterNode* n, int slot, int code) {
  switch (code) {
    case CLUSTER_REDIR_CROSS_SLOT:
      AddReply(c, "-CROSSSLOT Keys in request don't hash to the same slot\r\n");
      return;
    case CLUSTER_REDIR_UNSTABLE:
      AddReply(c, "-TRYAGAIN Multiple keys request during rehashing of slot\r\n");
      return;
    case CLUSTER_REDIR_DOWN_STATE:
      AddReply(c, "-CLUSTERDOWN The cluster is down\r\n");
      return;
    case CLUSTER_REDIR_DOWN_UNBOUND:
      AddReply(c, "-CLUSTERDOWN Hash slot not served\r\n");
      return;
    case CLUSTER_REDIR_ASK:
    case CLUSTER_REDIR_MOVED: {
      // Without a node there is no address to send, so no reply is written.
      if (!n) return;
      auto cf = CurrentConf();
      // A client on a plain socket in a TLS cluster is pointed at the node's plain port when one
      // is known; other clients get the main port.
      bool plain = cf && cf->SSLTlsCluster && c->conn &&
                   c->conn->Ctype->get_type(c->conn) == CONN_TYPE_SOCKET;
      int port = plain && n->pport ? n->pport : n->port;
      std::string line = std::string("-") + (code == CLUSTER_REDIR_ASK ? "ASK" : "MOVED") + " " +
                         std::to_string(slot) + " " + n->ip + ":" + std::to_string(port) + "\r\n";
      AddReply(c, line);
      return;
    }
    default:
      return;
  }
}

// Repeats the routing decision for a client already waiting on keys, since a slot can change owner
// meanwhile. Returns true when a redirection or error was written, false when the client may go on
// waiting.
bool clusterRedirectBlockedClientIfNeeded(Client* c) {
  clusterState* cs = c->engine ? ClusterOf(*c->engine) : nullptr;
  if (!cs || !c->HasFlags(CLIENT_BLOCKED)) return false;
  BLOCKED_TYPE bt = c->GetBType();
  if (bt != define::BLOCKED_LIST && bt != define::BLOCKED_STREAM && bt != define::BLOCKED_ZSET)
    return false;
  if (cs->state == CLUSTER_FAIL) {
    clusterRedirectClient(c, nullptr, 0, CLUSTER_REDIR_DOWN_STATE);
    return true;
  }
  if (!c->bpop || c->bpop->keys.empty()) return false;
  // One key stands for all, as routing let the command through only with its keys in one slot.
  const std::string& key = c->bpop->keys.begin()->first;
  int slot = static_cast<int>(keyHashSlot(key));
  clusterNode* n = cs->slots[slot];
  if (c->HasFlags(CLIENT_READONLY) && c->lastCmd && c->lastCmd->HasFlags(define::CMD_READONLY) &&
      cs->myself->Is(CLUSTER_NODE_SLAVE) && cs->myself->slaveof == n)
    n = cs->myself;
  if (n == cs->myself || cs->importing_slots_from[slot]) return false;
  clusterRedirectClient(c, n, slot, n ? CLUSTER_REDIR_MOVED : CLUSTER_REDIR_DOWN_UNBOUND);
  return true;
}

// Gate before a command runs: true means run it here, also when cluster mode is off. On false the
// client has been answered through clusterRedirectClient.
bool clusterPerformHere(Engine& e, Client* c) {
  clusterState* cs = ClusterOf(e);
  if (!cs) return true;
  int slot = 0, code = CLUSTER_REDIR_NONE;
  clusterNode* n = getNodeByQuery(*cs, c, &slot, &code);
  if (n == cs->myself) return true;
  // At EXEC the whole transaction is dropped. While commands are still being queued it stays open
  // but is flagged, because this command is missing from it.
  if (c->cmd && c->cmd->HasFlags(define::CMD_TX_EXEC))
    DiscardTransaction(c);
  else if (c->HasFlags(CLIENT_MULTI))
    c->AddFlags(CLIENT_DIRTY_EXEC);
  clusterRedirectClient(c, n, slot, code);
  return false;
}

void execAsking(Client* c) { setClusterClientFlag(c, CLIENT_ASKING); }

void execReadOnly(Client* c) { setClusterClientFlag(c, CLIENT_READONLY); }

void execReadWrite(Client* c) {
  c->RemoveFlags(CLIENT_READONLY);
  AddReply(c, util::Shared.OK);
}

// Returns false when a database other than 0 holds keys, as the slot index covers database 0
// alone. Otherwise it adjusts the slot table to the loaded keys and returns true. Replicas are
// left out.
bool VerifyClusterConfigWithData(Engine& e) {
  clusterState* cs = ClusterOf(e);
  if (!cs || cs->myself->Is(CLUSTER_NODE_SLAVE)) return true;
  for (int j = 1; j < e.dbNum; j++) {
    DB* db = e.GetDB(j);
    if (db && db->GetDictSize() > 0) return false;
  }
  bool changed = false;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    if (countKeysInSlot(*cs, j) == 0 || cs->slots[j] == cs->myself || cs->importing_slots_from[j])
      continue;
    changed = true;
    // An owned slot is not taken from its owner: marking it as importing keeps our copy of the
    // keys without claiming the slot.
    if (cs->slots[j]) {
      log::Warnf("I have keys for slot %d, but the slot is assigned to another node. Setting it to importing state.", j);
      cs->importing_slots_from[j] = cs->slots[j];
    } else {
      log::Warnf("I have keys for unassigned slot %d. Taking responsibility for it.", j);
      clusterAddSlot(*cs, cs->myself, j);
    }
  }
  // One save after the loop covers all changed slots.
  if (changed) clusterSaveConfigOrDie(*cs);
  return true;
}

}  // namespace velk::engine
