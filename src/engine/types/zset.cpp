// The member-level sorted-set commands: ZADD, ZINCRBY, ZREM, ZCARD, ZCOUNT,
// ZLEXCOUNT, ZSCORE, ZMSCORE, ZRANK, ZREVRANK, ZPOPMIN, ZPOPMAX,
// ZRANDMEMBER and ZSCAN.
#include "engine/types/zset.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/command/memlimit.h"
#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"
#include "util/strconv.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_ZSET;
using define::OBJ_ZSET;
using skiplist::SkipListNode;
using typecmd::EqualFold;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

namespace {

// Bounds how far below zero ZRANDMEMBER's count may go. execZrandMember tests it first, so
// negating the count cannot overflow, and neither can doubling it for a flat reply with scores. A
// positive count needs no such bound, as the set's size caps it.
constexpr int64_t kMaxNegativeCount = 2147483647;

const DataEntry* readLookup(Client* c, std::string_view key) { return c->db->lookupKeyReadWithFlags(key, LOOKUP_NONE); }

}  // namespace

uint64_t zsetRequestMemberHash(const Client* c, std::string_view ele) {
  // The match is on the address and length of the view, not on its bytes, so callers pass the
  // argument itself; a copy of the same text just gets its hash computed. The dict type is
  // compared too, because a hash kept for another kind of table need not agree with this one.
  if (ele.data() == c->hashedMember && ele.size() == c->hashedMemberLen && c->hashedMemberBy == &dict::ZsetDictType)
    return c->hashedMemberHash;
  return zsetMemberHash(ele);
}

namespace {

// Reads ZADD's option words from argument 2 on; returns the index of the
// first score.
size_t parseZaddFlags(Argv argv, int* flags) {
  // Stops at the first word that is no option, so a member called "nx" that follows a score is
  // never taken for one. For ZADD k NX CH 1 a the result is 4, the index of "1".
  size_t i = 2;
  for (; i < argv.size(); i++) {
    std::string_view w = argv[i];
    if (EqualFold(w, "nx")) *flags |= ZADD_NX;
    else if (EqualFold(w, "xx")) *flags |= ZADD_XX;
    else if (EqualFold(w, "ch")) *flags |= ZADD_CH;
    else if (EqualFold(w, "incr")) *flags |= ZADD_INCR;
    else break;
  }
  // When nothing but options follow the key this equals argv.size(), and the caller then sees zero
  // words left and replies the syntax error.
  return i;
}

// Every score of the pairs into `scores`, or false after the float error.
bool readScores(Client* c, Argv argv, size_t first, double* scores) {
  // All scores are read before the set is looked up, so a bad number in the last pair leaves the
  // earlier pairs unapplied. The step of 2 passes over the members.
  for (size_t j = first; j < argv.size(); j += 2) {
    // NaN has no place in an order by score, so it is refused here and later code may count on it
    // being absent.
    if (!ParseDouble(argv[j], scores) || std::isnan(*scores)) {
      AddReplyError(c, "value is not a valid float");
      return false;
    }
    scores++;
  }
  return true;
}

// Tally of one ZADD run. `processed` counts the pairs that NX or XX did not hold back; `score` is
// that of the last pair handled and is replied only under INCR, which allows a single pair.
struct ZaddOutcome {
  int64_t added = 0, updated = 0, processed = 0;
  double score = 0;
};

void replyZadd(Client* c, int flags, const ZaddOutcome& r) {
  // INCR answers with the new score, or null when no pair was processed, which includes XX on a
  // missing key, where the outcome is still all zeros.
  if (flags & ZADD_INCR) {
    if (r.processed) AddReplyDouble(c, r.score);
    else AddReplyNull(c);
  } else {
    // With one member added and one rescored the reply is 1, or 2 under CH.
    AddReplyLongLong(c, (flags & ZADD_CH) ? r.added + r.updated : r.added);
  }
}

void rankGenericCommand(Client* c, bool reverse) {
  Argv argv = c->Args();
  const DataEntry* o = readLookup(c, argv[1]);
  // Needs its own test because WrongType lets a null entry pass, and zsetRank needs a value to
  // search.
  if (!o) {
    AddReplyNull(c);
    return;
  }
  if (WrongType(c, o, OBJ_ZSET)) return;
  int64_t r = zsetRank(o, argv[2], zsetRequestMemberHash(c, argv[2]), reverse);
  if (r < 0) AddReplyNull(c);
  else AddReplyLongLong(c, r);
}

void zpopCommand(Client* c, int where) {
  Argv argv = c->Args();
  if (argv.size() > 3) {
    AddReplyError(c, "syntax error");
    return;
  }
  // The pointer tells "no count" from "count 1", which differ in RESP3: a given count nests each
  // member with its score, while a null one yields a single flat pair.
  genericZpopCommand(c, argv[1], where, false, argv.size() == 3 ? &argv[2] : nullptr);
}

// ---- ZRANDMEMBER ----

void replyMember(Client* c, std::string_view ele, double score, bool withscores) {
  // RESP3 wraps each member and score in an array of two; RESP2 sends them flat, so there the
  // caller must have announced twice as many elements.
  if (withscores && c->resp > 2) AddReplyArrayLen(c, 2);
  AddReplyBulkCBuffer(c, ele);
  if (withscores) AddReplyDouble(c, score);
}

// Each draw is independent, so a member can come up more than once and n may exceed the size of
// the set.
void randomWithRepeats(Client* c, const DataEntry* o, uint64_t n, bool withscores) {
  // For 3 members with scores the header says 6 in RESP2 and 3 in RESP3, where each element is
  // itself a pair.
  AddReplyArrayLen(c, static_cast<int64_t>(withscores && c->resp == 2 ? n * 2 : n));
  // n can be as large as 2147483647 even for a tiny set, so every turn checks whether the reply is
  // still being built.
  for (uint64_t i = 0; i < n && !ReplyBuildingStopped(c); i++) {
    std::string_view ele;
    double score;
    zsetTypeRandomElement(o, &ele, &score);
    replyMember(c, ele, score, withscores);
  }
}

// Picks one of three ways by the ratio of n to the size: reply the whole set in order, copy it and
// drop the surplus, or draw at random and remember what was already sent. The header is written
// first and is right for all three, since each yields min(n, size) members.
void randomDistinct(Client* c, const DataEntry* o, uint64_t n, bool withscores) {
  const zset* z = ZsetOf(o);
  const uint64_t size = z->zsl.Len();
  uint64_t out = n < size ? n : size;
  AddReplyArrayLen(c, static_cast<int64_t>(withscores && c->resp == 2 ? out * 2 : out));
  if (n >= size) {
    for (const SkipListNode* x = ZsetFirst(z); x && !ReplyBuildingStopped(c); x = ZsetNext(x))
      replyMember(c, x->Ele, x->Score, withscores);
    return;
  }
  dict::Dict d(&dict::ZsetDictType);
  // Drawing gets slow when most of the set is wanted, as repeats pile up. With 10 members, n = 4
  // gives 10 < 12 and copies; n = 3 gives 10 < 9, which fails, and draws. On the drawing path
  // fewer than a third of the members are taken at any draw, so repeats stay the minority.
  if (size < n * ZRANDMEMBER_SUB_STRATEGY_MUL) {
    // Copy everything, then drop random members until n remain.
    d.Expand(size);
    // AddRaw gives null for a key already there, but the members of a set are distinct and `d`
    // starts empty, so its result can be used directly.
    for (const SkipListNode* x = ZsetFirst(z); x; x = ZsetNext(x)) d.AddRaw(x->Ele)->Value.d = x->Score;
    while (d.Size() > n) d.Delete(d.GetRandomKey()->Key());
    dict::DictIterator it = d.GetIterator();
    while (dict::DictEntry* de = it.Next()) {
      if (ReplyBuildingStopped(c)) break;
      replyMember(c, de->Key(), de->GetDouble(), withscores);
    }
    // The loop above leaves by `break` rather than `return` so that the iterator is released on an
    // early stop too.
    it.ReleaseIterator();
    return;
  }
  // `d` holds the members already replied. The loop ends because n is below the set's size here,
  // so an unseen member is always left to draw.
  while (d.Size() < n && !ReplyBuildingStopped(c)) {
    std::string_view ele;
    double score;
    zsetTypeRandomElement(o, &ele, &score);
    dict::DictEntry* de = d.AddRaw(ele);
    // A repeat adds nothing to `d` and sends nothing, so it does not count towards n.
    if (!de) continue;
    de->Value.d = score;
    replyMember(c, ele, score, withscores);
  }
}

void zrandmemberWithCountCommand(Client* c, int64_t count, bool withscores) {
  const DataEntry* o = readLookup(c, c->argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.EmptyArray)) return;
  uint64_t n = count < 0 ? static_cast<uint64_t>(-count) : static_cast<uint64_t>(count);
  // Tested after the lookup, so a count of 0 on a key of another type still gets the WRONGTYPE
  // reply.
  if (n == 0) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  // A single draw cannot repeat itself, so a count of 1 takes the simpler path and skips the
  // temporary table.
  if (count < 0 || n == 1) randomWithRepeats(c, o, n, withscores);
  else randomDistinct(c, o, n, withscores);
}

}  // namespace

void zaddGenericCommand(Client* c, int flags) {
  Argv argv = c->Args();
  size_t first = parseZaddFlags(argv, &flags);
  size_t words = argv.size() - first;
  // What follows the options must be whole score and member pairs, at least one; zaddScores relies
  // on this when it halves the word count.
  if (words == 0 || words % 2 != 0) {
    AddReplyError(c, "syntax error");
    return;
  }
  if ((flags & ZADD_NX) && (flags & ZADD_XX)) {
    AddReplyError(c, "XX and NX options at the same time are not compatible");
    return;
  }
  // The INCR reply has room for one score only.
  if ((flags & ZADD_INCR) && words > 2) {
    AddReplyError(c, "INCR option supports a single increment-element pair");
    return;
  }
  // Up to 16 pairs use the buffer's inline array. It has to live until zaddScores returns, as only
  // a pointer is handed over.
  ScoreBuffer scores(words / 2);
  if (!readScores(c, argv, first, scores.data)) return;
  zaddScores(c, flags, first, scores.data);
}

void zaddScores(Client* c, int flags, size_t first, const double* scores) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  const size_t pairs = (argv.size() - first) / 2;
  ZaddOutcome r;
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (WrongType(c, o, OBJ_ZSET)) return;
  if (!o) {
    // XX only touches existing members, so a missing key is not created: the reply is 0, or null
    // under INCR.
    if (flags & ZADD_XX) {
      replyZadd(c, flags, r);
      return;
    }
    // The key is added before its members. With XX already turned away and at least one pair
    // given, the first pair finds no condition against it, so the new set does not stay empty.
    o = createZsetObject();
    c->db->dbAdd(key, o);
  }
  const int inFlags = flags & (ZADD_INCR | ZADD_NX | ZADD_XX);
  bool failed = false;
  for (size_t j = 0; j < pairs; j++) {
    // zsetAdd writes its outcome into this word, so each pair starts from a fresh copy; otherwise
    // an ADDED bit from one pair would be counted again for the next.
    int f = inFlags;
    double newscore = 0;
    std::string_view member = argv[first + 2 * j + 1];
    // The scores themselves are not NaN, so this fails only for an increment such as +inf applied
    // to -inf.
    if (!zsetAdd(o, member, zsetRequestMemberHash(c, member), &f, &newscore, scores[j])) {
      AddReplyError(c, "resulting score is not a number (NaN)");
      failed = true;
      break;
    }
    // Runs once, at the first real change, which is why it must come before the counters below are
    // raised.
    if ((f & (ZADD_ADDED | ZADD_UPDATED)) && r.added + r.updated == 0) MarkKeyChanged(c, key);
    if (f & ZADD_ADDED) r.added++;
    if (f & ZADD_UPDATED) r.updated++;
    if (!(f & ZADD_NOP)) r.processed++;
    r.score = newscore;
  }
  // After a failure the error is already the reply, and a second one would put the client out of
  // step.
  if (!failed) replyZadd(c, flags, r);
  if (r.added + r.updated > 0) KeyChanged(c, NOTIFY_ZSET, (flags & ZADD_INCR) ? "zincr" : "zadd", key, r.added + r.updated);
}

uint64_t genericZpopCommand(Client* c, std::string_view key, int where, bool emitkey,
                            const std::string_view* countarg) {
  int64_t count = 1;
  if (countarg) {
    if (!util::String2ll(*countarg, &count)) {
      AddReplyError(c, "ERR value is not an integer or out of range");
      return 0;
    }
    // Decided before the lookup, so a count of 0 or less gets the empty array whatever the key
    // holds.
    if (count <= 0) {
      AddReply(c, util::Shared.EmptyArray);
      return 0;
    }
  }
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.EmptyArray)) return 0;
  const bool nested = countarg && c->resp > 2;
  zset* z = ZsetOf(o);
  // Capping at the size keeps the walk below from stepping past the last node: a count of 5 on 3
  // members pops 3.
  const uint64_t popped = std::min<uint64_t>(uint64_t(count), z->zsl.Len());
  // The members are replied from where they stand, then removed, which
  // allocates nothing: the pop is whole or not at all.
  AddReplyWhole(c, [&] {
    // For 2 members the header is 2 when nested and 4 when flat, plus 1 when the key leads the
    // reply.
    AddReplyArrayLen(c, int64_t(nested ? popped : popped * 2) + (emitkey ? 1 : 0));
    if (emitkey) AddReplyBulkCBuffer(c, key);
    const SkipListNode* n = where == ZSET_MIN ? ZsetFirst(z) : z->zsl.Tail;
    for (uint64_t i = 0; i < popped; i++, n = where == ZSET_MIN ? ZsetNext(n) : n->Backward) {
      if (nested) AddReplyArrayLen(c, 2);
      AddReplyBulkCBuffer(c, n->Ele);
      AddReplyDouble(c, n->Score);
    }
  });
  for (uint64_t i = 0; i < popped; i++) {
    // Each removal brings the next member to the end, so taking the end node again removes the
    // very members replied above, in the same order.
    SkipListNode* n = where == ZSET_MIN ? ZsetFirst(z) : z->zsl.Tail;
    zsetDel(o, n->Ele);
  }
  KeyChanged(c, NOTIFY_ZSET, where == ZSET_MIN ? "zpopmin" : "zpopmax", key, int64_t(popped));
  // Done after the pop's own event, so "del" comes second. `popped` is a local copy and survives
  // the deletion of the value.
  if (z->zsl.Len() == 0) {
    c->db->dbDelete(key);
    KeyEvent(c, NOTIFY_GENERIC, "del", key);
  }
  return popped;
}

void execZAdd(Client* c) { zaddGenericCommand(c, ZADD_NONE); }
// ZINCRBY k 5 m has its increment and member where ZADD has a score and member, so presetting INCR
// is all it needs.
void execZIncrBy(Client* c) { zaddGenericCommand(c, ZADD_INCR); }

void execZRem(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyWrite(argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.Zero)) return;
  // RemoveMembers stops at the member that empties the set, because the entry must not be used
  // once its key is deleted.
  typecmd::RemoveMembers(c, o, argv, NOTIFY_ZSET, "zrem", zsetDel, zsetLength);
}

void execZCard(Client* c) { typecmd::ReplyLength(c, OBJ_ZSET, zsetLength); }

namespace {

// Replies with how many members of the sorted set at argv[1] lie in `range`.
template <typename Range>
void replyRangeCount(Client* c, const Range& range,
                     const SkipListNode* (skiplist::SkipList::*first_in)(const Range&) const,
                     const SkipListNode* (skiplist::SkipList::*last_in)(const Range&) const) {
  const DataEntry* o = readLookup(c, c->argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.Zero)) return;
  const skiplist::SkipList& zsl = ZsetOf(o)->zsl;
  // The member pointers let one body serve score and member bounds. A null first node means an
  // empty range; otherwise a last node exists as well.
  const SkipListNode* first = (zsl.*first_in)(range);
  if (!first) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  const SkipListNode* last = (zsl.*last_in)(range);
  uint64_t r1 = zsl.GetRank(first->Score, first->Ele);
  uint64_t r2 = zsl.GetRank(last->Score, last->Ele);
  // Two rank searches replace a walk over the range: ranks 3 and 7 give 5 members.
  AddReplyLongLong(c, static_cast<int64_t>(r2 - r1 + 1));
}

}  // namespace

void execZCount(Client* c) {
  skiplist::ZrangeSpec range;
  if (zslParseRange(c->argv[2], c->argv[3], &range) != 0) {
    AddReplyError(c, "min or max is not a float");
    return;
  }
  replyRangeCount(c, range, &skiplist::SkipList::FirstInRange, &skiplist::SkipList::LastInRange);
}

void execZLexCount(Client* c) {
  skiplist::ZLexRangeSpec range;
  if (zslParseLexRange(c->argv[2], c->argv[3], &range) != 0) {
    AddReplyError(c, "min or max not valid string range item");
    return;
  }
  replyRangeCount(c, range, &skiplist::SkipList::FirstInLexRange, &skiplist::SkipList::LastInLexRange);
}

void execZScore(Client* c) {
  const DataEntry* o = readLookup(c, c->argv[1]);
  if (WrongType(c, o, OBJ_ZSET)) return;
  double score;
  std::string_view member = c->argv[2];
  // The order matters: a missing key short-circuits before zsetScore, and `score` is read only
  // once that call has filled it.
  if (!o || zsetScore(o, member, zsetRequestMemberHash(c, member), &score) != 0) AddReplyNull(c);
  else AddReplyDouble(c, score);
}

void execZmScore(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = readLookup(c, argv[1]);
  if (WrongType(c, o, OBJ_ZSET)) return;
  // The reply has one element per member asked for, so a missing key gives a list of nulls rather
  // than a single null.
  AddReplyArrayLen(c, static_cast<int64_t>(argv.size() - 2));
  for (size_t j = 2; j < argv.size(); j++) {
    double score;
    if (argv[j].empty() || !o || zsetScore(o, argv[j], zsetRequestMemberHash(c, argv[j]), &score) != 0)
      AddReplyNull(c);
    else AddReplyDouble(c, score);
  }
}

void execZRank(Client* c) { rankGenericCommand(c, false); }
void execZRevRank(Client* c) { rankGenericCommand(c, true); }
void execZPopMin(Client* c) { zpopCommand(c, ZSET_MIN); }
void execZPopMax(Client* c) { zpopCommand(c, ZSET_MAX); }

void execZrandMember(Client* c) {
  Argv argv = c->Args();
  if (argv.size() == 2) {
    const DataEntry* o = readLookup(c, argv[1]);
    if (!o) {
      AddReplyNull(c);
      return;
    }
    if (WrongType(c, o, OBJ_ZSET)) return;
    std::string_view ele;
    // Needs a set with at least one member, which holds because the removing commands delete a key
    // they empty.
    zsetTypeRandomElement(o, &ele, nullptr);
    AddReplyBulkCBuffer(c, ele);
    return;
  }
  int64_t count;
  if (getLongLongFromObjectOrReply(c, argv[2], &count) != define::C_OK) return;
  bool withscores = false;
  if (argv.size() == 4 && EqualFold(argv[3], "withscores")) {
    withscores = true;
  } else if (argv.size() >= 4) {
    AddReplyError(c, "syntax error");
    return;
  }
  // Checked before the count is negated in zrandmemberWithCountCommand.
  if (count < -kMaxNegativeCount) {
    AddReplyError(c, "value is out of range");
    return;
  }
  zrandmemberWithCountCommand(c, count, withscores);
}

void execZScan(Client* c) {
  Argv argv = c->Args();
  uint64_t cursor;
  // A malformed cursor is an error even when the key does not exist.
  if (parseScanCursorOrReply(c, argv[2], &cursor) != define::C_OK) return;
  const DataEntry* o = readLookup(c, argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.EmptyScan)) return;
  scanGenericCommand(c, o, cursor);
}

}  // namespace velk::engine
