// The command form of a rewritten base: per key the commands that rebuild
// it (collections in commands of at most 64 items) and its PEXPIREAT.
#include <charconv>
#include <optional>
#include <vector>

#include "datastruct/stream/stream.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/persist/aof.h"
#include "engine/persist/rio.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/loglog.h"
#include "engine/types/set.h"
#include "engine/types/string.h"
#include "engine/types/zset.h"
#include "util/check.h"

namespace velk::engine {

using namespace define;

namespace {

// Writes commands of at most 64 items of `width` arguments each.
struct Batcher {
  rio& r;
  std::string_view cmd, key;
  uint64_t left;  // items still to write
  int width;      // arguments per item
  // Items the open command still expects; at zero the next item() writes a new header.
  uint64_t inCmd = 0;
  bool ok = true;

  // Call once before each item, then write exactly `width` arguments, because the header has
  // already promised them. With 130 items of width 2 the headers announce 130, 130 and 6
  // arguments: two commands of 64 items, then one of 2.
  bool item() {
    if (!ok) return false;
    if (inCmd == 0) {
      // The count goes out before the items do, so `left` must start as the exact number the
      // caller's iterator will yield.
      uint64_t n = std::min<uint64_t>(left, AOF_REWRITE_ITEMS_PER_CMD);
      ok = rioWriteBulkCount(r, '*', int64_t(2 + n * uint64_t(width))) >= 0 && rioWriteBulkString(r, cmd) >= 0 &&
           rioWriteBulkString(r, key) >= 0;
      inCmd = n;
    }
    inCmd--;
    left--;
    return ok;
  }
  // A failure sticks: once `ok` is false nothing more is written, and the callers' loops end on
  // it.
  bool str(std::string_view s) { return ok = ok && rioWriteBulkString(r, s) >= 0; }
};

// The header count is taken from the list itself, so it can't disagree with the arguments that
// follow.
bool writeArgs(rio& r, std::initializer_list<std::string_view> args) {
  if (rioWriteBulkCount(r, '*', int64_t(args.size())) < 0) return false;
  for (std::string_view a : args)
    if (rioWriteBulkString(r, a) < 0) return false;
  return true;
}

bool rewriteList(rio& r, std::string_view key, const DataEntry* o) {
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_QUICKLIST || o->Encoding == OBJ_ENCODING_LINKEDLIST,
                  "a list is held as a quicklist or a linked list"))
    return false;
  // RPUSH while walking from index 0 towards the tail, so replay rebuilds the list in the same
  // order.
  Batcher b{r, "RPUSH", key, listTypeLength(o), 1};
  listTypeReadIterator li = NewListTypeReadIterator(o, 0, LIST_TAIL);
  ziplist::ZlRef entry;
  char buf[kLongStrSize];
  while (b.ok && listTypeReadNext(&li, &entry)) b.item() && b.str(listRefView(entry, buf));
  return b.ok;
}

bool rewriteSet(rio& r, std::string_view key, const DataEntry* o) {
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_INTSET || o->Encoding == OBJ_ENCODING_HT,
                  "a set is held as an intset or a table"))
    return false;
  Batcher b{r, "SADD", key, setTypeSize(o), 1};
  setTypeIterator si = NewSetTypeInitIterator(o);
  std::string_view m;
  char buf[kLongStrSize];
  while (b.ok && setTypeNextView(&si, &m, buf)) b.item() && b.str(m);
  // Reached after a failed write too: the loop stops on b.ok instead of returning, so the iterator
  // is released either way.
  setTypeReleaseIterator(&si);
  return b.ok;
}

bool rewriteZset(rio& r, std::string_view key, const DataEntry* o) {
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_SKIPLIST, "a sorted set is held as a skiplist")) return false;
  const zset* z = ZsetOf(o);
  // Two arguments per item, the score before the member, as ZADD takes them.
  Batcher b{r, "ZADD", key, z->zsl.length, 2};
  for (const skiplist::SkipListNode* n = ZsetFirst(z); n && b.ok; n = ZsetNext(n)) {
    // The score bypasses str(), so its result has to be folded into b.ok by hand; when it fails
    // the member isn't written.
    if (b.item()) b.ok = rioWriteBulkDouble(r, n->Score) >= 0 && b.str(n->Ele);
  }
  return b.ok;
}

bool rewriteHash(rio& r, std::string_view key, const DataEntry* o) {
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_ZIPLIST || o->Encoding == OBJ_ENCODING_HT,
                  "a hash is held as a ziplist or a table"))
    return false;
  Batcher b{r, "HMSET", key, hashTypeLength(o), 2};
  hashTypeIterator hi = NewHashTypeIterator(o);
  while (b.ok && hashTypeNext(&hi) != -1) {
    HashValue f, v;
    hashTypeCurrent(&hi, OBJ_HASH_KEY, &f);
    hashTypeCurrent(&hi, OBJ_HASH_VALUE, &v);
    b.item() && b.str(f.View()) && b.str(v.View());
  }
  hashTypeReleaseIterator(&hi);
  return b.ok;
}

bool rewriteStreamEntries(rio& r, std::string_view key, const stream::Stream* s) {
  if (s->length == 0) {
    // XADD refuses 0-0: a stream that never held an entry is made at 0-1,
    // and the XSETID that follows gives it its own last ID back.
    stream::ID made = s->last_id;
    if (made.IsDoubleZero()) made.seq = 1;
    // MAXLEN 0 trims the entry as it is added, so the key exists again with no entries. The field
    // x and value y are only filler, since XADD needs a pair.
    return rioWriteBulkCount(r, '*', 7) >= 0 && rioWriteBulkString(r, "XADD") >= 0 &&
           rioWriteBulkString(r, key) >= 0 && rioWriteBulkString(r, "MAXLEN") >= 0 &&
           rioWriteBulkString(r, "0") >= 0 && rioWriteBulkStreamID(r, made) >= 0 &&
           rioWriteBulkString(r, "x") >= 0 && rioWriteBulkString(r, "y") >= 0;
  }
  stream::Iterator si;
  si.Start(s, nullptr, nullptr, false);
  stream::ID id;
  int64_t numfields;
  bool ok = true;
  while (ok && si.GetID(&id, &numfields)) {
    // The 3 are XADD, the key and the ID: an entry with 2 fields makes 7 arguments. The explicit
    // ID keeps the entry's identity on replay.
    ok = rioWriteBulkCount(r, '*', numfields * 2 + 3) >= 0 && rioWriteBulkString(r, "XADD") >= 0 &&
         rioWriteBulkString(r, key) >= 0 && rioWriteBulkStreamID(r, id) >= 0;
    for (int64_t i = 0; ok && i < numfields; i++) {
      stream::Field f, v;
      si.GetField(&f, &v);
      ok = rioWriteBulkString(r, f.View()) >= 0 && rioWriteBulkString(r, v.View()) >= 0;
    }
  }
  si.Stop();
  return ok;
}

// The order matters on replay: the group must exist before its consumers are created, and each
// consumer is created before its pending entries are written.
bool rewriteGroup(rio& r, std::string_view key, std::string_view name, const stream::ConsumerGroup* g) {
  if (rioWriteBulkCount(r, '*', 5) < 0 || rioWriteBulkString(r, "XGROUP") < 0 ||
      rioWriteBulkString(r, "CREATE") < 0 || rioWriteBulkString(r, key) < 0 || rioWriteBulkString(r, name) < 0 ||
      rioWriteBulkStreamID(r, g->Last_id) < 0)
    return false;
  bool ok = true;
  rax::Iterator ci;
  ci.Start(&g->Consumers);
  ci.Seek("^", nullptr, 0);
  while (ok && ci.Next()) {
    const auto* consumer = static_cast<const stream::Consumer*>(ci.Data());
    // Every consumer, also one whose pending entries all point at deleted
    // entries (their claims are skipped on replay).
    ok = writeArgs(r, {"XGROUP", "CREATECONSUMER", key, name, consumer->Name});
    rax::Iterator pi;
    pi.Start(&consumer->Pel);
    pi.Seek("^", nullptr, 0);
    while (ok && pi.Next()) {
      const auto* nack = static_cast<const stream::NACK*>(pi.Data());
      ok = rioWriteStreamPendingEntry(r, key, name, *consumer, *nack, pi.Key()) >= 0;
    }
    pi.Stop();
  }
  ci.Stop();
  return ok;
}

bool rewriteStream(rio& r, std::string_view key, const DataEntry* o) {
  const auto* s = static_cast<const stream::Stream*>(o->Value());
  if (!rewriteStreamEntries(r, key, s)) return false;
  // The last ID can lie beyond the last entry left, as when 9-0 was deleted and 5-0 remains.
  // Replaying the XADDs alone would end at 5-0 and let later entries reuse IDs already given out.
  if (rioWriteBulkCount(r, '*', 3) < 0 || rioWriteBulkString(r, "XSETID") < 0 || rioWriteBulkString(r, key) < 0 ||
      rioWriteBulkStreamID(r, s->last_id) < 0)
    return false;
  // The groups come last because XGROUP CREATE, sent here without MKSTREAM, needs the key to
  // exist.
  if (!s->cgroups) return true;
  bool ok = true;
  rax::Iterator gi;
  gi.Start(s->cgroups.get());
  gi.Seek("^", nullptr, 0);
  while (ok && gi.Next()) ok = rewriteGroup(r, key, gi.KeyView(), static_cast<const stream::ConsumerGroup*>(gi.Data()));
  gi.Stop();
  return ok;
}

bool rewriteValue(rio& r, std::string_view key, const DataEntry* o) {
  switch (o->Type) {
    case OBJ_STRING: {
      // Backs the view for a value that has to be turned into text, so it must stay in scope until
      // writeArgs returns.
      char buf[kLongStrSize];
      return writeArgs(r, {"SET", key, StringView(o, buf)});
    }
    case OBJ_LOGLOG:
      // Goes out as a plain string value through SET, in the byte form hllToBytes gives.
      return writeArgs(r, {"SET", key, hllToBytes(o->Value())});
    case OBJ_LIST:
      return rewriteList(r, key, o);
    case OBJ_SET:
      return rewriteSet(r, key, o);
    case OBJ_ZSET:
      return rewriteZset(r, key, o);
    case OBJ_HASH:
      return rewriteHash(r, key, o);
    case OBJ_STREAM:
      return rewriteStream(r, key, o);
  }
  // A type without a case fails the key, and with it the rewrite, rather than leaving the key out
  // of the new base unnoticed.
  return VELK_CHECK(false, "every value type has its case above");
}

}  // namespace

// Used both by the direct walk below and, through encodeCommands, for the background record
// stream. The expiry must follow the value: PEXPIREAT does nothing on a missing key, and a plain
// SET clears an expiry set earlier.
bool rewriteKeyCommands(rio& r, std::string_view key, const DataEntry* v, int64_t expire) {
  if (!rewriteValue(r, key, v)) return false;
  // -1 means the key has no expiry.
  if (expire == -1) return true;
  // The time is absolute, so however late the file is replayed, the key's life isn't extended.
  return rioWriteBulkCount(r, '*', 3) >= 0 && rioWriteBulkString(r, "PEXPIREAT") >= 0 &&
         rioWriteBulkString(r, key) >= 0 && rioWriteBulkLongLong(r, expire) >= 0;
}

// Returns 0, or -1 at the first failed write; rewriteAppendOnlyFile then drops the temporary file,
// so a partial base is never renamed into place.
int rewriteAppendOnlyFileRio(Engine& e, rio& r) {
  for (int j = 0; j < e.dbNum; j++) {
    DB* db = e.GetDB(j);
    // Empty databases get no SELECT: with keys only in 0 and 3, the file selects just those two.
    if (!db || db->dict->Size() == 0) continue;
    if (rioWriteBulkCount(r, '*', 2) < 0 || rioWriteBulkString(r, "SELECT") < 0 || rioWriteBulkLongLong(r, j) < 0)
      return -1;
    dict::DictIterator it = db->dict->GetSafeIterator();
    bool ok = true;
    while (ok) {
      const dict::DictEntry* de = it.Next();
      if (!de) break;
      // A failure leaves through `ok` and not by a return, so that the iterator is released first.
      ok = rewriteKeyCommands(r, de->Key(), static_cast<DataEntry*>(de->GetVal()), db->getExpire(de->Key()));
    }
    it.ReleaseIterator();
    if (!ok) return -1;
  }
  return 0;
}

}  // namespace velk::engine
