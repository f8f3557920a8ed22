// MULTI, EXEC, DISCARD, WATCH and UNWATCH.
#include <algorithm>
#include <utility>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/signal.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/repl/repl.h"
#include "log/log.h"
#include "util/shared.h"

namespace velk::engine {

using util::Shared;

// Records the watch in the client and in the database. The lookup uses database id and name
// together, so the same name in two databases makes two watches. The memory charge comes first, so
// a refusal leaves nothing to undo.
WatchResult WatchForKey(Client* c, std::string_view key, DB* db) {
  if (c->watchIndex.contains(WatchedKeyHash::Ref{db->id, key})) return WatchResult::Had;
  if (!KeepClientRecords(c, KeptNameBytes(key.size()))) return WatchResult::Refused;
  c->watchKeys.push_back(watchedKey{std::string(key), db->id});
  // The index points at the element inside watchKeys, so that container must not move its elements
  // while they are indexed.
  c->watchIndex.insert(&c->watchKeys.back());
  db->WatchForKey(key, c);
  return WatchResult::Added;
}

namespace {

// Undoes the database entry and the charge, which must be computed exactly as WatchForKey did.
// Removing the key from watchIndex and watchKeys is left to the caller.
void unwatchKey(Client* c, const watchedKey& wk) {
  if (DB* db = c->engine ? c->engine->GetDB(wk.dbid) : nullptr) db->UnWatchKey(wk.key, c);
  ReleaseClientRecords(c, KeptNameBytes(wk.key.size()));
}

// Drops the `n` keys watched last.
void unwatchNewest(Client* c, size_t n) {
  // The index entry goes before the key it points at, and pop_back comes last because wk refers to
  // the element it destroys.
  for (; n > 0; n--) {
    const watchedKey& wk = c->watchKeys.back();
    c->watchIndex.erase(&wk);
    unwatchKey(c, wk);
    c->watchKeys.pop_back();
  }
}

}  // namespace

void UnWatchAllKeys(Client* c) {
  if (c->watchKeys.empty()) return;
  for (const watchedKey& wk : c->watchKeys) unwatchKey(c, wk);
  c->watchIndex.clear();
  c->watchKeys.clear();
}

namespace {

// Gives back what the queued commands were charged.
void releaseQueue(Client* c) {
  ReleaseClientRecords(c, c->multiState.bytes);
  // Zeroed so that a second call gives back nothing, as when DiscardTransaction runs after
  // execExec has already released the queue.
  c->multiState.bytes = 0;
}

}  // namespace

// False means this command was refused for memory. True does not promise that it was stored: once
// CLIENT_DIRTY_EXEC is set EXEC will abort, so later commands are dropped here.
bool QueueMultiCommand(Client* c) {
  if (c->HasFlags(CLIENT_DIRTY_EXEC)) return true;
  // Charges structure and text: SET k v costs sizeof(MultiCmd), three std::string objects and 3 +
  // 1 + 1 = 5 bytes of characters.
  uint64_t bytes = sizeof(MultiCmd);
  for (int i = 0; i < c->argc; i++) bytes += sizeof(std::string) + c->argv[i].size();
  MultiState& ms = c->multiState;
  if (!KeepClientRecords(c, bytes)) {
    log::Warn("Discarding the transaction of a client that reached max query buffer length");
    // Swapping with an empty vector frees the capacity too, which clear() would keep.
    std::vector<MultiCmd>().swap(ms.Commands);
    releaseQueue(c);
    c->AddFlags(CLIENT_DIRTY_EXEC);
    return false;
  }
  MultiCmd mc;
  mc.argv.assign(c->argv, c->argv + c->argc);
  mc.cmd = c->cmd;
  ms.CmdFlags |= RequestEffects(*c->cmd, *c);
  // A bit set here means at least one queued command lacks that flag, while a bit in CmdFlags
  // means at least one has it.
  ms.CmdInvFlags |= ~c->cmd->commandFlags;
  ms.bytes += bytes;
  ms.Commands.push_back(std::move(mc));
  return true;
}

void DiscardTransaction(Client* c) {
  c->multiState.Commands.clear();
  releaseQueue(c);
  c->multiState.CmdFlags = 0;
  c->multiState.CmdInvFlags = 0;
  c->RemoveFlags(CLIENT_MULTI | CLIENT_DIRTY_CAS | CLIENT_DIRTY_EXEC);
  UnWatchAllKeys(c);
}

bool IsWatchKeyExpired(Client* c) {
  for (const watchedKey& wk : c->watchKeys) {
    DB* db = c->engine->GetDB(wk.dbid);
    if (db && db->ExpireIfNeeded(wk.key)) return true;
  }
  return false;
}

void execMulti(Client* c) {
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReplyError(c, "MULTI calls can not be nested");
    return;
  }
  c->AddFlags(CLIENT_MULTI);
  AddReply(c, Shared.OK);
}

void execWatch(Client* c) {
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReplyError(c, "WATCH inside MULTI is not allowed");
    return;
  }
  // All keys or none: those this request added go when one is refused.
  size_t added = 0;
  for (int j = 1; j < c->argc; j++) {
    WatchResult r = WatchForKey(c, c->argv[j], c->db);
    if (r == WatchResult::Refused) {
      unwatchNewest(c, added);
      AddReplyError(c, KEPT_RECORDS_REFUSED);
      return;
    }
    // Keys already watched are not counted: for WATCH a b c with a watched before and c refused,
    // added is 1 and just b is dropped. This relies on WatchForKey appending at the end.
    added += r == WatchResult::Added;
  }
  AddReply(c, Shared.OK);
}

void execUnWatch(Client* c) {
  UnWatchAllKeys(c);
  c->RemoveFlags(CLIENT_DIRTY_CAS);
  AddReply(c, Shared.OK);
}

void execDiscard(Client* c) {
  if (!c->HasFlags(CLIENT_MULTI)) {
    AddReplyError(c, "DISCARD without MULTI");
    return;
  }
  DiscardTransaction(c);
  AddReply(c, Shared.OK);
}

namespace {

// A refused EXEC is still shown to MONITOR clients, then the queue goes.
void abortExec(Engine& e, Client* c) {
  if (e.monitor && !e.monitor->monitors.empty()) ReplicationFeedMonitors(e, c, c->Args());
  DiscardTransaction(c);
}

bool readOnlyReplicaRefuses(const Engine& e, const Client* c) {
  // CmdFlags holds the effects of the whole queue, so a single write refuses the block.
  return !e.master_host.empty() && CurrentConf()->ReplicaReadOnly && !c->HasFlags(CLIENT_MASTER) &&
         (c->multiState.CmdFlags & define::CMD_WRITE);
}

// Runs one queued command as the client's current one; a command the user
// may no longer run answers NOPERM instead.
void runQueued(Client* c, MultiCmd& mc, std::vector<std::string_view>& views) {
  // The views point into mc.argv, so mc must stay alive and unmoved through Call.
  views.assign(mc.argv.begin(), mc.argv.end());
  c->argv = views.data();
  c->argc = static_cast<int>(views.size());
  c->cmd = mc.cmd;
  std::string denied;
  int acl = ACLCheckAllPerm(c, mc.cmd, c->Args(), &denied);
  if (acl != define::ACL_OK) {
    AddACLLogEntry(c, denied, acl, "");
    AddReplyError(c,
                  "NOPERM ACLs rules changed between the moment the transaction was accumulated and EXEC call. "
                  "This command is no longer allowed for the following reason: " +
                      std::string(ACLDeniedReason(acl)));
    return;
  }
  Call(c, define::CMD_CALL_FULL);
  // Keep what the command rewrote for propagation.
  if (c->argv != views.data()) mc.argv.assign(c->argv, c->argv + c->argc);
  mc.cmd = c->cmd;
}

// What the queued commands put off until the block was written. A
// SHUTDOWN that could not stop the server answers its error in its element.
void runAfterExec(Engine& e, Client* c, const std::vector<DeferredLen>& shutdownReplies) {
  // Read and cleared in one step, so a later EXEC does not repeat the work.
  const uint8_t act = std::exchange(e.after_exec, uint8_t{0});
  if ((act & AFTER_EXEC_AOF_OFF) && e.aof.state != AOF_OFF && !stopAppendOnly(e, true)) {
    conf::SetConfigField("appendonly", "yes");
    log::Warn("The AOF stays on after a transaction switched it off: its buffer can't be written to the file");
  }
  if (!(act & AFTER_EXEC_SHUTDOWN)) return;
  if (!ShutdownServer(e, act & AFTER_EXEC_SAVE, act & AFTER_EXEC_NOSAVE))
    log::Warn("SHUTDOWN inside a transaction failed, the server runs on. Check logs.");
  for (const DeferredLen& node : shutdownReplies) SetDeferredReply(c, node, "-ERR trying to SHUTDOWN. Check logs.\r\n");
}

}  // namespace

void execExec(Client* c) {
  Engine& e = *c->engine;
  if (!c->HasFlags(CLIENT_MULTI)) {
    AddReplyError(c, "EXEC without MULTI");
    return;
  }
  // Expiry is checked here as well, so a watched key whose time ran out aborts EXEC even if
  // nothing has touched it since.
  if (IsWatchKeyExpired(c)) c->AddFlags(CLIENT_DIRTY_CAS);
  if (c->HasFlags(CLIENT_DIRTY_EXEC | CLIENT_DIRTY_CAS)) {
    if (c->HasFlags(CLIENT_DIRTY_EXEC))
      AddReply(c, Shared.ExecAbortErr);
    else
      AddReplyNullArray(c);
    abortExec(e, c);
    return;
  }
  if (readOnlyReplicaRefuses(e, c)) {
    AddReplyError(c, "Transaction contains write commands but instance is now a read-only slave. EXEC aborted.");
    abortExec(e, c);
    return;
  }
  // Taken before the block, because a queued command may change master_host.
  const bool wasMaster = e.master_host.empty();
  c->AddFlags(CLIENT_DENY_BLOCKING);
  // Dropped before the block runs, so its own writes do not find this client among the watchers of
  // the keys.
  UnWatchAllKeys(c);
  e.in_exec = true;
  std::string_view* origArgv = c->argv;
  int origArgc = c->argc;
  Command* origCmd = c->cmd;
  // Moved to a local, so that resetting multiState during a queued command cannot free the strings
  // its arguments point at.
  std::vector<MultiCmd> queue = std::move(c->multiState.Commands);
  releaseQueue(c);
  // The header promises one element per queued command, which is why runQueued answers a denied
  // one with an error instead of skipping it.
  AddReplyArrayLen(c, static_cast<int64_t>(queue.size()));
  std::vector<std::string_view> views;
  for (MultiCmd& mc : queue) runQueued(c, mc, views);
  std::vector<DeferredLen> shutdownReplies = std::move(c->multiState.shutdownReplies);
  c->multiState.shutdownReplies.clear();
  c->RemoveFlags(CLIENT_DENY_BLOCKING);
  // runQueued left these three on the last queued command and its views; what follows has to see
  // EXEC again.
  c->argv = origArgv;
  c->argc = origArgc;
  c->cmd = origCmd;
  DiscardTransaction(c);
  if (e.propagate_in_transaction) {
    CountChanges(e, 1);
    // Turned replica inside the block: the EXEC no longer reaches the
    // stream, so the backlog gets it to close the MULTI it holds.
    if (wasMaster && !e.master_host.empty() && e.repl_backlog_exists)
      FeedReplicationBacklog(e, "*1\r\n$4\r\nEXEC\r\n");
    // Sent here, before what waits for the block, and not again by the
    // call path.
    execCommandPropagateExec(e, c->dbid);
    c->AddFlags(CLIENT_PREVENT_PROP);
  }
  // Cleared before runAfterExec, so the put-off AOF switch and shutdown run outside the block.
  e.in_exec = false;
  runAfterExec(e, c, shutdownReplies);
}

}  // namespace velk::engine
