// Server and database administration: SAVE, SHUTDOWN, SWAPDB, FLUSHALL,
// FLUSHDB, DBSIZE, TIME, LASTSAVE, LOLWUT and VERSION.
#include <sys/time.h>

#include <vector>

#include "conf/conf.h"
#include "engine/admin/admin.h"
#include "engine/block/block.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/keyspace/signal.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/rdb.h"
#include "engine/repl/repl.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Built from the configuration current at each call, so SAVE and the snapshot after FLUSHALL write
// to the same place. Dir "/data" with DbFileName "dump.rdb" gives "/data/dump.rdb".
std::string snapshotPath() {
  auto cf = CurrentConf();
  return cf->Dir + "/" + cf->DbFileName;
}

// Optional single ASYNC word; false after the syntax error.
bool parseFlushFlags(Client* c, bool* async) {
  *async = false;
  // argc counts the command name too, so 1 means no option and 2 means the single word, matched in
  // any case.
  if (c->argc > 2 || (c->argc == 2 && !util::EqualFold(c->argv[1], "ASYNC"))) {
    AddReply(c, Shared.SyntaxErr);
    return false;
  }
  *async = c->argc == 2;
  return true;
}

// Signals the keys that clients of this database are blocked on and that now hold a list, sorted
// set or stream. Run after a swap, which can make such a key appear without any write to it.
void scanDatabaseForReadyLists(DB* db) {
  if (db->blocking_keys->Size() == 0) return;
  // The names are copied first, so the walk over blocking_keys has ended before LookupKey and
  // signalKeyAsReady run.
  std::vector<std::string> keys;
  auto it = db->blocking_keys->GetSafeIterator();
  while (dict::DictEntry* de = it.Next()) keys.emplace_back(de->Key());
  it.ReleaseIterator();
  for (const std::string& k : keys) {
    const DataEntry* v = db->LookupKey(k, LOOKUP_NOTOUCH);
    if (v && (v->Type == define::OBJ_LIST || v->Type == define::OBJ_ZSET || v->Type == define::OBJ_STREAM))
      signalKeyAsReady(db, k);
  }
}

// Returns -1 when an index is out of range and 0 otherwise. Equal indexes succeed without touching
// anything.
int dbSwapDatabases(Engine& e, int64_t id1, int64_t id2) {
  // Tested on the 64-bit values, before the casts to int below could cut a huge index down to a
  // valid one. With dbNum 16 the range is 0 to 15.
  if (id1 < 0 || id1 >= e.dbNum || id2 < 0 || id2 >= e.dbNum) return -1;
  if (id1 == id2) return 0;
  DB* a = e.GetOrInitDB(static_cast<int>(id1));
  DB* b = e.GetOrInitDB(static_cast<int>(id2));
  // Called while both databases still hold their old contents.
  TouchSwappedWatchers(a, b);
  // No key names this change.
  if (e.held.depth > 0) e.touched.lost = true;
  // Only the contents move. The DB objects with their ids and blocking_keys stay, so a client
  // whose db points at one of them sees the other data at once.
  std::swap(a->dict, b->dict);
  std::swap(a->expires, b->expires);
  std::swap(a->avg_ttl, b->avg_ttl);
  // Both sides need the scan, since each has just received keys its blocked clients may be waiting
  // for.
  scanDatabaseForReadyLists(a);
  scanDatabaseForReadyLists(b);
  return 0;
}


}  // namespace

void execSave(Client* c) {
  Engine& e = *c->engine;
  // A child pid of -1 means that no background save is running.
  if (e.rdbChildPid.load() != -1) {
    AddReplyError(c, "Background save already in progress");
    return;
  }
  rdbSaveInfo rsi;
  rdbSaveInfo* rsiptr = rdbPopulateSaveInfo(e, &rsi);
  if (util::Error err = rdbSave(e, snapshotPath(), rsiptr); !err.ok()) {
    AddReplyError(c, "Write error saving DB on disk, " + SanitizeErrorText(err.Text()));
    return;
  }
  AddReply(c, Shared.OK);
}

void execShutdown(Client* c) {
  Engine& e = *c->engine;
  bool save = false, nosave = false;
  if (c->argc > 2) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  if (c->argc == 2) {
    if (util::EqualFold(c->argv[1], "NOSAVE")) {
      nosave = true;
    } else if (util::EqualFold(c->argv[1], "SAVE")) {
      save = true;
    } else {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
  }
  if (e.sentinel_mode || e.loading) save = false;
  // Inside EXEC the server stops once the transaction's block is written;
  // the element tells when it could not.
  if (e.in_exec) {
    // The flags are OR-ed in, so several SHUTDOWNs in one transaction add up.
    e.after_exec |= AFTER_EXEC_SHUTDOWN | (save ? AFTER_EXEC_SAVE : 0) | (nosave ? AFTER_EXEC_NOSAVE : 0);
    // Holds this command's place in the EXEC reply until the outcome is known.
    c->multiState.shutdownReplies.push_back(AddReplyDeferredLen(c));
    return;
  }
  // Success ends the process, so only a refusal is answered.
  if (!ShutdownServer(e, save, nosave)) AddReplyError(c, "trying to SHUTDOWN. Check logs.");
}

// The preparation comes first because it can refuse: on false no client has been freed and the
// engine is still open.
bool ShutdownServer(Engine& e, bool save, bool nosave) {
  if (!e.prepareForShutdown(save, nosave).ok()) return false;
  if (e.server) e.server->FreeAllClients();
  e.Close();
  ExitProcess(0);
  return true;
}

void execSwapDB(Client* c) {
  Engine& e = *c->engine;
  if (CurrentConf()->ClusterEnabled) {
    AddReplyError(c, "SWAPDB is not allowed in cluster mode");
    return;
  }
  int64_t id1 = 0, id2 = 0;
  if (!util::String2ll(c->argv[1], &id1)) {
    AddReplyError(c, "invalid first DB index");
    return;
  }
  if (!util::String2ll(c->argv[2], &id2)) {
    AddReplyError(c, "invalid second DB index");
    return;
  }
  if (dbSwapDatabases(e, id1, id2) != 0) {
    AddReplyError(c, "DB index is out of range");
    return;
  }
  // A swap counts as one change however many keys moved.
  CountChanges(e, 1);
  AddReply(c, Shared.OK);
}

void execFlushAll(Client* c) {
  Engine& e = *c->engine;
  bool async = false;
  if (!parseFlushFlags(c, &async)) return;
  // The -1 stands for all databases here and in EmptyDb. Watchers are marked while the keys are
  // still in the tables.
  touchWatchedKeysOnFlush(e, -1);
  CountChanges(e, EmptyDb(e, -1, async, nullptr, nullptr));
  AddReply(c, Shared.OK);
  // A save already running would write the data from before the flush, so it is stopped before a
  // new one starts.
  stopRunningSave(e);
  auto cf = CurrentConf();
  if (!cf->Save.empty()) {
    // Inside a transaction, a script or a load the snapshot would cut
    // through the unit: the cron starts it once the unit is whole.
    if (e.in_exec || e.script_run.caller || e.loading) {
      e.rdbBgSaveScheduled = true;
    } else {
      rdbSaveInfo rsi;
      rdbSaveInfo* rsiptr = rdbPopulateSaveInfo(e, &rsi);
      if (util::Error err = rdbSaveBackground(e, snapshotPath(), rsiptr); !err.ok()) log::Error(err.Text());
    }
  }
  // One more on top of the count from EmptyDb, so the command registers a change even when that
  // count is 0.
  CountChanges(e, 1);
}

// Unlike FLUSHALL, this touches the client's own database only, leaves a running save alone and
// starts no snapshot.
void execFlushDB(Client* c) {
  Engine& e = *c->engine;
  bool async = false;
  if (!parseFlushFlags(c, &async)) return;
  touchWatchedKeysOnFlush(e, c->db->id);
  CountChanges(e, EmptyDb(e, c->db->id, async, nullptr, nullptr));
  AddReply(c, Shared.OK);
}

// Takes the table's entry count as it is, without testing any key for expiry.
void execDBSize(Client* c) { AddReplyLongLong(c, static_cast<int64_t>(c->db->dict->Size())); }

void execTime(Client* c) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // Two elements: whole seconds, then the microseconds within that second, 0 to 999999.
  AddReplyArrayLen(c, 2);
  AddReplyBulkLongLong(c, tv.tv_sec);
  AddReplyBulkLongLong(c, tv.tv_usec);
}

void execLastSave(Client* c) { AddReplyLongLong(c, c->engine->lastSave); }

void execLolwut(Client* c) {
  if (c->argc > 1) {
    AddReplySubcommandSyntaxError(c);
    return;
  }
  AddReplyBulk(c, "velk v2.0: keys in memory, replies on time.\n");
}

void execVersion(Client* c) {
  if (c->argc > 1) {
    AddReplySubcommandSyntaxError(c);
    return;
  }
  AddReplyStatus(c, "VELK v2.0");
}

}  // namespace velk::engine
