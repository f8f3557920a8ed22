// ZUNIONSTORE, ZINTERSTORE, ZDIFFSTORE and ZDIFF over sorted sets and plain
// sets (whose members score 1), read through one input walker.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/keyspace/generic.h"
#include "engine/types/set.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"
#include "log/log.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_ZSET;
using define::OBJ_SET;
using define::OBJ_ZSET;
using skiplist::SkipListNode;
using typecmd::EqualFold;

// The code picked while parsing options travels to zunionInterAggregate, where any value besides
// these three is fatal. The difference commands ignore it.
inline constexpr int DUDOD_AGGR_SUM = 1;
inline constexpr int DUDOD_AGGR_MIN = 2;
inline constexpr int DUDOD_AGGR_MAX = 3;

namespace {

// One input, only read: a stored set or sorted set, or none for a missing key.
struct zsetopsrc {
  // Borrowed from the keyspace, not owned. Pointer equality is how zinter and
  // zsetChooseDiffAlgorithm notice that one key was named twice.
  const DataEntry* subject = nullptr;
  // Stays 1 unless WEIGHTS is given, an option the difference commands refuse.
  double weight = 1;
};

uint64_t zuiLength(const zsetopsrc& s) {
  if (!s.subject) return 0;
  if (s.subject->Type == OBJ_SET) return setTypeSize(s.subject);
  return zsetLength(s.subject);
}

// Calls fn(member, score) for each element in the input's own order (a
// sorted set ascending); fn returns false to stop.
template <class Fn>
void zuiForEach(const zsetopsrc& s, Fn&& fn) {
  if (!s.subject) return;
  if (s.subject->Type == OBJ_ZSET) {
    for (const SkipListNode* n = ZsetFirst(ZsetOf(s.subject)); n; n = ZsetNext(n))
      if (!fn(std::string_view(n->Ele), n->Score)) return;
    return;
  }
  // The view in m may lie in buf, which the next step can overwrite, so fn must not keep it after
  // returning.
  setTypeIterator si = NewSetTypeInitIterator(s.subject);
  std::string_view m;
  char buf[kLongStrSize];
  while (setTypeNextView(&si, &m, buf))
    if (!fn(m, 1.0)) break;
  // An early stop leaves the loop by break, not return, so that the iterator is released on that
  // path too.
  setTypeReleaseIterator(&si);
}

// Whether the member is in the input, and its score. An intset matches the
// member's integer reading ("+7" and "007" find 7); the others match bytes.
bool zuiFind(const zsetopsrc& s, std::string_view ele, double* score) {
  if (!s.subject) return false;
  if (s.subject->Type == OBJ_SET) {
    if (!setTypeIsMember(s.subject, ele)) return false;
    *score = 1.0;
    return true;
  }
  // zsetScore returns 0 for a hit and -1 for a miss, and writes the score on a hit alone.
  return zsetScore(s.subject, ele, score) == 0;
}

void zunionInterAggregate(double* target, double val, int aggregate) {
  switch (aggregate) {
    case DUDOD_AGGR_SUM:
      *target += val;
      // Adding +inf and -inf gives NaN. It becomes 0 because zsetAdd stores nothing for a NaN
      // score, which would drop the member from the result.
      if (std::isnan(*target)) *target = 0;
      break;
    case DUDOD_AGGR_MIN:
      if (val < *target) *target = val;
      break;
    case DUDOD_AGGR_MAX:
      if (val > *target) *target = val;
      break;
    default:
      log::Fatal("Unknown ZUNION/INTER aggregate type");
  }
}

// An infinite score times weight 0 is NaN, which zsetAdd would refuse, so it counts as 0.
double weighted(double score, double weight) {
  double v = score * weight;
  return std::isnan(v) ? 0 : v;
}

// zsetAdd reads its options from flags and writes its outcome back there, hence the local
// variable. With ZADD_NONE a new member is inserted and a present one takes the new score.
void addToResult(DataEntry* dst, std::string_view ele, double score) {
  int flags = ZADD_NONE;
  zsetAdd(dst, ele, &flags, nullptr, score);
}

// Walks the first input and looks each member up in the others, folding in weighted scores on the
// way. With SUM, weights 2 and 3 and scores 5 and 1, the total starts at 10 and ends at 13.
void zinter(std::vector<zsetopsrc>& src, int aggregate, DataEntry* dst) {
  if (zuiLength(src[0]) == 0) return;
  zuiForEach(src[0], [&](std::string_view ele, double elescore) {
    double score = weighted(elescore, src[0].weight);
    size_t j = 1;
    for (; j < src.size(); j++) {
      double value;
      // The same key named again surely holds this member with this score, so the lookup is
      // spared.
      if (src[j].subject == src[0].subject) {
        value = elescore * src[j].weight;
      } else if (zuiFind(src[j], ele, &value)) {
        value *= src[j].weight;
      } else {
        break;
      }
      zunionInterAggregate(&score, value, aggregate);
    }
    // j gets this far only when no input missed the member; a miss breaks out earlier and leaves
    // it out of dst.
    if (j == src.size()) addToResult(dst, ele, score);
    return true;
  });
}

// Scores are gathered in a hash table first and go into dst once they are final. Adding straight
// to dst would move a skiplist node whenever a later input changed a score.
void zunion(std::vector<zsetopsrc>& src, int aggregate, DataEntry* dst) {
  dict::Dict acc(&dict::SetAccumulatorDictType);
  acc.Expand(zuiLength(src.back()));
  for (const zsetopsrc& s : src) {
    zuiForEach(s, [&](std::string_view ele, double elescore) {
      double score = weighted(elescore, s.weight);
      dict::DictEntry* existing = nullptr;
      // AddRaw returns null for a member already present and points existing at its entry. With
      // MIN and scores 4 then 2, the first stores 4 and the second lowers it to 2.
      if (dict::DictEntry* de = acc.AddRaw(ele, &existing)) de->Value.d = score;
      else zunionInterAggregate(&existing->Value.d, score, aggregate);
      return true;
    });
  }
  // The number of distinct members is known by now, so the table gets its size up front instead of
  // growing during the inserts.
  ZsetOf(dst)->dict.Expand(acc.Size());
  dict::DictIterator it = acc.GetIterator();
  while (dict::DictEntry* de = it.Next()) addToResult(dst, de->Key(), de->GetDouble());
  it.ReleaseIterator();
}

// Estimates the cost of both ways: probing every input per member of the first, or walking all
// inputs once. Probing may cost up to twice as much and still win. For sizes 1000, 10 and 10,
// work1 is 3000 and work2 is 1020, below 1500, so the answer is 2; for 1000 and 10 it is 2000
// against 1010, so 1.
int zsetChooseDiffAlgorithm(const std::vector<zsetopsrc>& src) {
  uint64_t work1 = 0, work2 = 0;
  for (size_t j = 0; j < src.size(); j++) {
    // Subtracting a set from itself leaves nothing, so 0 tells zdiff to stop with an empty result.
    if (j > 0 && src[j].subject == src[0].subject) return 0;
    work1 += zuiLength(src[0]);
    work2 += zuiLength(src[j]);
  }
  return work2 < work1 / 2 ? 2 : 1;
}

void zdiffAlgorithm1(std::vector<zsetopsrc>& src, DataEntry* dst) {
  // Larger inputs are more likely to hold a member, so probing them first ends the search sooner.
  // The first input stays put, since it is the one being subtracted from.
  std::sort(src.begin() + 1, src.end(),
            [](const zsetopsrc& a, const zsetopsrc& b) { return zuiLength(a) > zuiLength(b); });
  zuiForEach(src[0], [&](std::string_view ele, double score) {
    double unused;
    for (size_t j = 1; j < src.size(); j++)
      if (zuiFind(src[j], ele, &unused)) return true;
    addToResult(dst, ele, score);
    return true;
  });
}

// Copies the whole first input into dst, then deletes whatever the other inputs name. This pays
// off when those are small.
void zdiffAlgorithm2(std::vector<zsetopsrc>& src, DataEntry* dst) {
  zset* z = ZsetOf(dst);
  zuiForEach(src[0], [&](std::string_view ele, double score) {
    addToResult(dst, ele, score);
    return true;
  });
  // Once nothing is left, further removals cannot change the result, so both this loop and the
  // walk inside it stop.
  for (size_t j = 1; j < src.size() && z->zsl.Len() > 0; j++) {
    zuiForEach(src[j], [&](std::string_view ele, double) {
      zsetRemoveFromSkiplist(z, ele);
      return z->zsl.Len() > 0;
    });
  }
  zsetShrinkIfSparse(z);
}

void zdiff(std::vector<zsetopsrc>& src, DataEntry* dst) {
  // An empty or missing first input leaves dst empty whatever the others hold.
  if (zuiLength(src[0]) == 0) return;
  switch (zsetChooseDiffAlgorithm(src)) {
    case 0:
      return;
    case 1:
      zdiffAlgorithm1(src, dst);
      return;
    case 2:
      zdiffAlgorithm2(src, dst);
      return;
    default:
      log::Fatal("Unknown algorithm");
  }
}

// Options after the keys; false after replying the error.
bool parseSetopOptions(Client* c, size_t j, int op, bool store, std::vector<zsetopsrc>& src, int* aggregate,
                       bool* withscores) {
  Argv argv = c->Args();
  // Options may come in any order, and one given twice overwrites its earlier value.
  while (j < argv.size()) {
    size_t remaining = argv.size() - j;
    std::string_view w = argv[j];
    // The keyword and one weight per key must remain: with 2 keys, at least 3 words. With fewer,
    // the word falls through to the syntax error, so the reads below stay inside argv.
    if (op != SET_OP_DIFF && remaining > src.size() && EqualFold(w, "weights")) {
      j++;
      for (zsetopsrc& s : src) {
        if (!ParseDouble(argv[j++], &s.weight)) {
          AddReplyError(c, "weight value is not a float");
          return false;
        }
      }
    } else if (op != SET_OP_DIFF && remaining >= 2 && EqualFold(w, "aggregate")) {
      std::string_view a = argv[j + 1];
      if (EqualFold(a, "sum")) *aggregate = DUDOD_AGGR_SUM;
      else if (EqualFold(a, "min")) *aggregate = DUDOD_AGGR_MIN;
      else if (EqualFold(a, "max")) *aggregate = DUDOD_AGGR_MAX;
      else {
        AddReply(c, util::Shared.SyntaxErr);
        return false;
      }
      j += 2;
    } else if (!store && EqualFold(w, "withscores")) {
      *withscores = true;
      j++;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

void replyDiff(Client* c, const DataEntry* result, bool withscores) {
  const zset* z = ZsetOf(result);
  int64_t n = static_cast<int64_t>(z->zsl.Len());
  // RESP2 sends members and scores as one flat array, so 3 members announce 6 items. RESP3
  // announces 3, each a nested pair.
  AddReplyArrayLen(c, withscores && c->resp == 2 ? n * 2 : n);
  for (const SkipListNode* x = ZsetFirst(z); x; x = ZsetNext(x)) {
    if (withscores && c->resp > 2) AddReplyArrayLen(c, 2);
    AddReplyBulkCBuffer(c, x->Ele);
    if (withscores) AddReplyDouble(c, x->Score);
  }
}

void storeResult(Client* c, std::string_view dstkey, EntryPtr result, int op) {
  // Read before the call below, because the order in which arguments are evaluated is unspecified
  // and result may already be moved from.
  const auto n = static_cast<int64_t>(zsetLength(result.get()));
  StoreResult(c, dstkey, std::move(result), n, {NOTIFY_ZSET, op == SET_OP_UNION ? "zunionstore" : "zinterstore"});
}

// `dstkey` is null for ZDIFF, which replies instead of storing.
void zunionInterDiffGenericCommand(Client* c, const std::string_view* dstkey, size_t numkeysIndex, int op) {
  Argv argv = c->Args();
  const bool store = dstkey != nullptr;
  int64_t numkeys;
  if (!ParseLongLong(argv[numkeysIndex], &numkeys)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return;
  }
  if (numkeys < 1) {
    AddReplyErrorFormat(c, "at least 1 input key is needed for %s", c->cmd ? c->cmd->name.c_str() : "");
    return;
  }
  // The count is at least 1 here, so the cast keeps its value. This also bounds the vector below
  // by the words really sent: in "ZUNIONSTORE d 2 a b" two words follow the count.
  if (static_cast<uint64_t>(numkeys) > argv.size() - numkeysIndex - 1) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  std::vector<zsetopsrc> src(static_cast<size_t>(numkeys));
  for (size_t i = 0; i < src.size(); i++) {
    std::string_view key = argv[numkeysIndex + 1 + i];
    const DataEntry* o = store ? c->db->lookupKeyWrite(key) : c->db->lookupKeyReadWithFlags(key, LOOKUP_NONE);
    if (o && o->Type != OBJ_SET && o->Type != OBJ_ZSET) {
      AddReply(c, util::Shared.WrongTypeErr);
      return;
    }
    src[i].subject = o;
  }
  int aggregate = DUDOD_AGGR_SUM;
  bool withscores = false;
  // Weights are matched to keys by position, so they must be read before the sort reorders src.
  if (!parseSetopOptions(c, numkeysIndex + 1 + src.size(), op, store, src, &aggregate, &withscores)) return;
  if (op != SET_OP_DIFF)
    std::sort(src.begin(), src.end(),
              [](const zsetopsrc& a, const zsetopsrc& b) { return zuiLength(a) > zuiLength(b); });

  // The result is built apart from the keyspace and stored after all reading is done, so the
  // destination may also be one of the inputs.
  EntryPtr result(createZsetObject());
  if (op == SET_OP_INTER) zinter(src, aggregate, result.get());
  else if (op == SET_OP_UNION) zunion(src, aggregate, result.get());
  else if (op == SET_OP_DIFF) zdiff(src, result.get());
  else log::Fatal("Unknown operator");

  if (!store) {
    replyDiff(c, result.get(), withscores);
    return;
  }
  storeResult(c, *dstkey, std::move(result), op);
}

}  // namespace

// The store commands have the destination at 1 and the key count at 2; ZDIFF has no destination,
// so its count is at 1.
void execZUnionStore(Client* c) { zunionInterDiffGenericCommand(c, &c->argv[1], 2, SET_OP_UNION); }
void execZInterStore(Client* c) { zunionInterDiffGenericCommand(c, &c->argv[1], 2, SET_OP_INTER); }
void execZdiffStore(Client* c) { zunionInterDiffGenericCommand(c, &c->argv[1], 2, SET_OP_DIFF); }
void execZdiff(Client* c) { zunionInterDiffGenericCommand(c, nullptr, 1, SET_OP_DIFF); }

}  // namespace velk::engine
