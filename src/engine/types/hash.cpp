// The hash commands.
#include "engine/types/hash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_HASH;
using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_ZIPLIST;
using define::OBJ_HASH;
using typecmd::KeyChanged;
using typecmd::MarkKeyChanged;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;
using typecmd::kMaxNegativeCount;

namespace {

// `created`, when given, tells whether the key was added here.
DataEntry* hashTypeLookupWriteOrCreate(Client* c, std::string_view key, bool* created = nullptr) {
  // A null return means the error reply has been sent, and callers just return. An absent key is
  // added at once, still empty, so callers must reject bad arguments before calling this or an
  // empty hash would remain.
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (WrongType(c, o, OBJ_HASH)) return nullptr;
  if (created) *created = !o;
  if (!o) {
    o = createHashObject();
    c->db->dbAdd(key, o);
  }
  return o;
}

// A null object is allowed and answers null, which is how HMGET replies for a key that does not
// exist. A value held as an integer is still sent as a bulk string.
void addHashFieldToReply(Client* c, const DataEntry* o, std::string_view field) {
  HashValue v;
  if (!o || !hashTypeGetValue(o, field, &v)) {
    AddReplyNull(c);
    return;
  }
  if (v.isInt) AddReplyBulkLongLong(c, v.lval);
  else AddReplyBulkCBuffer(c, v.sval);
}

void addHashIteratorCursorToReply(Client* c, hashTypeIterator* hi, int what) {
  HashValue v;
  hashTypeCurrent(hi, what, &v);
  if (!v.found) return;
  if (v.isInt) AddReplyBulkLongLong(c, v.lval);
  else AddReplyBulkCBuffer(c, v.sval);
}

// An entry carries either a string in Sval or, when that is unset, an integer in Lval.
void hashReplyFromZiplistEntry(Client* c, const ziplist::ZiplistEntry& e) {
  if (e.Sval) AddReplyBulkCBuffer(c, *e.Sval);
  else AddReplyBulkLongLong(c, e.Lval);
}

void hrandfieldReplyWithZiplist(Client* c, uint64_t count, const ziplist::ZiplistEntry* keys,
                                const ziplist::ZiplistEntry* vals) {
  // A null `vals` means that only fields were asked for.
  for (uint64_t i = 0; i < count && !ReplyBuildingStopped(c); i++) {
    if (vals && c->resp > 2) AddReplyArrayLen(c, 2);
    hashReplyFromZiplistEntry(c, keys[i]);
    if (vals) hashReplyFromZiplistEntry(c, vals[i]);
  }
}

// The flags choose fields, values or both, and the shape of the reply follows: both give a map,
// one alone an array. The empty reply for a missing key keeps the same distinction.
void genericHgetallCommand(Client* c, int flags) {
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->Args()[1], LOOKUP_NONE);
  if (WrongType(c, o, OBJ_HASH)) return;
  if (!o) {
    if ((flags & OBJ_HASH_KEY) && (flags & OBJ_HASH_VALUE)) AddReplyNullMap(c);
    else AddReply(c, util::Shared.EmptyArray);
    return;
  }
  // The length is announced before the walk. For a map it counts pairs, so a hash of three fields
  // announces 3, not 6.
  int64_t len = static_cast<int64_t>(hashTypeLength(o));
  if ((flags & OBJ_HASH_KEY) && (flags & OBJ_HASH_VALUE)) AddReplyMapLen(c, len);
  else AddReplyArrayLen(c, len);
  hashTypeIterator hi = NewHashTypeIterator(o);
  while (hashTypeNext(&hi) != -1 && !ReplyBuildingStopped(c)) {
    if (flags & OBJ_HASH_KEY) addHashIteratorCursorToReply(c, &hi, OBJ_HASH_KEY);
    if (flags & OBJ_HASH_VALUE) addHashIteratorCursorToReply(c, &hi, OBJ_HASH_VALUE);
  }
  hashTypeReleaseIterator(&hi);
}

// RESP3 wraps each pair in its own array of two, while RESP2 gets one flat list. The header in
// hrandfieldWithCountCommand is computed to match, so the two must change together.
void replyPairHeader(Client* c, bool withvalues) {
  if (withvalues && c->resp > 2) AddReplyArrayLen(c, 2);
}

// Sends one pair (field, and value when asked) taken from a table.
void replyTablePair(Client* c, std::string_view field, const std::string* value, bool withvalues) {
  replyPairHeader(c, withvalues);
  AddReplyBulkCBuffer(c, field);
  if (withvalues) AddReplyBulkCBuffer(c, *value);
}

// Repeats allowed: `count` independent draws.
void replyRandomWithRepeats(Client* c, const DataEntry* o, uint64_t count, bool withvalues) {
  // A table can be drawn from one entry at a time, while a ziplist is sampled in batches.
  if (o->Encoding == OBJ_ENCODING_HT) {
    const auto* d = static_cast<const dict::Dict*>(o->Value());
    for (uint64_t i = 0; i < count && !ReplyBuildingStopped(c); i++) {
      const dict::DictEntry* de = d->GetRandomKey();
      replyTablePair(c, de->Key(), static_cast<const std::string*>(de->Value.ptr), withvalues);
    }
    return;
  }
  const auto* zl = static_cast<const ziplist::ZipList*>(o->Value());
  // Caps the buffers, so a huge count does not need memory in proportion. If the limit were 1000,
  // a count of 2500 would go out as 1000, 1000 and 500.
  const uint64_t batch = count < uint64_t(HRANDFIELD_RANDOM_SAMPLE_LIMIT) ? count : HRANDFIELD_RANDOM_SAMPLE_LIMIT;
  std::vector<ziplist::ZiplistEntry> keys(batch), vals(withvalues ? batch : 0);
  for (uint64_t left = count; left > 0 && !ReplyBuildingStopped(c);) {
    uint32_t n = static_cast<uint32_t>(left < batch ? left : batch);
    zl->ZiplistRandomPairs(n, keys.data(), withvalues ? vals.data() : nullptr);
    hrandfieldReplyWithZiplist(c, n, keys.data(), withvalues ? vals.data() : nullptr);
    left -= n;
  }
}

void replyWholeHash(Client* c, const DataEntry* o, bool withvalues) {
  // Used when the count reaches the size of the hash: every field goes out once, in iteration
  // order rather than at random.
  hashTypeIterator hi = NewHashTypeIterator(o);
  while (hashTypeNext(&hi) != -1 && !ReplyBuildingStopped(c)) {
    replyPairHeader(c, withvalues);
    addHashIteratorCursorToReply(c, &hi, OBJ_HASH_KEY);
    if (withvalues) addHashIteratorCursorToReply(c, &hi, OBJ_HASH_VALUE);
  }
  hashTypeReleaseIterator(&hi);
}

// Most of the hash: copy everything, then drop random pairs until `count`
// remain.
void replyByDropping(Client* c, const DataEntry* o, uint64_t size, uint64_t count, bool withvalues) {
  // Works on a private copy, so the dropping never touches the stored hash. Random draws would
  // collide often when most fields are wanted, and removing the few surplus ones is cheaper.
  dict::Dict d(&HashValueDictType);
  d.Expand(size);
  hashTypeIterator hi = NewHashTypeIterator(o);
  while (hashTypeNext(&hi) != -1) {
    HashValue f, v;
    hashTypeCurrent(&hi, OBJ_HASH_KEY, &f);
    // Fields of a hash are unique, so a refused insert means the hash itself is inconsistent.
    dict::DictEntry* de = d.AddRaw(f.View());
    if (!de) log::Fatal("case 3 add dict error");
    if (withvalues) {
      hashTypeCurrent(&hi, OBJ_HASH_VALUE, &v);
      // The value is copied to the heap because the entry stores only a pointer.
      de->Value = dict::ValPtr(new std::string(v.View()));
    } else {
      // Left null when values were not asked for; replyTablePair does not read it in that case.
      de->Value = dict::ValPtr(nullptr);
    }
  }
  hashTypeReleaseIterator(&hi);
  // The drop loop counts down from this size, so a mismatch with the reported length is fatal
  // rather than answered.
  if (d.Size() != size) log::Fatal("dictsize != size");
  while (d.Size() > count) d.Delete(d.GetRandomKey()->Key());
  // Exactly `count` pairs are left here, as the array header already promised.
  dict::DictIterator it = d.GetIterator();
  while (dict::DictEntry* de = it.Next()) {
    if (ReplyBuildingStopped(c)) break;
    replyTablePair(c, de->Key(), static_cast<std::string*>(de->Value.ptr), withvalues);
  }
  it.ReleaseIterator();
}

// Few of many: distinct random draws.
void replyDistinctDraws(Client* c, const DataEntry* o, uint64_t count, bool withvalues) {
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) {
    std::vector<ziplist::ZiplistEntry> keys(count), vals(withvalues ? count : 0);
    const auto* zl = static_cast<const ziplist::ZipList*>(o->Value());
    uint32_t got = zl->RandomPairsUnique(static_cast<uint32_t>(count), keys.data(),
                                         withvalues ? vals.data() : nullptr);
    // The header with the count has gone out already, so a shorter result could not be answered
    // correctly.
    if (got != count) log::Fatal("hrandfieldWithCountCommand ziplistRandomPairsUnique");
    hrandfieldReplyWithZiplist(c, count, keys.data(), withvalues ? vals.data() : nullptr);
    return;
  }
  const auto* table = static_cast<const dict::Dict*>(o->Value());
  // Remembers the fields already sent; a repeated draw is thrown away and not counted. This
  // finishes quickly only because the caller comes here when the count is small against the size.
  dict::Dict seen(&dict::SetAccumulatorDictType);
  uint64_t added = 0;
  while (added < count && !ReplyBuildingStopped(c)) {
    const dict::DictEntry* de = table->GetRandomKey();
    if (!seen.AddRaw(de->Key())) continue;
    replyTablePair(c, de->Key(), static_cast<const std::string*>(de->Value.ptr), withvalues);
    added++;
  }
}

// Picks one of four ways to draw, by the sign of the count and its share of the hash. A negative
// count allows repeats and returns exactly that many. A positive one returns distinct fields, at
// most the whole hash.
void hrandfieldWithCountCommand(Client* c, int64_t l, bool withvalues) {
  // Also keeps the smallest int64_t away from the negation below, where it would overflow.
  if (l < -kMaxNegativeCount) {
    AddReplyError(c, "value is out of range");
    return;
  }
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->Args()[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_HASH, util::Shared.EmptyArray)) return;
  const uint64_t count = l < 0 ? static_cast<uint64_t>(-l) : static_cast<uint64_t>(l);
  if (count == 0) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  const uint64_t size = hashTypeLength(o);
  // A single draw cannot repeat, so a count of 1 takes the simple path too.
  const bool repeats = l < 0 || count == 1;
  const uint64_t n = repeats ? count : std::min(count, size);
  // Sent before any pair, so every strategy must deliver exactly n. With 5 fields, a count of 10
  // and values, n is 5: RESP2 announces 10 elements and RESP3 announces 5 pairs.
  AddReplyArrayLen(c, static_cast<int64_t>(withvalues && c->resp == 2 ? n * 2 : n));
  // The tests go from cheapest to most selective. If the multiplier were 3, a hash of 10 fields
  // with count 4 would copy and drop (10 < 12), while count 3 would draw (10 < 9 fails).
  if (repeats)
    replyRandomWithRepeats(c, o, count, withvalues);
  else if (count >= size)
    replyWholeHash(c, o, withvalues);
  else if (size < count * HRANDFIELD_SUB_STRATEGY_MUL)
    replyByDropping(c, o, size, count, withvalues);
  else
    replyDistinctDraws(c, o, count, withvalues);
}

}  // namespace

void execHSet(Client* c) {
  Argv argv = c->Args();
  // The size includes the command name and key, so complete pairs make it even: HSET k f v has 4
  // arguments. Refusing here comes before the key can be created.
  if (argv.size() % 2 == 1) {
    AddReplyError(c, "wrong number of arguments for HMSET");
    return;
  }
  std::string_view key = argv[1];
  // Adding the key noted its change already.
  bool fresh = false;
  DataEntry* o = hashTypeLookupWriteOrCreate(c, key, &fresh);
  if (!o) return;
  // Covers every field and value, from index 2 to the last, before the first write.
  hashTypeTryConversion(o, argv, 2, static_cast<int>(argv.size()) - 1);
  int64_t created = 0;
  for (size_t i = 2; i < argv.size(); i += 2) {
    // hashTypeSet returns true when the field existed, so the negation counts new ones. On a new
    // key, HSET k a 1 a 2 creates one field and counts 1.
    created += !hashTypeSet(o, argv[i], argv[i + 1]);
    // A later field that fails leaves this one set.
    if (i == 2 && !fresh) MarkKeyChanged(c, key);
  }
  // HSET counts the new fields, HMSET answers OK.
  if (IsRow(c->cmd, RowId::Hset))
    AddReplyLongLong(c, created);
  else
    AddReply(c, util::Shared.OK);
  KeyChanged(c, NOTIFY_HASH, "hset", key, 1);
}

void execHSetNX(Client* c) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  DataEntry* o = hashTypeLookupWriteOrCreate(c, key);
  if (!o) return;
  hashTypeTryConversion(o, argv, 2, 3);
  // The key may just have been created, but then the field cannot exist, so this early return
  // never leaves an empty hash behind.
  if (hashTypeExists(o, argv[2])) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  hashTypeSet(o, argv[2], argv[3]);
  // Marked only once the write has happened; the path above changes nothing.
  MarkKeyChanged(c, key);
  AddReply(c, util::Shared.One);
  KeyChanged(c, NOTIFY_HASH, "hset", key, 1);
}

void execHGet(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_HASH)) return;
  addHashFieldToReply(c, o, argv[2]);
}

void execHMGet(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  // A missing key passes this check and goes on, so the reply is still one element per requested
  // field, all null.
  if (WrongType(c, o, OBJ_HASH)) return;
  AddReplyArrayLen(c, static_cast<int64_t>(argv.size()) - 2);
  for (size_t i = 2; i < argv.size(); i++) addHashFieldToReply(c, o, argv[i]);
}

void execHDel(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyWrite(argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_HASH, util::Shared.Zero)) return;
  // The shared removal routine is given this type's delete and length functions.
  typecmd::RemoveMembers(c, o, argv, NOTIFY_HASH, "hdel", hashTypeDelete, hashTypeLength);
}

void execHLen(Client* c) { typecmd::ReplyLength(c, OBJ_HASH, hashTypeLength); }

void execHStrlen(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_HASH, util::Shared.Zero)) return;
  AddReplyLongLong(c, static_cast<int64_t>(hashTypeGetValueLength(o, argv[2])));
}

void execHExists(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_HASH, util::Shared.Zero)) return;
  AddReply(c, hashTypeExists(o, argv[2]) ? util::Shared.One : util::Shared.Zero);
}

void execHGetAll(Client* c) { genericHgetallCommand(c, OBJ_HASH_KEY | OBJ_HASH_VALUE); }
void execHKeys(Client* c) { genericHgetallCommand(c, OBJ_HASH_KEY); }
void execHVals(Client* c) { genericHgetallCommand(c, OBJ_HASH_VALUE); }

void execHIncrBy(Client* c) {
  Argv argv = c->Args();
  int64_t incr;
  // Parsed before the lookup, so a bad increment does not create the key.
  if (getLongLongFromObjectOrReply(c, argv[3], &incr) != define::C_OK) return;
  std::string_view key = argv[1];
  DataEntry* o = hashTypeLookupWriteOrCreate(c, key);
  if (!o) return;
  // Stays 0 for a field that does not exist, so the first increment stores the increment itself.
  int64_t value = 0;
  HashValue cur;
  if (hashTypeGetValue(o, argv[2], &cur)) {
    if (cur.isInt) {
      value = cur.lval;
    } else if (!ParseLongLong(cur.sval, &value)) {
      // Reached only when the field was found, so the hash was there before and stays as it was.
      AddReplyError(c, "hash value is not an integer");
      return;
    }
  }
  // Compares against the room left instead of adding first, because signed overflow is undefined.
  // With a value 5 below the maximum and an increment of 10, the room is 5 and the request is
  // refused. Opposite signs cannot overflow, so they need no test.
  if ((incr < 0 && value < 0 && incr < std::numeric_limits<int64_t>::min() - value) ||
      (incr > 0 && value > 0 && incr > std::numeric_limits<int64_t>::max() - value)) {
    AddReplyError(c, "increment or decrement would overflow");
    return;
  }
  value += incr;
  char buf[kLongStrSize];
  // to_chars writes no terminator, so the length has to come from the returned pointer.
  auto r = std::to_chars(buf, buf + sizeof(buf), value);
  hashTypeSet(o, argv[2], std::string_view(buf, size_t(r.ptr - buf)));
  MarkKeyChanged(c, key);
  AddReplyLongLong(c, value);
  KeyChanged(c, NOTIFY_HASH, "hincrby", key, 1);
}

void execHIncrByFloat(Client* c) {
  Argv argv = c->Args();
  double incr;
  if (getDoubleFromObjectOrReply(c, argv[3], &incr) != define::C_OK) return;
  // Refused before the key is looked up, so no empty hash is left behind.
  if (std::isnan(incr) || std::isinf(incr)) {
    AddReplyError(c, "increment would produce NaN or Infinity");
    return;
  }
  // Owned copies, because both are used until the arguments are rewritten at the end.
  std::string key(argv[1]), field(argv[2]);
  DataEntry* o = hashTypeLookupWriteOrCreate(c, key);
  if (!o) return;
  double value = 0;
  HashValue cur;
  if (hashTypeGetValue(o, field, &cur)) {
    if (cur.isInt) {
      value = static_cast<double>(cur.lval);
    } else if (!ParseDouble(cur.sval, &value)) {
      AddReplyError(c, "hash value is not a float");
      return;
    }
  }
  value += incr;
  // Two finite numbers can still overflow, as 1.7e308 added to itself does. The stored field is
  // untouched at this point.
  if (std::isnan(value) || std::isinf(value)) {
    AddReplyError(c, "increment would produce NaN or Infinity");
    return;
  }
  std::string text = util::FormatFloat(value);
  hashTypeSet(o, field, text);
  MarkKeyChanged(c, key);
  AddReplyBulkCBuffer(c, text);
  KeyChanged(c, NOTIFY_HASH, "hincrbyfloat", key, 1);
  // Turns the command into an HSET of the final text, so that executing it again gives the same
  // value without redoing the floating-point addition.
  RewriteClientCommandVector(c, RowId::Hset, {key, field, text});
}

void execHRandField(Client* c) {
  Argv argv = c->Args();
  // With a count the reply is an array, even for a count of 1; without one it is a single field.
  if (argv.size() >= 3) {
    int64_t l;
    if (getLongLongFromObjectOrReply(c, argv[2], &l) != define::C_OK) return;
    bool withvalues = false;
    // The only fourth argument accepted is WITHVALUES, in any case, and nothing may follow it.
    if (argv.size() > 4 || (argv.size() == 4 && !typecmd::EqualFold(argv[3], "withvalues"))) {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
    if (argv.size() == 4) withvalues = true;
    hrandfieldWithCountCommand(c, l, withvalues);
    return;
  }
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  // A missing key gives null here, whereas the form with a count gives an empty array.
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_HASH)) return;
  ziplist::ZiplistEntry field;
  // The null pointer says that the value is not wanted.
  hashTypeRandomElement(o, hashTypeLength(o), &field, nullptr);
  hashReplyFromZiplistEntry(c, field);
}

void execHScan(Client* c) {
  Argv argv = c->Args();
  uint64_t cursor;
  // The cursor is checked first, so a malformed one is an error even when the key does not exist.
  if (parseScanCursorOrReply(c, argv[2], &cursor) != define::C_OK) return;
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  // A missing key needs a reply in the shape of a scan, not a plain empty array.
  if (AbsentOrWrongType(c, o, OBJ_HASH, util::Shared.EmptyScan)) return;
  scanGenericCommand(c, o, cursor);
}

}  // namespace velk::engine
