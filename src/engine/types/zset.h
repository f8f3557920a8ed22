#pragma once
// Sorted-set values and the sorted-set commands.
//
// A sorted set is a member table (member -> score) plus a skiplist ordered
// by score, then member bytes; both always hold the same members. In memory
// it is always in the skiplist encoding; the ziplist form exists only for
// values read from snapshots and is converted at once with zsetConvert.
//
// Other families build on these calls: create a value with
// createZsetObject, add with zsetAdd, look up with zsetScore/zsetRank, walk
// in order with ZsetFirst/ZsetNext (or the skiplist's range searches), and
// remove with zsetDel.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datastruct/dict/dict.h"
#include "datastruct/skiplist/skiplist.h"
#include "engine/keyspace/entry.h"

namespace velk::engine {

struct Client;

// ZADD flag word: input flags, then outcome flags, then the command-level CH.
inline constexpr int ZADD_NONE = 0;
inline constexpr int ZADD_INCR = 1;
inline constexpr int ZADD_NX = 2;
inline constexpr int ZADD_XX = 4;
inline constexpr int ZADD_NOP = 8;
inline constexpr int ZADD_NAN = 16;
inline constexpr int ZADD_ADDED = 32;
inline constexpr int ZADD_UPDATED = 64;
inline constexpr int ZADD_CH = 65536;

// Pop ends.
inline constexpr int ZSET_MIN = 0;
inline constexpr int ZSET_MAX = 1;

inline constexpr int64_t ZRANDMEMBER_SUB_STRATEGY_MUL = 3;

struct zset {
  dict::Dict dict{&dict::ZsetDictType};  // member -> score (DictValue.d)
  skiplist::SkipList zsl;
};

zset* NewZset();
DataEntry* createZsetObject();
// The sorted set held by a value of type OBJ_ZSET in the skiplist encoding:
// read-only through the read lookup's const entry.
inline const zset* ZsetOf(const DataEntry* o) { return static_cast<const zset*>(o->Value()); }
inline zset* ZsetOf(DataEntry* o) { return static_cast<zset*>(o->Value()); }
// Deep copy sharing nothing with the source.
zset* Copy(const zset* z);

// 1 on success, 0 on failure (a NaN score or sum: ZADD_NAN). `flags` carries
// ZADD_INCR/NX/XX in and the outcome out; `newscore` (may be null) gets the
// resulting score when the member was added or incremented.
int zsetAdd(DataEntry* zobj, std::string_view ele, int* flags, double* newscore, double score);
uint64_t zsetLength(const DataEntry* zobj);
// 0 and *score when present; -1 when absent.
int zsetScore(const DataEntry* zobj, std::string_view ele, double* score);
// 0-based rank (from the top when reverse), -1 when absent.
int64_t zsetRank(const DataEntry* zobj, std::string_view ele, bool reverse);

// A member's hash in a sorted set's member table (the same in every set).
inline uint64_t zsetMemberHash(std::string_view ele) {
  return dict::ZsetDictType.HashFunction(ele.data(), ele.size());
}
// The hash of a member of the client's current request: the one its
// request scan found for these very bytes when it did, else computed.
uint64_t zsetRequestMemberHash(const Client* c, std::string_view ele);
// The lookups above with the member's hash known (zsetMemberHash(ele)).
int zsetAdd(DataEntry* zobj, std::string_view ele, uint64_t hash, int* flags, double* newscore, double score);
int zsetScore(const DataEntry* zobj, std::string_view ele, uint64_t hash, double* score);
int64_t zsetRank(const DataEntry* zobj, std::string_view ele, uint64_t hash, bool reverse);
// 1 when removed, 0 when absent; the caller deletes an emptied key.
int zsetDel(DataEntry* zobj, std::string_view ele);
int zsetRemoveFromSkiplist(zset* z, std::string_view ele);
// The member table's shrink test after removals.
void zsetShrinkIfSparse(zset* z);
// One random member (the set must not be empty); `score` may be null.
void zsetTypeRandomElement(const DataEntry* zobj, std::string_view* ele, double* score);
// A snapshot's ziplist form to the skiplist encoding.
void zsetConvert(DataEntry* zobj, int8_t encoding);
// The conversion's reading of a ziplist score entry at p: an integer entry
// as its value, a text parsed as a float, 0 when unreadable.
double zzlGetScore(const void* ziplist, int32_t p);

// In-order walk: the lowest member first; null at the end. A set that is
// only read gives read-only nodes.
inline const skiplist::SkipListNode* ZsetFirst(const zset* z) { return z->zsl.Header->level(0).Forward; }
inline skiplist::SkipListNode* ZsetFirst(zset* z) { return z->zsl.Header->level(0).Forward; }
inline const skiplist::SkipListNode* ZsetNext(const skiplist::SkipListNode* n) { return n->level(0).Forward; }
inline skiplist::SkipListNode* ZsetNext(skiplist::SkipListNode* n) { return n->level(0).Forward; }

// Range readers: 0 on success, -1 on failure.
int zslParseRange(std::string_view min, std::string_view max, skiplist::ZrangeSpec* spec);
int zslParseLexRange(std::string_view min, std::string_view max, skiplist::ZLexRangeSpec* spec);

// Workers other families call.
// ZADD's worker over the client's argument vector (GEOADD rewrites to ZADD).
void zaddGenericCommand(Client* c, int flags);
// Its second half, once the options are checked and the scores read:
// scores[j] is the value of argument first + 2j, none of them NaN.
void zaddScores(Client* c, int flags, size_t first, const double* scores);

// Room for a command's scores: on the stack for a few, else on the heap.
struct ScoreBuffer {
  static constexpr size_t kInline = 16;
  explicit ScoreBuffer(size_t n) {
    if (n > kInline) {
      heap = std::make_unique<double[]>(n);
      data = heap.get();
    }
  }
  ScoreBuffer(const ScoreBuffer&) = delete;
  ScoreBuffer& operator=(const ScoreBuffer&) = delete;
  double local[kInline];
  std::unique_ptr<double[]> heap;
  double* data = local;
};

// Pops from `key` at `where`, whole or not at all; with `emitkey` the key
// leads the reply; a null countarg pops one without nesting. Gives how many
// members were popped.
uint64_t genericZpopCommand(Client* c, std::string_view key, int where, bool emitkey,
                            const std::string_view* countarg);

// Commands.
void execZAdd(Client* c);
void execZIncrBy(Client* c);
void execZRem(Client* c);
void execZCard(Client* c);
void execZCount(Client* c);
void execZLexCount(Client* c);
void execZScore(Client* c);
void execZmScore(Client* c);
void execZRank(Client* c);
void execZRevRank(Client* c);
void execZPopMin(Client* c);
void execZPopMax(Client* c);
void execZrandMember(Client* c);
void execZScan(Client* c);
void execZRange(Client* c);
void execZRevRange(Client* c);
void execZrangeStore(Client* c);
void execZRangeByScore(Client* c);
void execZRevRangeByScore(Client* c);
void execZRangeByLex(Client* c);
void execZRevRangeByLex(Client* c);
void execZRemRangeByRank(Client* c);
void execZRemRangeByScore(Client* c);
void execZRemRangeByLex(Client* c);
void execZUnionStore(Client* c);
void execZInterStore(Client* c);
void execZdiffStore(Client* c);
void execZdiff(Client* c);

struct CommandRows;
// Adds the rows of the sorted set commands to the table's rows.
void RegisterSortedSetCommands(CommandRows& rows);

}  // namespace velk::engine
