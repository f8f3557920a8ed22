// Generic key commands, incremental scanning and the numeric readers.
#include "engine/keyspace/generic.h"

#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/keyspace/db.h"
#include "engine/core/engine.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/iterator.h"
#include "engine/net/networking.h"
#include "engine/keyspace/notify.h"
#include "engine/keyspace/signal.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "util/check.h"
#include "util/pattern.h"
#include "util/shared.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using define::NOTIFY_GENERIC;
using util::Shared;

namespace {

// Implements the commands that act on a key whatever its type: deletion, existence, expiry,
// renaming, moving, copying, listing and scanning. Handlers are thin and pass a flag, unit or base
// time to a shared worker, which looks the key up in the client's database, changes it and then
// replies. Changing workers validate arguments first, read the expiry before detaching an entry,
// and report the change to watchers and event listeners once the data is in place. Some also
// rewrite the client's command, so that what is passed on is an absolute time or a plain deletion.
// The scanning worker serves the keyspace and container values alike, gathering elements first and
// filtering them afterwards.
constexpr std::string_view kNotInteger = "ERR value is not an integer or out of range";


// The range test comes before the narrowing cast: 4294967296 would otherwise turn into 0 and
// select the wrong database. Null means the index is unusable, and callers must reply with an
// error.
DB* selectTarget(Client* c, int64_t idx) {
  if (idx < INT_MIN || idx > INT_MAX) return nullptr;
  return c->engine->GetOrInitDB(static_cast<int>(idx));
}

void replyInvalidExpire(Client* c) {
  AddReplyErrorFormat(c, "invalid expire time in %s", c->cmd ? c->cmd->name.c_str() : "expire");
}

bool isReplica(const Engine& e) { return !e.master_host.empty(); }

}  // namespace

// The product is checked before the sum. Base 1000 with t 5 in seconds gives 5000 and then 6000; a
// base of 0 leaves t as an absolute time. Use *out only on true, because a failing sum still
// stores a wrapped value there.
bool ExpireTimeToMs(int64_t base, int64_t t, int unit, int64_t* out) {
  int64_t ms = t;
  if (unit == UNIT_SECONDS && __builtin_mul_overflow(t, int64_t{1000}, &ms)) return false;
  return !__builtin_add_overflow(base, ms, out);
}

// A null entry is a valid argument and stands for a missing key, so TYPE needs no separate reply
// for it.
std::string_view TypeName(const DataEntry* e) {
  if (!e) return "none";
  switch (e->Type) {
    case define::OBJ_STRING:
      return "string";
    case define::OBJ_LIST:
      return "list";
    case define::OBJ_SET:
      return "set";
    case define::OBJ_ZSET:
      return "zset";
    case define::OBJ_HASH:
      return "hash";
    case define::OBJ_STREAM:
      return "stream";
    case define::OBJ_LOGLOG:
      return "loglog";
    default:
      return "unknown";
  }
}

// DEL, UNLINK, EXISTS, TOUCH, TYPE.

void delGenericCommand(Client* c, bool lazy) {
  DB* db = c->db;
  int64_t deleted = 0;
  for (int j = 1; j < c->argc; j++) {
    std::string_view key = c->argv[j];
    // Expiry runs first, so a key it removes here is neither counted as deleted nor reported with
    // a "del" event.
    db->ExpireIfNeeded(key);
    bool removed = lazy ? db->dbAsyncDelete(key) : db->dbSyncDelete(key);
    if (!removed) continue;
    KeyChanged(c, NOTIFY_GENERIC, "del", key);
    deleted++;
  }
  AddReplyLongLong(c, deleted);
}

void execDel(Client* c) {
  // DEL follows the setting, while UNLINK asks for the lazy path regardless of it.
  delGenericCommand(c, LoopKeyspaceSettings().lazyUserDel);
}

void execUnlink(Client* c) { delGenericCommand(c, true); }

static void countExisting(Client* c) {
  // Arguments are counted, not distinct keys: naming one existing key twice gives 2.
  int64_t count = 0;
  for (int j = 1; j < c->argc; j++)
    if (c->db->lookupKeyReadWithFlags(c->argv[j], LOOKUP_NONE)) count++;
  AddReplyLongLong(c, count);
}

void execExists(Client* c) { countExisting(c); }
void execTouch(Client* c) { countExisting(c); }

void execType(Client* c) {
  // LOOKUP_NOTOUCH keeps a mere question about the key from counting as a use of it.
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NOTOUCH);
  AddReplyStatus(c, TypeName(o));
}

// TTL, PTTL, PERSIST, EXPIRE family.

void ttlGenericCommand(Client* c, bool ms) {
  DB* db = c->db;
  if (!db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NOTOUCH)) {
    AddReplyLongLong(c, -2);
    return;
  }
  int64_t expire = db->getExpire(c->argv[1]);
  // The two negative replies differ: -2 for a missing key, -1 for a key that exists without an
  // expiry.
  if (expire == -1) {
    AddReplyLongLong(c, -1);
    return;
  }
  // Compared first: an expiry far in the past must not overflow the difference.
  int64_t now = util::MsTime();
  int64_t ttl = expire > now ? expire - now : 0;
  // Seconds are rounded to the nearest: 1499 ms left gives 1, 1500 gives 2, and 499 gives 0
  // although the key is still alive.
  AddReplyLongLong(c, ms ? ttl : (ttl + 500) / 1000);
}

void execTTL(Client* c) { ttlGenericCommand(c, false); }
void execPTTL(Client* c) { ttlGenericCommand(c, true); }

void execPersist(Client* c) {
  DB* db = c->db;
  // Zero covers both a missing key and a key that had no expiry to remove; neither is reported as
  // a change.
  if (db->lookupKeyWrite(c->argv[1]) && db->removeExpire(c->argv[1])) {
    // Its watchers see the time to live go.
    KeyChangedNoEvent(c, c->argv[1]);
    AddReply(c, Shared.One);
  } else {
    AddReply(c, Shared.Zero);
  }
}

void expireGenericCommand(Client* c, int64_t base, int unit) {
  Engine& e = *c->engine;
  DB* db = c->db;
  // Copied out of argv, because the command vector may be rewritten below while the key is still
  // needed for the event after it.
  std::string key(c->argv[1]);
  int64_t t, when;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &t, kNotInteger) != C_OK) return;
  if (!ExpireTimeToMs(base, t, unit, &when)) {
    replyInvalidExpire(c);
    return;
  }
  if (!db->lookupKeyWrite(key)) {
    AddReply(c, Shared.Zero);
    return;
  }
  // A time already reached deletes the key instead of storing the expiry. A replica skips this
  // branch and stores the past time like any other.
  if (util::MsTime() >= when && !isReplica(e)) {
    bool lazy = LoopKeyspaceSettings().lazyExpire;
    if (lazy)
      db->dbAsyncDelete(key);
    else
      db->dbSyncDelete(key);
    // The rewrite turns the command into the deletion that really happened, so replaying it does
    // not depend on the clock.
    RewriteClientCommandVector(c, lazy ? RowId::Unlink : RowId::Del, {key});
    KeyChanged(c, NOTIFY_GENERIC, "del", key);
    AddReply(c, Shared.One);
    return;
  }
  db->setExpire(c, key, when);
  // A relative time goes out absolute, so a replay never extends it.
  if (base != 0) RewriteClientCommandVector(c, RowId::Pexpireat, {key, util::IntToByteArr(when)});
  KeyChanged(c, NOTIFY_GENERIC, "expire", key);
  AddReply(c, Shared.One);
}

void execExpire(Client* c) { expireGenericCommand(c, util::MsTime(), UNIT_SECONDS); }
void execPExpire(Client* c) { expireGenericCommand(c, util::MsTime(), UNIT_MILLISECONDS); }
void execExpireAt(Client* c) { expireGenericCommand(c, 0, UNIT_SECONDS); }
void execPExpireAt(Client* c) { expireGenericCommand(c, 0, UNIT_MILLISECONDS); }

// RENAME, RENAMENX, MOVE, COPY.

void renameGenericCommand(Client* c, bool nx) {
  DB* db = c->db;
  std::string src(c->argv[1]), dst(c->argv[2]);
  if (!db->lookupKeyWrite(src)) {
    AddReply(c, Shared.NoKeyErr);
    return;
  }
  // Tested after the lookup, so a missing source is an error even when both names match. RENAMENX
  // answers 0 here because its target exists.
  if (src == dst) {
    AddReply(c, nx ? Shared.Zero : Shared.OK);
    return;
  }
  // Read while src still holds the key; it is set again under the new name after the entry has
  // moved.
  int64_t expire = db->getExpire(src);
  if (db->lookupKeyWrite(dst)) {
    if (nx) {
      AddReply(c, Shared.Zero);
      return;
    }
    // The old value has to go before the detached entry is added under the same name.
    db->dbDelete(dst);
  }
  DataEntry* o = db->dbDetach(src);
  db->dbAdd(dst, o);
  if (expire != -1) db->setExpire(c, dst, expire);
  KeyChanged(c, NOTIFY_GENERIC, "rename_from", src);
  KeyChanged(c, NOTIFY_GENERIC, "rename_to", dst, 0);  // one change for the pair
  AddReply(c, nx ? Shared.One : Shared.OK);
}

void execRename(Client* c) { renameGenericCommand(c, false); }
void execRenameNX(Client* c) { renameGenericCommand(c, true); }

void execMove(Client* c) {
  DB* src = c->db;
  std::string key(c->argv[1]);
  int64_t dbid;
  if (!ParseLongLong(c->argv[2], &dbid)) {
    AddReply(c, Shared.OutOfRangeErr);
    return;
  }
  if (LoopKeyspaceSettings().clusterEnabled) {
    AddReplyError(c, "MOVE is not allowed in cluster mode");
    return;
  }
  DB* dst = selectTarget(c, dbid);
  if (!dst) {
    AddReply(c, Shared.OutOfRangeErr);
    return;
  }
  // Without this test the key would be found in its own target below and the reply would be 0
  // instead of an error.
  if (dst == src) {
    AddReply(c, Shared.SameObjectErr);
    return;
  }
  if (!src->lookupKeyWrite(key)) {
    AddReply(c, Shared.Zero);
    return;
  }
  int64_t expire = src->getExpire(key);
  // MOVE does not overwrite: a key of that name in the target leaves both databases as they were.
  if (dst->lookupKeyWrite(key)) {
    AddReply(c, Shared.Zero);
    return;
  }
  // The entry itself changes hands, with no copy of the value made; its expiry was read above and
  // is set again next.
  dst->dbAdd(key, src->dbDetach(key));
  if (expire != -1) dst->setExpire(c, key, expire);
  // Watchers in both databases see the key leave and arrive.
  KeyChangedNoEvent(c, key);
  KeyChangedNoEvent(dst, key, 0);
  AddReply(c, Shared.One);
}

void execLCopy(Client* c) {
  DB* src = c->db;
  DB* dst = src;
  std::string from(c->argv[1]), to(c->argv[2]);
  bool replace = false;
  for (int j = 3; j < c->argc; j++) {
    std::string_view opt = c->argv[j];
    if (util::EqualFold(opt, "replace")) {
      replace = true;
    } else if (util::EqualFold(opt, "db") && j + 1 < c->argc) {
      int64_t dbid;
      if (!ParseLongLong(c->argv[j + 1], &dbid) || dbid < INT32_MIN || dbid > INT32_MAX) {
        AddReplyError(c, kNotInteger);
        return;
      }
      dst = selectTarget(c, dbid);
      if (!dst) {
        AddReplyError(c, "DB index is out of range");
        return;
      }
      j++;
    } else {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
  }
  if (LoopKeyspaceSettings().clusterEnabled && (src->id != 0 || dst->id != 0)) {
    AddReplyError(c, "Copying to another database is not allowed in cluster mode");
    return;
  }
  // The same name is fine as long as the databases differ, so both parts are compared.
  if (src == dst && from == to) {
    AddReply(c, Shared.SameObjectErr);
    return;
  }
  const DataEntry* original = src->lookupKeyWrite(from);
  if (!original) {
    AddReply(c, Shared.Zero);
    return;
  }
  int64_t expire = src->getExpire(from);
  bool exists = dst->lookupKeyWrite(to) != nullptr;
  if (exists && !replace) {
    AddReply(c, Shared.Zero);
    return;
  }
  // Growth is admitted before anything is copied or deleted, so a refusal leaves an existing
  // target intact.
  if (!AdmitGrowth(c, MemSize(original, 5))) return;
  // The copy is owned here until setKey takes it over.
  EntryPtr copy(src->GetObjCopy(from));
  if (exists) {
    KeyEvent(dst, NOTIFY_GENERIC, "del", to);
    dst->dbDelete(to);
  }
  dst->setKey(to, std::move(copy));
  // Passes a change count of 0, because CountChanges below adds the single change for the whole
  // copy, replaced target included.
  KeyChangedNoEvent(dst, to, 0);
  if (expire != -1) dst->setExpire(c, to, expire);
  KeyEvent(dst, NOTIFY_GENERIC, "copy_to", to);
  CountChanges(*c->engine, 1);
  AddReply(c, Shared.One);
}

// RANDOMKEY, KEYS.

bool dbRandomKey(DB* db, std::string* key) {
  // Draws of expired keys that cannot be removed here (replica, paused
  // clients) are bounded; then the last one is the answer.
  constexpr int kMaxStaleDraws = 100;
  int stale = 0;
  for (;;) {
    dict::DictEntry* de = db->dict->GetRandomKey();
    if (!de) return false;
    // Copied, because the expiry check below may remove the entry that holds the key's text.
    key->assign(de->Key());
    if (!db->HasExpire(*key)) return true;
    if (!db->ExpireIfNeeded(*key)) return true;
    // Only draws that leave the key in place count as stale. A removed key shrinks the table, so
    // those redraws end by themselves.
    if (db->HasDictKey(*key) && ++stale >= kMaxStaleDraws) return true;
  }
}

void execRandomKey(Client* c) {
  std::string key;
  if (!dbRandomKey(c->db, &key)) {
    AddReplyNull(c);
    return;
  }
  AddReplyBulk(c, key);
}

void execKeys(Client* c) {
  DB* db = c->db;
  std::string_view pattern = c->argv[1];
  // "*" takes every key; any other pattern is compiled once for all keys.
  std::optional<util::Glob> glob;
  if (pattern != "*") glob.emplace(pattern);
  // The number of matches is known only after the walk, so the array length is filled in at the
  // end; stopping early still gives a length equal to the elements written.
  DeferredLen len = AddReplyDeferredLen(c);
  int64_t n = 0;
  auto it = db->dict->GetSafeIterator();
  while (dict::DictEntry* de = it.Next()) {
    if (ReplyBuildingStopped(c)) break;
    std::string_view key = de->Key();
    if (glob && !glob->Match(key)) continue;
    // Expired keys are skipped, not deleted, so the walk leaves the table unchanged.
    if (db->keyIsExpired(key)) continue;
    AddReplyBulk(c, key);
    n++;
  }
  it.ReleaseIterator();
  SetDeferredArrayLen(c, len, n);
}

// SCAN.

int parseScanCursorOrReply(Client* c, std::string_view s, uint64_t* cursor) {
  if (!util::ParseNumber(s, cursor)) {
    AddReplyError(c, "invalid cursor");
    return C_ERR;
  }
  return C_OK;
}

namespace {

// Reply bytes of an element besides its text (header and line ends).
constexpr int64_t kScanElemFraming = 16;

struct scanData {
  std::vector<ScanElem>* keys;
  const ScanValueOps* ops;
  // What the gathered elements would take in the reply.
  int64_t replyBytes = 0;
};

void scanCallback(void* privdata, const dict::DictEntry* de) {
  auto* d = static_cast<scanData*>(privdata);
  // The name goes in first and its value directly after it; the filter relies on this order to
  // step through pairs.
  d->keys->push_back(ScanElem{std::string(de->Key()), 0, false});
  d->replyBytes += static_cast<int64_t>(de->Key().size()) + kScanElemFraming;
  if (d->ops && d->ops->EntryValue) {
    ScanElem v;
    d->ops->EntryValue(de, &v);
    d->replyBytes += static_cast<int64_t>(v.bytes.size()) + kScanElemFraming;
    d->keys->push_back(std::move(v));
  }
}

}  // namespace

void scanGenericCommand(Client* c, const DataEntry* o, uint64_t cursor) {
  int64_t count = 10;
  std::string_view pattern;
  bool usePattern = false;
  // Options start after the cursor, which a value scan has one place later because its key comes
  // first. They are read in pairs, and a repeated option takes its last value.
  for (int i = o ? 3 : 2; i < c->argc; i += 2) {
    std::string_view opt = c->argv[i];
    bool hasArg = i + 1 < c->argc;
    if (util::EqualFold(opt, "count") && hasArg) {
      if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &count, kNotInteger) != C_OK) return;
      if (count < 1) {
        AddReply(c, Shared.SyntaxErr);
        return;
      }
    } else if (util::EqualFold(opt, "match") && hasArg) {
      pattern = c->argv[i + 1];
      usePattern = pattern != "*";
    } else {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
  }

  const ScanValueOps* ops = o ? GetScanValueOps(static_cast<define::OBJ_TYPE>(o->Type)) : nullptr;
  const dict::Dict* ht = nullptr;
  if (!o)
    ht = c->db->dict.get();
  else if (ops && ops->Table)
    ht = ops->Table(o);
  bool pairs = ops && ops->EntryValue;
  // Any COUNT is accepted: the doubling and the call bound saturate.
  if (ht && pairs) count = count > INT64_MAX / 2 ? INT64_MAX : count * 2;

  std::vector<ScanElem> keys;
  if (ht) {
    scanData data{&keys, o ? ops : nullptr};
    // Bounds the walk through a sparse table: the default COUNT of 10 allows 5000 calls, or 10000
    // when pairs have doubled it to 20.
    int64_t maxIterations = count > INT64_MAX / 500 ? INT64_MAX : count * 500;
    // A batch ends once its reply takes half of what the client may still
    // take, which leaves room for the bucket read last; the cursor resumes
    // there.
    const int64_t half = ReplyRoom(c) / 2;
    // Scan runs at least once, and the limits are tested only between calls, so a batch may exceed
    // COUNT. A cursor of 0 means the walk is complete.
    do {
      cursor = ht->Scan(cursor, scanCallback, nullptr, &data);
    } while (cursor && --maxIterations > 0 && static_cast<int64_t>(keys.size()) < count && data.replyBytes < half);
  } else if (o && ops && ops->ListWhole) {
    ops->ListWhole(o, &keys);
    pairs = ops->WholePairs;
    // The whole value is returned in one reply whatever COUNT says, so there is nothing to resume.
    cursor = 0;
  } else if (o) {
    // Release: the scan ends with nothing read.
    VELK_CHECK(false, "the set, hash and sorted-set scans register a table or a whole listing for every encoding");
    cursor = 0;
  }

  // Filter names; the element after a name (value or score) goes with it.
  std::vector<const ScanElem*> out;
  out.reserve(keys.size());
  size_t step = pairs ? 2 : 1;
  std::optional<util::Glob> glob;
  if (usePattern) glob.emplace(pattern);
  for (size_t i = 0; i < keys.size(); i += step) {
    const ScanElem& name = keys[i];
    // MATCH applies after gathering, so a reply may be empty while its cursor is not 0.
    if (glob && !glob->Match(name.bytes)) continue;
    // Expiry waits until the table walk is over, since it may delete from the very table being
    // scanned. Elements of a value skip it.
    if (!o && c->db->ExpireIfNeeded(name.bytes)) continue;
    out.push_back(&name);
    if (pairs && i + 1 < keys.size()) out.push_back(&keys[i + 1]);
  }

  AddReplyArrayLen(c, 2);
  char cur[kLongStrSize];
  auto r = std::to_chars(cur, cur + sizeof cur, cursor);
  AddReplyBulkCBuffer(c, std::string_view(cur, static_cast<size_t>(r.ptr - cur)));
  AddReplyArrayLen(c, static_cast<int64_t>(out.size()));
  for (const ScanElem* el : out) {
    if (ReplyBuildingStopped(c)) break;
    if (el->isScore)
      AddReplyDouble(c, el->score);
    else
      AddReplyBulk(c, el->bytes);
  }
}

void execScan(Client* c) {
  uint64_t cursor;
  if (parseScanCursorOrReply(c, c->argv[1], &cursor) != C_OK) return;
  scanGenericCommand(c, nullptr, cursor);
}

}  // namespace velk::engine
