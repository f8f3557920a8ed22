// MEMORY USAGE, STATS and HELP, with the value size estimate they report.
#include <cstdint>
#include <limits>

#include "datastruct/dict/dict.h"
#include "datastruct/intset/intset.h"
#include "datastruct/listpack/listpack.h"
#include "datastruct/loglog/loglog.h"
#include "datastruct/rax/rax.h"
#include "datastruct/stream/consumer.h"
#include "datastruct/stream/stream.h"
#include "datastruct/quicklist/quicklist.h"
#include "datastruct/ziplist/ziplist.h"
#include "engine/admin/admin.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/generic.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/types/zset.h"
#include "engine/core/aofstate.h"
#include "log/log.h"
#include "util/check.h"
#include "util/shared.h"
#include "util/util.h"

namespace velk::engine {

using namespace define;
using util::Shared;

namespace {

// Used when MEMORY USAGE names no count. The help text in execMemory quotes this number and must
// change with it.
inline constexpr uint64_t OBJ_COMPUTE_SIZE_DEF_SAMPLES = 5;

// Entries are made only by their type's constructors, in the encodings
// below; in Release an entry of any other form counts as no bytes.

uint64_t stringSize(const DataEntry* o) {
  // The integer form has no text to measure, so it counts as a flat 48 bytes.
  if (o->Encoding == OBJ_ENCODING_INT) return 48;
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_RAW || o->Encoding == OBJ_ENCODING_EMBSTR,
                  "a string is held as an integer, raw or embedded"))
    return 0;
  // The text plus 48 bytes of overhead: "hello" counts as 53.
  return StringLen(o) + 48;
}

// Averages the data size of the first nodes and applies it to all of them. Two nodes of 100 and
// 200 bytes give (150 + 48) * 2 + 88 = 484.
uint64_t quicklistSize(const quicklist::QuickList* ql, uint64_t samples) {
  const quicklist::QuicklistNode* node = ql->GetHead();
  if (!node) return 88;
  uint64_t total = 0, n = 0;
  // The body runs before the limit is tested, so n is at least 1 and the division below cannot be
  // by zero.
  do {
    total += static_cast<uint64_t>(node->sz);
    n++;
    node = node->next;
  } while (node && n < samples);
  return (total / n + 48) * ql->Len() + 88;
}

// Buckets and sampled entries of a table; `entryBytes` gives one entry's bytes.
template <class F>
uint64_t tableSize(const dict::Dict* d, uint64_t samples, uint64_t base, F entryBytes) {
  // Each slot counts 40 bytes, filled or not. With 4 slots, a base of 184 and 3 entries of 45
  // bytes each, the result is 160 + 184 + 135 = 479.
  uint64_t size = d->Slots() * 40 + base;
  uint64_t total = 0, n = 0;
  dict::ConstDictIterator it = d->GetIterator();
  while (n < samples) {
    const dict::DictEntry* de = it.Next();
    if (!de) break;
    total += entryBytes(de);
    n++;
  }
  it.ReleaseIterator();
  // The average is a whole number, so its remainder is lost before the multiplication. An empty
  // table, or no samples, leaves just the slots and the base.
  if (n > 0) size += (total / n) * d->Size();
  return size;
}

uint64_t listSize(const DataEntry* o, uint64_t samples) {
  if (o->Encoding == OBJ_ENCODING_QUICKLIST)
    return quicklistSize(static_cast<const quicklist::QuickList*>(o->Value()), samples);
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_ZIPLIST, "a list is held as a quicklist or a ziplist")) return 0;
  return static_cast<const ziplist::ZipList*>(o->Value())->BlobLen() + 48;
}

uint64_t setSize(const DataEntry* o, uint64_t samples) {
  // Members are the table's keys and carry no value, so an entry is its key plus 40 bytes.
  if (o->Encoding == OBJ_ENCODING_HT)
    return tableSize(static_cast<const dict::Dict*>(o->Value()), samples, 184,
                     [](const dict::DictEntry* de) { return uint64_t{de->keyLen} + 40; });
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_INTSET, "a set is held as a table or an intset")) return 0;
  auto* is = static_cast<const intset::IntSet*>(o->Value());
  int width = is->GetIntSetEncodingLen();
  // Only widths of 2, 4 and 8 bytes are counted; any other adds nothing per member. Five members
  // of width 2 give 5 * 2 + 88 = 98.
  uint64_t w = width == 2 || width == 4 || width == 8 ? static_cast<uint64_t>(width) : 0;
  return static_cast<uint64_t>(is->Len()) * w + 88;
}

uint64_t hashSize(const DataEntry* o, uint64_t samples) {
  if (o->Encoding == OBJ_ENCODING_ZIPLIST) return static_cast<const ziplist::ZipList*>(o->Value())->BlobLen() + 48;
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_HT, "a hash is held as a ziplist or a table")) return 0;
  return tableSize(static_cast<const dict::Dict*>(o->Value()), samples, 184, [](const dict::DictEntry* de) {
    auto* v = static_cast<const std::string*>(de->Value.ptr);
    // A field may have a null value, which counts as no bytes.
    return uint64_t{de->keyLen} + (v ? v->size() : 0) + 40;
  });
}

uint64_t zsetSize(const DataEntry* o, uint64_t samples) {
  if (!VELK_CHECK(o->Encoding == OBJ_ENCODING_SKIPLIST, "a sorted set is held as a skiplist")) return 0;
  const zset* z = ZsetOf(o);
  // The slots belong to the table that maps members to scores; the skiplist is measured through
  // its nodes below.
  uint64_t size = z->dict.Slots() * 40 + 240;
  uint64_t total = 0, n = 0;
  // Starts after the header, which is not an element, and follows level 0, the one level that
  // links every node.
  for (const skiplist::SkipListNode* node = z->zsl.Header->level(0).Forward; node && n < samples;
       node = node->level(0).Forward, n++)
    total += node->Ele.size() + 48;
  // The sampled average is scaled by the table's size, which relies on table and skiplist holding
  // the same members.
  if (n > 0) size += (total / n) * z->dict.Size();
  return size;
}

// A counter is estimated as a string of its byte form.
uint64_t loglogSize(const DataEntry* o) {
  auto* h = static_cast<const loglog::HyperLogLog*>(o->Value());
  return loglog::HLL_HDR_SIZE + h->registers.size() + 48;
}

// An estimate from the two counters, without walking the tree: 3 elements at 16 bytes and 2 nodes
// give 48 + 640 = 688.
uint64_t raxSize(const rax::Rax& r, uint64_t perElement) {
  return static_cast<uint64_t>(r.numele) * perElement + static_cast<uint64_t>(r.numnodes) * 320;
}

// Valid only on an iterator over a stream's main tree after a Next() that returned true, as the
// data there is a listpack.
uint64_t listpackBytes(const rax::Iterator& ri) {
  return static_cast<const listpack::Listpack*>(ri.Data())->GetTotalBytes();
}

// The node tree and its sampled listpacks, then every group and consumer.
uint64_t streamSize(const DataEntry* o, uint64_t samples) {
  const auto* s = static_cast<const stream::Stream*>(o->Value());
  const rax::Rax* rx = s->Rx();
  const uint64_t elements = static_cast<uint64_t>(rx->numele);
  uint64_t size = 88 + raxSize(*rx, 16);
  uint64_t sum = 0, visited = 0;
  rax::Iterator ri;
  ri.Start(rx);
  // "^" places the iterator at the first element and "$", used below, at the last.
  ri.Seek("^", nullptr, 0);
  while (visited < samples && ri.Next()) {
    sum += listpackBytes(ri);
    visited++;
  }
  // If all listpacks were visited, the sum is exact and nothing is added.
  if (visited < elements) {
    // The average stands for all listpacks but the last, which is measured itself because it may
    // be only partly filled. With 10 listpacks, 5 samples totalling 5000 and a last one of 300,
    // the sum is 1000 * 9 + 300 = 9300.
    if (visited) sum = sum / visited * (elements - 1);
    ri.Seek("$", nullptr, 0);
    if (ri.Next()) sum += listpackBytes(ri);
  }
  ri.Stop();
  size += sum;
  const rax::Rax* groups = s->ConsumerGroups();
  if (!groups) return size;
  rax::Iterator gi;
  gi.Start(groups);
  gi.Seek("^", nullptr, 0);
  // Groups and consumers are not sampled, so the cost of this part grows with their number
  // whatever the limit.
  while (gi.Next()) {
    const auto* g = static_cast<const stream::ConsumerGroup*>(gi.Data());
    size += 32 + raxSize(g->Pel, 40);
    rax::Iterator ci;
    ci.Start(&g->Consumers);
    ci.Seek("^", nullptr, 0);
    while (ci.Next()) {
      const auto* c = static_cast<const stream::Consumer*>(ci.Data());
      size += 32 + c->Name.size() + raxSize(c->Pel, 16);
    }
    ci.Stop();
  }
  gi.Stop();
  return size;
}

}  // namespace

// The entry must not be null. The sample limit matters only to types that can hold many elements;
// modules are reported as 0.
uint64_t objectComputeSize(const DataEntry* o, uint64_t samples) {
  switch (o->Type) {
    case OBJ_STRING: return stringSize(o);
    case OBJ_LIST: return listSize(o, samples);
    case OBJ_SET: return setSize(o, samples);
    case OBJ_ZSET: return zsetSize(o, samples);
    case OBJ_HASH: return hashSize(o, samples);
    case OBJ_STREAM: return streamSize(o, samples);
    case OBJ_LOGLOG: return loglogSize(o);
    case OBJ_MODULE: return 0;
    default: break;
  }
  VELK_CHECK(false, "every entry has one of the types above");
  return 0;
}

namespace {

void memoryUsage(Client* c) {
  uint64_t samples = OBJ_COMPUTE_SIZE_DEF_SAMPLES;
  // Options come in pairs from argv[3] on, after the key. If one is repeated, the last value wins.
  for (int j = 3; j < c->argc; j += 2) {
    if (!util::EqualFold(c->argv[j], "SAMPLE") || j + 1 >= c->argc) {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
    int64_t n = 0;
    // The helper has already sent the error, so a second reply here would put the client out of
    // step.
    if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &n) != C_OK) return;
    if (n < 0) {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
    // A count of 0 asks for everything, expressed as a limit no container reaches.
    samples = n == 0 ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) : static_cast<uint64_t>(n);
  }
  // Read straight from the table rather than through LookupKey.
  dict::DictEntry* de = c->db->dict->Find(c->argv[2]);
  if (!de) {
    AddReplyNull(c);
    return;
  }
  const auto* o = static_cast<const DataEntry*>(de->Value.ptr);
  // Adds the key's own bytes and 40 for its table entry. Key "foo" holding the raw string "hello"
  // gives 53 + 3 + 40 = 96.
  AddReplyLongLong(c, static_cast<int64_t>(objectComputeSize(o, samples) + c->argv[2].size() + 40));
}

void memoryStats(Client* c) {
  Engine& e = *c->engine;
  uint64_t keys = 0;
  for (int j = 0; j < e.dbNum; j++)
    if (DB* db = e.GetDB(j)) keys += db->dict->Size();
  uint64_t aofBuffer = 0;
  for (const std::string& b : e.aof.rewrite_buf_blocks) aofBuffer += b.size();
  // Must match the number of name and value pairs written below, or the client would misread the
  // rest of the connection.
  AddReplyMapLen(c, 8);
  auto num = [c](const char* name, uint64_t v) {
    AddReplyBulk(c, name);
    AddReplyLongLong(c, static_cast<int64_t>(v));
  };
  num("total.allocated", e.usedMemory);
  num("peak.allocated", e.usedMemoryPeak);
  num("replication.backlog", 24);
  num("aof.buffer", aofBuffer + 24);
  num("keys.count", keys);
  AddReplyBulk(c, "peak.percentage");
  // A peak of 0 is answered with 0 instead of dividing by it. 50 bytes in use against a peak of
  // 200 give 25.
  AddReplyDouble(c, e.usedMemoryPeak ? static_cast<double>(e.usedMemory) * 100 / static_cast<double>(e.usedMemoryPeak)
                                     : 0.0);
  num("allocator.allocated", AllocatedBytes());
  num("startup.allocated", e.initial_memory_usage);
}

}  // namespace

void execMemory(Client* c) {
  // Read before argc is tested, so the caller must make sure a subcommand is present.
  std::string_view sub = c->argv[1];
  if (c->argc == 2 && util::EqualFold(sub, "HELP")) {
    AddReplyHelp(c, {
                        "STATS",
                        "    Return information about the memory usage of the server.",
                        "USAGE <key> [SAMPLES <count>]",
                        "    Return memory in bytes used by <key> and its value. Nested values are",
                        "    sampled up to <count> times (default: 5).",
                    });
  } else if (c->argc >= 3 && util::EqualFold(sub, "USAGE")) {
    // At least three arguments are certain here, which memoryUsage relies on when it reads the key
    // from argv[2].
    memoryUsage(c);
  } else if (c->argc == 2 && util::EqualFold(sub, "STATS")) {
    memoryStats(c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine
