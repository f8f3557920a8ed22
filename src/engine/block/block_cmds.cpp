// The blocking commands: BLPOP, BRPOP, BRPOPLPUSH, BLMOVE, BZPOPMIN,
// BZPOPMAX, and WAIT.
#include <string>
#include <vector>

#include "engine/block/block.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/generic.h"
#include "engine/keyspace/signal.h"
#include "engine/net/reply.h"
#include "engine/types/list.h"
#include "engine/types/zset.h"
#include "engine/command/call.h"
#include "util/shared.h"

namespace velk::engine {

namespace {

// The keys of BLPOP, BRPOP, BZPOPMIN and BZPOPMAX: every argument but the
// command name and the trailing time-out.
std::span<const std::string_view> waitKeys(Client* c) { return c->Args().subspan(1, c->argc - 2); }

// A true result means the error reply has already been sent, so the caller must return without
// replying again. `o` is read at once and must not be null.
bool wrongType(Client* c, const DataEntry* o, define::OBJ_TYPE t) {
  if (o->Type == t) return false;
  AddReply(c, util::Shared.WrongTypeErr);
  return true;
}

// Pops one element of a non-empty list for a request served at once. The
// vector is rewritten first: a pop that fails then has left nothing half
// done.
void popServedAtOnce(Client* c, std::string_view key, DataEntry* o, int where) {
  // `key` is a view of the client's arguments, so the name is copied before the rewrite replaces
  // them.
  std::string k(key);
  // The vector becomes a plain pop of the one key that had data: BLPOP a b 0 with only b filled
  // turns into LPOP b.
  RewriteClientCommandVector(c, where == LIST_HEAD ? RowId::Lpop : RowId::Rpop, {k});
  listTypePopReplied(c, o, where, 1, k);
  KeyChanged(c, define::NOTIFY_LIST, where == LIST_HEAD ? "lpop" : "rpop", k);
  // An emptied list must not stay under its key, because blockingPopGenericCommand pops from
  // whatever list it finds without checking its length.
  if (listTypeLength(o) == 0) {
    KeyEvent(c, define::NOTIFY_GENERIC, "del", k);
    c->db->dbDelete(k);
  }
}

// Looks at the keys in argument order, and the first one that exists settles the request. If it
// holds another type the client gets an error, even when a later key has a list ready; keys after
// a served one are not looked at. Only when none exists does the client wait.
void blockingPopGenericCommand(Client* c, int where) {
  int64_t timeout;
  if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != define::C_OK) return;
  for (std::string_view key : waitKeys(c)) {
    DataEntry* o = c->db->lookupKeyWrite(key);
    if (!o) continue;
    if (wrongType(c, o, define::OBJ_LIST)) return;
    popServedAtOnce(c, key, o, where);
    return;
  }
  // Within a transaction the client cannot be left waiting, so it gets an empty reply at once.
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  // The target is empty because nothing is moved; `where` carries the side to pop from.
  blockForKeys(c, BLOCKED_LIST, waitKeys(c), timeout, {}, listPos{where, LIST_HEAD});
}

// Scans like blockingPopGenericCommand, then leaves the pop and its reply to genericZpopCommand.
void blockingGenericZpopCommand(Client* c, int where) {
  int64_t timeout;
  if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != define::C_OK) return;
  for (std::string_view key : waitKeys(c)) {
    DataEntry* o = c->db->lookupKeyWrite(key);
    if (!o) continue;
    if (wrongType(c, o, define::OBJ_ZSET)) return;
    // An empty sorted set counts as no data, so a later key may still serve the request.
    if (zsetLength(o) == 0) continue;
    // Rewritten first: a pop that fails then has left nothing half done.
    std::string k(key);
    RewriteClientCommandVector(c, where == ZSET_MIN ? RowId::Zpopmin : RowId::Zpopmax, {k});
    genericZpopCommand(c, k, where, true, nullptr);
    return;
  }
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReplyNullArray(c);
    return;
  }
  blockForKeys(c, BLOCKED_ZSET, waitKeys(c), timeout, {}, listPos{});
}

}  // namespace

void execBLPop(Client* c) { blockingPopGenericCommand(c, LIST_HEAD); }
void execBRPop(Client* c) { blockingPopGenericCommand(c, LIST_TAIL); }
void execBZpopMin(Client* c) { blockingGenericZpopCommand(c, ZSET_MIN); }
void execBZpopMax(Client* c) { blockingGenericZpopCommand(c, ZSET_MAX); }

// If the source exists, execRPopLPush does the move and replies; otherwise the client waits. A
// source of another type is refused here first.
void execBRPopLPush(Client* c) {
  int64_t timeout;
  if (getTimeoutFromObjectOrReply(c, c->argv[3], &timeout, UNIT_SECONDS) != define::C_OK) return;
  DataEntry* o = c->db->lookupKeyWrite(c->argv[1]);
  if (o) {
    if (wrongType(c, o, define::OBJ_LIST)) return;
    execRPopLPush(c);
    return;
  }
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReplyNull(c);
    return;
  }
  // Only the source is waited on. The destination goes along as the target, with the sides fixed:
  // out at the tail, in at the head.
  blockForKeys(c, BLOCKED_LIST, c->Args().subspan(1, 1), timeout, c->argv[2], listPos{LIST_TAIL, LIST_HEAD});
}

// The time-out and both sides are parsed before the source is looked up, so a bad argument is an
// error even when data is ready.
void execBLMove(Client* c) {
  int64_t timeout;
  if (getTimeoutFromObjectOrReply(c, c->argv[5], &timeout, UNIT_SECONDS) != define::C_OK) return;
  listPos pos;
  if (!getListPositionFrom(c, c->argv[3], &pos.wherefrom) || !getListPositionFrom(c, c->argv[4], &pos.whereto))
    return;
  if (c->db->lookupKeyWrite(c->argv[1])) {
    // The change count tells whether execLMove moved anything. If it ended without a change, the
    // vector stays as the client sent it.
    const int64_t before = ChangeCount(c);
    const std::string src(c->argv[1]), dst(c->argv[2]), from(c->argv[3]), to(c->argv[4]);
    execLMove(c);
    // Served at once: the stream carries the plain command.
    if (ChangeCount(c) != before) RewriteClientCommandVector(c, RowId::Lmove, {src, dst, from, to});
    return;
  }
  // Scripts are tested for here as well, since the BLMOVE row, unlike those of the other blocking
  // commands, has no "no-script" flag.
  if (c->HasFlags(CLIENT_MULTI | CLIENT_LUA)) {
    AddReplyNull(c);
    return;
  }
  blockForKeys(c, BLOCKED_LIST, c->Args().subspan(1, 1), timeout, c->argv[2], pos);
}

void execWait(Client* c) {
  Engine& e = *c->engine;
  if (!e.master_host.empty()) {
    AddReplyError(c,
                  "WAIT cannot be used with replica instances. Please also note that since Dudod 4.0 if a replica "
                  "is configured to be writable (which is not the default) writes to replicas are just local and "
                  "are not propagated.");
    return;
  }
  int64_t numreplicas, timeout;
  if (getLongLongFromObjectOrReply(c, c->argv[1], &numreplicas) != define::C_OK) return;
  if (getTimeoutFromObjectOrReply(c, c->argv[2], &timeout, UNIT_MILLISECONDS) != define::C_OK) return;
  // Counts the replicas that have acknowledged this client's write offset. With 2 asked for, a
  // count of 2 is replied at once and a count of 1 blocks; in a transaction the current count is
  // the answer either way.
  int64_t acks = up::ReplicationCountAcksByOffset(e, c->woff);
  if (acks >= numreplicas || c->HasFlags(CLIENT_MULTI)) {
    AddReplyLongLong(c, acks);
    return;
  }
  // BlockClient takes only the kind of wait, so the deadline, the offset and the number wanted
  // have to be stored here.
  if (!c->bpop) c->bpop = NewBlockingState();
  c->bpop->timeout = timeout;
  c->bpop->reploffset = c->woff;
  // Limits the number to the int field: 3000000000 is stored as 2147483647. A negative number was
  // already answered above, as no count is below it.
  c->bpop->numreplicas = numreplicas > INT32_MAX ? INT32_MAX : static_cast<int>(numreplicas);
  e.clients_waiting_acks.push_back(c);
  BlockClient(c, BLOCKED_WAIT);
  e.get_ack_from_slaves = 1;
}

}  // namespace velk::engine
