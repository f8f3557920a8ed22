// The registry of waiting clients, blocking and unblocking, and the serving
// of waiters on keys that became ready.
#include "engine/block/block.h"

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/signal.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/net/replygate.h"
#include "engine/types/list.h"
#include "engine/types/zset.h"
#include "log/log.h"
#include "util/check.h"
#include "util/scope.h"
#include "util/shared.h"

namespace velk::engine {

// One key signalled ready, queued in Engine::ready_keys.
struct readyList {
  DB* db;
  std::string key;
};

namespace {


ClientList* waitersOf(DB* db, std::string_view key) {
  if (db->blocking_keys->Size() == 0) return nullptr;
  dict::DictEntry* de = db->blocking_keys->Find(key);
  return de ? static_cast<ClientList*>(de->GetVal()) : nullptr;
}

// Removes the client's element from the key's waiting list; an emptied
// list leaves the registry.
void UnBlockKey(DB* db, std::string_view key, ClientList::iterator node) {
  ClientList* l = waitersOf(db, key);
  if (!l) return;
  l->erase(node);
  if (l->empty()) {
    delete l;
    db->blocking_keys->Delete(key);
  }
}

void unblockClientWaitingData(Client* c) {
  for (auto& [key, bk] : c->bpop->keys) UnBlockKey(c->db, key, bk.listnode);
  c->bpop->keys.clear();
  c->bpop->target.clear();
}

int64_t countAcks(Engine& e, int64_t offset) {
  return up::ReplicationCountAcksByOffset(e, offset);
}

std::string_view posWord(int where) { return where == LIST_HEAD ? "left" : "right"; }

// Hands the element at the list's wherefrom end to a list waiter and takes
// it from the list, whole or not at all; a move whose target holds another
// type takes nothing (the waiter got WRONGTYPE).
void serveClientBlockedOnList(Client* receiver, std::string_view key, const std::string& dstkey, DB* db,
                              DataEntry* o, int wherefrom, int whereto, bool rpoplpush) {
  Engine& e = *receiver->engine;
  std::string_view popEvent = wherefrom == LIST_HEAD ? "lpop" : "rpop";
  if (dstkey.empty()) {
    listTypePopReplied(receiver, o, wherefrom, 1, key);
    PropagateChange(e, wherefrom == LIST_HEAD ? RowId::Lpop : RowId::Rpop,
                    {wherefrom == LIST_HEAD ? "LPOP" : "RPOP", key}, db->id);
    KeyEvent(db, define::NOTIFY_LIST, popEvent, key);
    return;
  }
  DataEntry* dst = db->lookupKeyWrite(dstkey);
  if (dst && dst->Type != define::OBJ_LIST) {
    AddReply(receiver, util::Shared.WrongTypeErr);
    return;
  }
  ListValue v;
  listTypePeekEnd(o, wherefrom, &v);
  lmoveHandlePush(receiver, dstkey, dst, v.View(), whereto, o, key, wherefrom);
  if (rpoplpush)
    PropagateChange(e, RowId::Rpoplpush, {"RPOPLPUSH", key, dstkey}, db->id);
  else
    PropagateChange(e, RowId::Lmove, {"LMOVE", key, dstkey, posWord(wherefrom), posWord(whereto)}, db->id);
  KeyEvent(db, define::NOTIFY_LIST, popEvent, key);
}

bool lastCommandIs(const Client* c, std::string_view name) { return c->lastCmd && c->lastCmd->name == name; }

// The door every waiter is served through: `serve` answers and unblocks it,
// or leaves it waiting. Memory running out on the way: what serve takes is
// handed over whole or stays where it was, and the waiter is unblocked and
// answered as a command out of memory (or closed when even that has no
// room), while the other waiters wait on.
// An answer whose taking went to the append-only buffer waits for the
// file like any writer's reply.
template <class Serve>
void serveWaiter(Client* receiver, Serve&& serve) {
  const ReplyMark mark = MarkReply(receiver);
  struct FedCheck {
    Client* c;
    size_t before;
    uint64_t lostBefore;
    ~FedCheck() {
      const Engine& e = *c->engine;
      if (e.aof.buf.size() != before || e.aof.changes_lost != lostBefore) ReplyGateFed(c);
    }
  } fedCheck{receiver, receiver->engine->aof.buf.size(), receiver->engine->aof.changes_lost};
  try {
    serve();
  } catch (const std::bad_alloc&) {
    if (receiver->HasFlags(CLIENT_BLOCKED)) {
      try {
        UnBlockClient(receiver);
      } catch (const std::bad_alloc&) {
        // Still waiting, as it was, unless part of an answer went out.
        if (!(MarkReply(receiver) == mark)) receiver->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
        return;
      }
    }
    CommandOutOfMemory(receiver, mark);
  }
}

void serveClientsBlockedOnListKey(DataEntry* o, const readyList& rl) {
  ClientList* clients = waitersOf(rl.db, rl.key);
  for (size_t n = clients ? clients->size() : 0; n > 0 && clients; n--) {
    Client* receiver = clients->front();
    if (receiver->btype != BLOCKED_LIST) {
      clients->splice(clients->end(), *clients, clients->begin());
      continue;
    }
    if (listTypeLength(o) == 0) break;
    const listPos pos = receiver->bpop->listpos;
    std::string dstkey = receiver->bpop->target;
    bool rpoplpush = lastCommandIs(receiver, "BRPOPLPUSH");
    serveWaiter(receiver, [&] {
      UnBlockClient(receiver);
      serveClientBlockedOnList(receiver, rl.key, dstkey, rl.db, o, pos.wherefrom, pos.whereto, rpoplpush);
    });
    clients = waitersOf(rl.db, rl.key);
  }
  if (listTypeLength(o) == 0) {
    rl.db->dbDelete(rl.key);
    KeyEvent(rl.db, define::NOTIFY_GENERIC, "del", rl.key);
  }
}

void serveClientsBlockedOnSortedSetKey(DataEntry* o, const readyList& rl) {
  ClientList* clients = waitersOf(rl.db, rl.key);
  if (!clients) return;
  Engine& e = *rl.db->engine;
  size_t n = clients->size();
  uint64_t z = zsetLength(o);
  while (n > 0 && z > 0 && clients) {
    Client* receiver = clients->front();
    n--;
    if (receiver->btype != BLOCKED_ZSET) {
      clients->splice(clients->end(), *clients, clients->begin());
      continue;
    }
    int where = lastCommandIs(receiver, "BZPOPMIN") ? ZSET_MIN : ZSET_MAX;
    serveWaiter(receiver, [&] {
      UnBlockClient(receiver);
      const uint64_t popped = genericZpopCommand(receiver, rl.key, where, true, nullptr);
      if (popped == 0) return;
      z -= popped;
      PropagateChange(e, where == ZSET_MIN ? RowId::Zpopmin : RowId::Zpopmax,
                      {where == ZSET_MIN ? "ZPOPMIN" : "ZPOPMAX", rl.key}, receiver->db->id);
    });
    clients = waitersOf(rl.db, rl.key);
  }
}

void serveClientsBlockedOnStreamKey(DataEntry* o, const readyList& rl) {
  ClientList* clients = waitersOf(rl.db, rl.key);
  if (!clients || !StreamHasEntries(o)) return;
  // Serving unblocks waiters (and may empty the list): walk a snapshot.
  std::vector<Client*> waiting(clients->begin(), clients->end());
  for (Client* c : waiting) {
    if (c->btype != BLOCKED_STREAM || !c->bpop->keys.count(rl.key)) continue;
    serveWaiter(c, [&] { StreamBlockProcess(c, rl.key, o); });
  }
}

void serveReadyKey(Engine& e, const readyList& rl) {
  rl.db->ready_keys->Delete(rl.key);
  HoldScope holding(e.held);
  e.fixed_time_expire++;
  e.updateCachedTime();
  // Out of memory part-way: the waiters not served wait on for the key's
  // next change or their time-out, and the other ready keys are served.
  try {
    if (DataEntry* o = rl.db->lookupKeyWrite(rl.key)) {
      if (o->Type == define::OBJ_LIST) serveClientsBlockedOnListKey(o, rl);
      else if (o->Type == define::OBJ_ZSET) serveClientsBlockedOnSortedSetKey(o, rl);
      else if (o->Type == define::OBJ_STREAM) serveClientsBlockedOnStreamKey(o, rl);
    }
  } catch (const std::bad_alloc&) {
    log::Warnf("Out of memory serving clients blocked on a key: they wait for its next change");
  }
  e.fixed_time_expire--;
}

}  // namespace

void BlockClient(Client* c, BLOCKED_TYPE btype) {
  Engine& e = *c->engine;
  // A client is blocked, and entered in a blocked list, at most once.
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  ReadyUnblockEntry(c);
  c->AddFlags(CLIENT_BLOCKED);
  c->btype = btype;
  e.blocked_clients++;
  e.blocked_clients_by_type[btype]++;
  if (btype == BLOCKED_PAUSE && !c->in_paused_list) {
    e.paused_clients.push_back(c);
    c->paused_list_node = std::prev(e.paused_clients.end());
    c->in_paused_list = true;
    c->AddFlags(CLIENT_PENDING_COMMAND);
  }
}

void blockForKeys(Client* c, BLOCKED_TYPE btype, std::span<const std::string_view> keys, int64_t timeout,
                  std::string_view target, listPos pos, std::span<const StreamWaitID> ids) {
  if (!c->bpop) c->bpop = NewBlockingState();
  // Made before any change: the unblocking that ends this wait cannot fail.
  ReadyUnblockEntry(c);
  blockingState& bs = *c->bpop;
  bs.timeout = timeout;
  bs.target = target;
  bs.listpos = pos;
  DB* db = c->db;
  for (size_t i = 0; i < keys.size(); i++) {
    auto [it, added] = bs.keys.try_emplace(std::string(keys[i]));
    if (!added) continue;
    if (i < ids.size()) {
      it->second.stream_ms = ids[i].ms;
      it->second.stream_seq = ids[i].seq;
    }
    ClientList* l = waitersOf(db, keys[i]);
    if (!l) {
      l = new ClientList;
      db->blocking_keys->Add(keys[i], dict::ValPtr(l));
    }
    l->push_back(c);
    it->second.listnode = std::prev(l->end());
  }
  BlockClient(c, btype);
}

void UnBlockClient(Client* c) {
  Engine& e = *c->engine;
  const BLOCKED_TYPE was = c->btype;
  // Queued first (from the entry made when it blocked): nothing after it
  // can fail.
  QueueClientForReprocessing(c);
  switch (was) {
    case BLOCKED_LIST:
    case BLOCKED_STREAM:
    case BLOCKED_ZSET:
      unblockClientWaitingData(c);
      break;
    case BLOCKED_WAIT:
      e.clients_waiting_acks.remove(c);
      break;
    case BLOCKED_PAUSE:
      if (c->in_paused_list) {
        e.paused_clients.erase(c->paused_list_node);
        c->in_paused_list = false;
      }
      break;
    default:
      // Release: only the counters and flags below are undone.
      VELK_CHECK(false, "BlockClient is given only a list, stream, sorted-set, WAIT or pause wait");
  }
  if (c->HasFlags(CLIENT_BLOCKED)) {
    e.blocked_clients--;
    e.blocked_clients_by_type[was]--;
  }
  c->RemoveFlags(CLIENT_BLOCKED);
  c->btype = BLOCKED_NONE;
  // A paused client keeps its parsed command to run after the pause.
  if (was != BLOCKED_PAUSE) resetClient(c);
}

void ReplyToBlockedClientTimedOut(Client* c) {
  switch (c->btype) {
    case BLOCKED_LIST:
    case BLOCKED_ZSET:
    case BLOCKED_STREAM:
      AddReplyNullArray(c);
      break;
    case BLOCKED_WAIT:
      AddReplyLongLong(c, countAcks(*c->engine, c->bpop->reploffset));
      break;
    case BLOCKED_MODULE:
      break;
    default:
      // Release: the client is unblocked without a reply.
      VELK_CHECK(false, "a time-out reaches only a client blocked by a command, never a paused one");
  }
}

// The key is marked ready in the database only together with its entry in
// the engine's queue: a mark alone would keep its waiters from ever being
// served.
void signalKeyAsReady(DB* db, std::string_view key) {
  if (!waitersOf(db, key)) return;
  auto rl = std::make_unique<readyList>(readyList{db, std::string(key)});
  dict::DictEntry* de = db->ready_keys->AddRaw(key);
  if (!de) return;
  de->Value.ptr = nullptr;
  util::ScopeExit unmark([&]() noexcept { db->ready_keys->Delete(key); });
  db->engine->ready_keys.push_back(rl.get());
  unmark.Dismiss();
  rl.release();
}

void handleClientsBlockedOnKeys(Engine& e) {
  while (!e.ready_keys.empty()) {
    std::list<readyList*> round;
    round.swap(e.ready_keys);
    for (readyList* rl : round) {
      serveReadyKey(e, *rl);
      delete rl;
    }
  }
}

size_t BlockedClientsOnKey(DB* db, std::string_view key) {
  ClientList* l = waitersOf(db, key);
  return l ? l->size() : 0;
}

}  // namespace velk::engine
