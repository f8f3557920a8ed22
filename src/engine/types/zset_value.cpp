// Sorted-set values: the member table plus the skiplist, kept in step.
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "datastruct/ziplist/ziplist.h"
#include "engine/keyspace/generic.h"
#include "engine/keyspace/iterator.h"
#include "engine/types/zset.h"
#include "log/log.h"
#include "util/heap_count.h"
#include "util/number.h"

namespace velk::engine {

using define::OBJ_ENCODING_SKIPLIST;
using define::OBJ_ENCODING_ZIPLIST;
using skiplist::SkipListNode;

namespace {

[[noreturn]] void unknownEncoding() { log::Fatal("Unknown sorted set encoding"); }

// Gate for operations that need the table and the skiplist. A ziplist value is fatal here and has
// to go through zsetConvert first.
const zset* checked(const DataEntry* o) {
  if (o->Encoding != OBJ_ENCODING_SKIPLIST) unknownEncoding();
  return ZsetOf(o);
}

zset* checked(DataEntry* o) {
  if (o->Encoding != OBJ_ENCODING_SKIPLIST) unknownEncoding();
  return ZsetOf(o);
}

// ---- value operations registered for OBJ_ZSET ----

// The member table's entries and the skiplist's nodes of a large sorted set
// freed while handing memory back, in one address-ordered pass (see
// util::HandBackWhileFreeing): they sit interleaved, as members were added.
void freeMembersInAddressOrder(zset* z) {
  constexpr uint64_t kMinOrdered = 4096;
  // Returning early is harmless: the members then stay in place and freeZset releases them with
  // the zset itself.
  if (z->dict.Size() < kMinOrdered || !util::HandingBackWhileFreeing()) return;
  std::vector<SkipListNode*> nodes;
  std::vector<dict::DictEntry*> entries;
  // The nodes are taken first, so if that fails the table is still whole and can be freed the
  // ordinary way.
  if (!z->zsl.TakeNodesInAddressOrder(&nodes)) return;
  z->dict.UnlinkAllInAddressOrder(&entries);
  util::FreeInAddressOrder(util::AddressOrdered{nodes, [](SkipListNode* n) { skiplist::FreeSkipListNode(n); }},
                           util::AddressOrdered{entries, [&](dict::DictEntry* e) { z->dict.FreeUnlinkedEntry(e); }});
}

void freeZset(void* v, int8_t enc) {
  if (enc == OBJ_ENCODING_SKIPLIST) {
    auto* z = static_cast<zset*>(v);
    // Must come before the delete, since the table's entries are freed through z->dict.
    freeMembersInAddressOrder(z);
    delete z;
  } else if (enc == OBJ_ENCODING_ZIPLIST) {
    delete static_cast<ziplist::ZipList*>(v);
  }
}

void* copyZset(const void* v, int8_t enc) {
  if (enc == OBJ_ENCODING_ZIPLIST) return new ziplist::ZipList(static_cast<const ziplist::ZipList*>(v)->Copy());
  if (enc != OBJ_ENCODING_SKIPLIST) unknownEncoding();
  return Copy(static_cast<const zset*>(v));
}

// Table share plus one node per member (header, 1.33 levels on average and
// the member bytes, estimated from the first `samples` members).
uint64_t sizeZset(const void* v, int8_t enc, uint64_t samples) {
  if (enc == OBJ_ENCODING_ZIPLIST) return static_cast<const ziplist::ZipList*>(v)->BlobLen();
  if (enc != OBJ_ENCODING_SKIPLIST) return 0;
  const auto* z = static_cast<const zset*>(v);
  uint64_t len = z->zsl.Len();
  uint64_t bytes = 0, seen = 0;
  // The sample comes from the low end of the score order, so the estimate is off when name length
  // varies with score.
  for (const SkipListNode* n = ZsetFirst(z); n && seen < samples; n = ZsetNext(n), seen++) bytes += n->Ele.size();
  // Multiplying before dividing keeps the fraction: a 16-byte level would count as 21, while 4 / 3
  // on its own is 1 in integers.
  uint64_t perNode = sizeof(SkipListNode) + sizeof(skiplist::Level) * 4 / 3;
  // The average is rounded down before scaling: 10 bytes over 3 members count as 3 each. The test
  // avoids a division by zero for an empty set or a sample count of 0.
  uint64_t eleBytes = seen ? bytes / seen * len : 0;
  return sizeof(zset) + z->dict.MemSize(samples) + len * perNode + eleBytes;
}

// A ziplist has no hash table, so callers get null for it.
const dict::Dict* memberTableZset(const void* v, int8_t enc) {
  return enc == OBJ_ENCODING_SKIPLIST ? &static_cast<const zset*>(v)->dict : nullptr;
}

// Smaller sets stay in cache: walking them ahead would only add work.
constexpr uint64_t kMinWalkedLength = 2048;

// Up to two skiplist searches per write: the member's current place and its
// new one (none when the score stays), walked side by side for the batch.
void prefetchUpdatesZset(const MemberUpdateHint* hints, size_t n) {
  skiplist::PlaceProbe probes[skiplist::kMaxPlaceProbes];
  size_t k = 0;
  // A hint can add two probes, so room for both is required before it is looked at. Hints beyond
  // that go without a prefetch, which costs speed but not correctness.
  for (size_t j = 0; j < n && k + 2 <= skiplist::kMaxPlaceProbes; j++) {
    const MemberUpdateHint& h = hints[j];
    double score;
    // Skipping is enough for an unreadable or NaN score, as this pass changes no value.
    if (h.encoding != OBJ_ENCODING_SKIPLIST || !util::ParseDouble(h.score, &score) || std::isnan(score)) continue;
    const zset* z = static_cast<const zset*>(h.value);
    if (z->zsl.Len() < kMinWalkedLength) continue;
    if (const dict::DictEntry* de = z->dict.Peek(h.member, h.hash)) {
      const double cur = de->GetDouble();
      // With a current score of 5 and an increment of 2, the probes go to 5, where the node is,
      // and 7, where it will go.
      if (h.incr) score += cur;
      // An unchanged score moves no node, and infinities of opposite sign add up to NaN, which has
      // no place in the order.
      if (score == cur || std::isnan(score)) continue;
      probes[k++] = {&z->zsl, cur, h.member, true};
    }
    // Reached for a present member's new place and also for an absent member, which has no current
    // place to probe.
    probes[k++] = {&z->zsl, score, h.member, false};
  }
  skiplist::PrefetchPlaces(probes, k);
}

const ValueOps kZsetOps = {.Free = freeZset,
                           .Copy = copyZset,
                           .MemSize = sizeZset,
                           .MemberTable = memberTableZset,
                           .PrefetchUpdates = prefetchUpdatesZset};

// ---- ZSCAN: the member table, each name followed by its score ----

const dict::Dict* scanTable(const DataEntry* o) { return &checked(o)->dict; }

void scanScore(const dict::DictEntry* de, ScanElem* out) {
  out->isScore = true;
  out->score = de->GetDouble();
}

const ScanValueOps kZsetScanOps = {scanTable, scanScore, nullptr, false};

// Registration is a side effect of initializing this constant: the comma operator runs both calls
// and then yields true.
const bool kZsetOpsRegistered = (RegisterValueOps(define::OBJ_ZSET, &kZsetOps),
                                 RegisterScanValueOps(define::OBJ_ZSET, &kZsetScanOps), true);

// The member goes into the table first and leaves it again when its node
// cannot be had, so both indexes always hold the same members.
void insertMember(zset* z, std::string_view ele, double score, uint64_t hash) {
  // The member must be absent. AddRaw gives null for one that is present, and the next line writes
  // through its result.
  dict::DictEntry* de = z->dict.AddRaw(ele, hash, nullptr);
  de->Value.d = score;
  try {
    z->zsl.Insert(score, ele);
  } catch (...) {
    z->dict.FreeUnlinkedEntry(z->dict.Unlink(ele));
    throw;
  }
}

void insertMember(zset* z, std::string_view ele, double score) { insertMember(z, ele, score, zsetMemberHash(ele)); }

}  // namespace

zset* NewZset() {
  (void)kZsetOpsRegistered;
  return new zset;
}

DataEntry* createZsetObject() { return NewDataEntry(define::OBJ_ZSET, OBJ_ENCODING_SKIPLIST, NewZset()); }

// The skiplist is copied whole and the table rebuilt by walking the source in score order. The
// unique_ptr frees a half-built copy if an allocation throws.
zset* Copy(const zset* src) {
  std::unique_ptr<zset> z(NewZset());
  z->zsl = src->zsl.Copy();
  z->dict.Expand(src->dict.Size());
  for (const SkipListNode* n = ZsetFirst(src); n; n = ZsetNext(n)) z->dict.AddRaw(n->Ele)->Value.d = n->Score;
  return z.release();
}

int zsetAdd(DataEntry* zobj, std::string_view ele, int* flags, double* newscore, double score) {
  return zsetAdd(zobj, ele, zsetMemberHash(ele), flags, newscore, score);
}

// flags carries options in and the outcome back. The return value is 0 only when the score is or
// becomes NaN; an add blocked by NX or XX returns 1 with ZADD_NOP.
int zsetAdd(DataEntry* zobj, std::string_view ele, uint64_t hash, int* flags, double* newscore, double score) {
  const int in = *flags;
  *flags = 0;
  if (std::isnan(score)) {
    *flags = ZADD_NAN;
    return 0;
  }
  zset* z = checked(zobj);
  if (dict::DictEntry* de = z->dict.Find(ele, hash)) {
    if (in & ZADD_NX) {
      *flags |= ZADD_NOP;
      return 1;
    }
    double cur = de->GetDouble();
    if (in & ZADD_INCR) {
      score += cur;
      // +inf plus -inf ends up here, before either index is touched, so the member keeps its old
      // score.
      if (std::isnan(score)) {
        *flags |= ZADD_NAN;
        return 0;
      }
      if (newscore) *newscore = score;
    }
    // An equal score leaves both indexes alone and ZADD_UPDATED unset.
    if (score != cur) {
      // The skiplist is ordered by score and member, so the old score is needed to find the node.
      // The table then takes the node's score, which keeps the two equal.
      SkipListNode* n = z->zsl.UpdateScore(cur, ele, score);
      de->Value.d = n->Score;
      *flags |= ZADD_UPDATED;
    }
    return 1;
  }
  if (in & ZADD_XX) {
    *flags |= ZADD_NOP;
    return 1;
  }
  // With ZADD_INCR a new member starts from nothing, so the increment itself becomes its score.
  insertMember(z, ele, score, hash);
  *flags |= ZADD_ADDED;
  if (newscore) *newscore = score;
  return 1;
}

uint64_t zsetLength(const DataEntry* zobj) { return checked(zobj)->zsl.Len(); }

int zsetScore(const DataEntry* zobj, std::string_view ele, double* score) {
  return zobj ? zsetScore(zobj, ele, zsetMemberHash(ele), score) : -1;
}

int zsetScore(const DataEntry* zobj, std::string_view ele, uint64_t hash, double* score) {
  if (!zobj) return -1;
  const dict::DictEntry* de = checked(zobj)->dict.Find(ele, hash);
  if (!de) return -1;
  *score = de->GetDouble();
  return 0;
}

int64_t zsetRank(const DataEntry* zobj, std::string_view ele, bool reverse) {
  return zsetRank(zobj, ele, zsetMemberHash(ele), reverse);
}

int64_t zsetRank(const DataEntry* zobj, std::string_view ele, uint64_t hash, bool reverse) {
  const zset* z = checked(zobj);
  const dict::DictEntry* de = z->dict.Find(ele, hash);
  if (!de) return -1;
  // The skiplist counts ranks from 1 and uses 0 for not found. For rank 3 of 10 members the result
  // is 2, or 7 in reverse.
  uint64_t r = z->zsl.GetRank(de->GetDouble(), ele);
  if (r == 0) return -1;
  return reverse ? static_cast<int64_t>(z->zsl.Len() - r) : static_cast<int64_t>(r - 1);
}

// Integer division makes the quotient 0 below one percent fill: 10 members in 1024 slots shrink,
// 11 do not. The slot test comes first and also keeps a zero out of the divisor.
void zsetShrinkIfSparse(zset* z) {
  dict::Dict& d = z->dict;
  if (d.Slots() > 4 && d.Size() * 100 / d.Slots() == 0) d.Resize();
}

int zsetRemoveFromSkiplist(zset* z, std::string_view ele) {
  // Unlink detaches the entry without freeing it, because its score is still needed to find the
  // skiplist node.
  dict::DictEntry* de = z->dict.Unlink(ele);
  if (!de) return 0;
  // `ele` may point into the entry or the node: each is freed only after
  // the last use of the bytes.
  z->zsl.Delete(de->GetDouble(), ele);
  z->dict.FreeUnlinkedEntry(de);
  zsetShrinkIfSparse(z);
  return 1;
}

int zsetDel(DataEntry* zobj, std::string_view ele) {
  zset* z = checked(zobj);
  if (!zsetRemoveFromSkiplist(z, ele)) return 0;
  zsetShrinkIfSparse(z);
  return 1;
}

// The set must hold at least one member, since the drawn entry is read directly.
void zsetTypeRandomElement(const DataEntry* zobj, std::string_view* ele, double* score) {
  if (zobj->Encoding != OBJ_ENCODING_SKIPLIST) log::Fatal("Unknown set encoding");
  const dict::DictEntry* de = ZsetOf(zobj)->dict.GetRandomKey();
  *ele = de->Key();
  if (score) *score = de->GetDouble();
}

// A score is held either as an integer or as text such as "2.5". A negative position, a bad entry
// or unparsable text reads as 0.
double zzlGetScore(const void* zlv, int32_t p) {
  const auto* zl = static_cast<const ziplist::ZipList*>(zlv);
  if (p < 0) return 0;
  ziplist::ZlRef r = zl->GetRef(p);
  if (!r.ok) return 0;
  if (r.isInt) return static_cast<double>(r.lval);
  double d;
  return ParseDouble(r.sval, &d) ? d : 0;
}

// Converts from ziplist to skiplist and in no other direction. A value that is already a skiplist
// is left as it is, whatever the target.
void zsetConvert(DataEntry* zobj, int8_t encoding) {
  if (zobj->Encoding == encoding || zobj->Encoding == OBJ_ENCODING_SKIPLIST) return;
  if (zobj->Encoding != OBJ_ENCODING_ZIPLIST) unknownEncoding();
  if (encoding != OBJ_ENCODING_SKIPLIST) log::Fatal("Unknown target encoding");
  auto* zl = static_cast<ziplist::ZipList*>(zobj->Value());
  std::unique_ptr<zset> z(NewZset());
  char buf[kLongStrSize];
  // Entries alternate between member and score, so each round moves two places; -1 marks the end.
  for (int32_t p = zl->Index(0); p != -1;) {
    ziplist::ZlRef m = zl->GetRef(p);
    std::string_view ele = m.sval;
    // The table is keyed by text, so an integer member 42 is written out as "42". buf is reused by
    // the next integer member.
    if (m.isInt) {
      auto r = std::to_chars(buf, buf + sizeof(buf), m.lval);
      ele = std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    // If the last member has no score entry, sp is -1: the score reads as 0 and the loop ends.
    int32_t sp = zl->Next(p);
    double score = zzlGetScore(zl, sp);
    // A repeated member in a damaged blob keeps its first score.
    if (!z->dict.Find(ele)) insertMember(z.get(), ele, score);
    p = sp == -1 ? -1 : zl->Next(sp);
  }
  // The blob goes last because ele can point into it. Until here zobj is unchanged, so an
  // exception during the inserts leaves it a valid ziplist.
  delete zl;
  zobj->v.ptr = z.release();
  zobj->Encoding = OBJ_ENCODING_SKIPLIST;
}

}  // namespace velk::engine
