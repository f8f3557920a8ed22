// Sorted-set ranges: reading score and member bounds, the ZRANGE family
// (which replies or stores through a result handler), the older
// ZRANGEBYSCORE/ZRANGEBYLEX workers and the ZREMRANGEBY* commands.
#include <cmath>
#include <string>
#include <utility>

#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"
#include "engine/types/zset.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_ZSET;
using define::OBJ_ZSET;
using skiplist::SkipListNode;
using skiplist::ZLexRangeSpec;
using skiplist::ZrangeSpec;
using typecmd::EqualFold;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

// AUTO means the command has not fixed the kind, and parseRangeOptions lets BYSCORE or BYLEX
// choose only then. The values 1 to 3 also index the event names in zremrangeGenericCommand, so
// the two must stay in step.
inline constexpr int ZRANGE_AUTO = 0;
inline constexpr int ZRANGE_RANK = 1;
inline constexpr int ZRANGE_SCORE = 2;
inline constexpr int ZRANGE_LEX = 3;
// AUTO works the same way for the direction: it is what allows a REV word, and it turns into
// FORWARD if none came.
inline constexpr int ZRANGE_DIRECTION_AUTO = 0;
inline constexpr int ZRANGE_DIRECTION_FORWARD = 1;
inline constexpr int ZRANGE_DIRECTION_REVERSE = 2;

namespace {

constexpr std::string_view kNotFloat = "min or max is not a float";
constexpr std::string_view kNotLex = "min or max not valid string range item";

// A leading "(" makes the bound exclusive: "(5" gives 5 with `ex` set, "5" gives 5 without. NaN is
// refused because no score can be compared with it.
bool parseScoreBound(std::string_view s, double* v, bool* ex) {
  *ex = !s.empty() && s[0] == '(';
  if (*ex) s.remove_prefix(1);
  return ParseDouble(s, v) && !std::isnan(*v);
}

// Accepts "[abc" (inclusive), "(abc" (exclusive), and a bare "+" or "-" for the open ends. Each
// failing path returns before any output is written.
int zslParseLexRangeItem(std::string_view s, std::string* dest, bool* ex, int* inf) {
  if (s.empty()) return -1;
  switch (s[0]) {
    case '(':
    case '[':
      *ex = s[0] == '(';
      *inf = 0;
      // A lone "[" or "(" is valid and makes the empty string the bound.
      dest->assign(s.substr(1));
      return 0;
    case '+':
    case '-':
      // The signs stand alone; "+a" is an error, not a bound starting with a plus.
      if (s.size() != 1) return -1;
      *ex = true;
      *inf = s[0] == '+' ? 1 : -1;
      dest->assign(s[0] == '+' ? skiplist::MaxString : skiplist::MinString);
      return 0;
    default:
      return -1;
  }
}

// ---- result handlers: reply to the client, or build a sorted set ----

struct zrange_result_handler {
  // The walks drive a handler in a fixed order: begin once, emit for each member, finalize once,
  // even for an empty result. Whether this replies or builds a set depends only on the three
  // function pointers.
  Client* client = nullptr;
  // A view of the client's argument, so the handler must not outlive the command.
  std::string_view dstkey;
  EntryPtr dstobj;  // the value ZRANGESTORE builds, until stored
  // Set only while an array length is still owed to the client; finalize uses it to tell whether
  // to fill one in.
  DeferredLen userdata;
  bool withscores = false;
  bool should_emit_array_length = false;
  // A positive length is a promise of exactly that many members; 0 or -1 leaves the number to
  // finalize, whose count is in members, not reply elements.
  void (*beginResultEmission)(zrange_result_handler* h, int64_t length) = nullptr;
  void (*finalizeResultEmission)(zrange_result_handler* h, int64_t count) = nullptr;
  void (*emitResultFromCBuffer)(zrange_result_handler* h, std::string_view ele, double score) = nullptr;
};

// Turns members into reply elements: 3 members with scores are 6 elements in RESP2, but 3 pairs in
// RESP3.
int64_t clientLen(const zrange_result_handler* h, int64_t n) {
  return h->withscores && h->client->resp == 2 ? n * 2 : n;
}

void zrangeResultBeginClient(zrange_result_handler* h, int64_t length) {
  // A rank range knows its size up front and writes the header at once; score and member ranges
  // learn it only by walking, so a slot is reserved instead.
  if (length > 0) {
    AddReplyArrayLen(h->client, clientLen(h, length));
    h->userdata = DeferredLen{};
  } else {
    h->userdata = AddReplyDeferredLen(h->client);
  }
}

void zrangeResultEmitCBufferToClient(zrange_result_handler* h, std::string_view ele, double score) {
  if (h->should_emit_array_length) AddReplyArrayLen(h->client, 2);
  AddReplyBulkCBuffer(h->client, ele);
  if (h->withscores) AddReplyDouble(h->client, score);
}

void zrangeResultFinalizeClient(zrange_result_handler* h, int64_t count) {
  // Skipped when begin already wrote the length, since that header is final.
  if (h->userdata) SetDeferredArrayLen(h->client, h->userdata, clientLen(h, count));
}

// The length is ignored, as nothing is announced to the client until the set is stored.
void zrangeResultBeginStore(zrange_result_handler* h, int64_t) { h->dstobj.reset(createZsetObject()); }

void zrangeResultEmitCBufferForStore(zrange_result_handler* h, std::string_view ele, double score) {
  // Reset for every member, because zsetAdd returns its outcome in the same word.
  int flags = ZADD_NONE;
  zsetAdd(h->dstobj.get(), ele, &flags, nullptr, score);
}

void zrangeResultFinalizeStore(zrange_result_handler* h, int64_t count) {
  // Ownership of the built set moves to StoreResult and the handler is left empty. The count goes
  // along, so an empty result takes this path too.
  StoreResult(h->client, h->dstkey, std::move(h->dstobj), count, {NOTIFY_ZSET, "zrangestore"});
}

void clientHandler(zrange_result_handler* h, Client* c) {
  h->client = c;
  h->beginResultEmission = zrangeResultBeginClient;
  h->finalizeResultEmission = zrangeResultFinalizeClient;
  h->emitResultFromCBuffer = zrangeResultEmitCBufferToClient;
}

void storeHandler(zrange_result_handler* h, Client* c, std::string_view dstkey) {
  h->client = c;
  h->dstkey = dstkey;
  h->beginResultEmission = zrangeResultBeginStore;
  h->finalizeResultEmission = zrangeResultFinalizeStore;
  h->emitResultFromCBuffer = zrangeResultEmitCBufferForStore;
}

// ---- walks ----

// Normalises a rank range over n members; false when it is empty.
bool normaliseRankRange(int64_t* start, int64_t* end, int64_t n) {
  // Negative ranks count from the end: with 5 members, -3 to -1 becomes 2 to 4. A start still
  // below 0 is pulled up to 0, while an end still below 0 is left so that the next test finds the
  // range empty.
  if (*start < 0) *start += n;
  if (*end < 0) *end += n;
  if (*start < 0) *start = 0;
  // Also covers n = 0, since the start is at least 0 by now.
  if (*start > *end || *start >= n) return false;
  // Clamped last, so 0 to 99 over 5 members gives 0 to 4 and the caller can trust end - start + 1
  // as the exact size.
  if (*end >= n) *end = n - 1;
  return true;
}

const SkipListNode* step(const SkipListNode* n, bool reverse) { return reverse ? n->Backward : ZsetNext(n); }

// Skips `offset` nodes; a negative offset skips everything.
const SkipListNode* skipOffset(const SkipListNode* ln, int64_t offset, bool reverse) {
  // Null is what the walks take as the end, so a negative offset yields an empty result and not an
  // error.
  if (offset < 0) return nullptr;
  while (ln && offset-- > 0) ln = step(ln, reverse);
  return ln;
}

void genericZrangebyrankCommand(zrange_result_handler* h, const DataEntry* zobj, int64_t start, int64_t end,
                                bool reverse) {
  const zset* z = ZsetOf(zobj);
  const int64_t n = static_cast<int64_t>(z->zsl.Len());
  // An empty range still goes through begin and finalize, so the client gets its empty array and
  // ZRANGESTORE its empty result.
  if (!normaliseRankRange(&start, &end, n)) {
    h->beginResultEmission(h, 0);
    h->finalizeResultEmission(h, 0);
    return;
  }
  int64_t rangelen = end - start + 1;
  h->beginResultEmission(h, rangelen);
  const SkipListNode* ln;
  // GetElementByRank counts from 1 at the lowest member, while `start` counts from 0 at the end
  // the walk begins from. With 5 members and start 1, reverse asks for rank 4, the second highest,
  // and forward asks for rank 2.
  if (reverse) ln = start > 0 ? z->zsl.GetElementByRank(static_cast<uint64_t>(n - start)) : z->zsl.Tail;
  else ln = start > 0 ? z->zsl.GetElementByRank(static_cast<uint64_t>(start + 1)) : ZsetFirst(z);
  for (int64_t i = 0; i < rangelen && ln; i++, ln = step(ln, reverse)) h->emitResultFromCBuffer(h, ln->Ele, ln->Score);
  h->finalizeResultEmission(h, rangelen);
}

// Lowers a limit; a negative one means no limit.
bool limitLeft(int64_t* limit) {
  // A negative limit is never lowered, so it never runs out; a limit of 2 lets two members through
  // and then fails at 0.
  if (*limit < 0) return true;
  if (*limit == 0) return false;
  (*limit)--;
  return true;
}

void genericZrangebyscoreCommand(zrange_result_handler* h, const ZrangeSpec& range, const DataEntry* zobj,
                                 int64_t offset, int64_t limit, bool reverse) {
  const zset* z = ZsetOf(zobj);
  h->beginResultEmission(h, -1);
  // Saves stepping through the whole range when the offset alone passes the size of the set, for
  // instance 5 of 5.
  if (offset > 0 && static_cast<uint64_t>(offset) >= z->zsl.Len()) {
    h->finalizeResultEmission(h, 0);
    return;
  }
  const SkipListNode* ln = reverse ? z->zsl.LastInRange(range) : z->zsl.FirstInRange(range);
  ln = skipOffset(ln, offset, reverse);
  int64_t count = 0;
  while (ln && limitLeft(&limit)) {
    // The walk starts inside the range, so only the bound it is heading for needs a test: the
    // minimum in reverse, the maximum going forward.
    if (reverse ? !skiplist::ZslValueGteMin(ln->Score, range) : !skiplist::ZslValueLteMax(ln->Score, range)) break;
    h->emitResultFromCBuffer(h, ln->Ele, ln->Score);
    count++;
    ln = step(ln, reverse);
  }
  h->finalizeResultEmission(h, count);
}

// The same walk as by score, but it compares the member's bytes and leaves the score out of the
// test.
void genericZrangebylexCommand(zrange_result_handler* h, const ZLexRangeSpec& range, const DataEntry* zobj,
                               int64_t offset, int64_t limit, bool reverse) {
  const zset* z = ZsetOf(zobj);
  h->beginResultEmission(h, -1);
  const SkipListNode* ln = reverse ? z->zsl.LastInLexRange(range) : z->zsl.FirstInLexRange(range);
  // May run off the end when the offset is larger than the range; the loop then does nothing and 0
  // is finalized.
  ln = skipOffset(ln, offset, reverse);
  int64_t count = 0;
  while (ln && limitLeft(&limit)) {
    if (reverse ? !skiplist::ZslLexValueGteMin(ln->Ele, range) : !skiplist::ZslLexValueLteMax(ln->Ele, range)) break;
    h->emitResultFromCBuffer(h, ln->Ele, ln->Score);
    count++;
    ln = step(ln, reverse);
  }
  h->finalizeResultEmission(h, count);
}

// ---- ZRANGE, ZREVRANGE, ZRANGESTORE ----

struct RangeArgs {
  int rangetype;
  int direction;
  bool withscores = false;
  // A limit of -1 stands for "no limit" and also for "LIMIT not given", which is how
  // zrangeGenericCommand checks it against rank ranges.
  int64_t offset = 0, limit = -1;
};

// Option words from `from` on; false after replying the error.
bool parseRangeOptions(Client* c, size_t from, bool store, RangeArgs* a) {
  Argv argv = c->Args();
  for (size_t j = from; j < argv.size(); j++) {
    std::string_view w = argv[j];
    size_t left = argv.size() - j - 1;
    // ZRANGESTORE has no reply to put scores in, so there the word falls through to the syntax
    // error. So does a LIMIT with fewer than two words after it.
    if (!store && EqualFold(w, "withscores")) {
      a->withscores = true;
    } else if (EqualFold(w, "limit") && left >= 2) {
      if (getLongLongFromObjectOrReply(c, argv[j + 1], &a->offset) != define::C_OK ||
          getLongLongFromObjectOrReply(c, argv[j + 2], &a->limit) != define::C_OK)
        return false;
      // Passes the two numbers; the loop's own increment passes the word LIMIT.
      j += 2;
    } else if (a->direction == ZRANGE_DIRECTION_AUTO && EqualFold(w, "rev")) {
      // Accepted only while the direction is open, so a second REV, or any REV given to ZREVRANGE,
      // is a syntax error. The range kinds below follow the same rule, which keeps BYLEX and
      // BYSCORE from being combined.
      a->direction = ZRANGE_DIRECTION_REVERSE;
    } else if (a->rangetype == ZRANGE_AUTO && EqualFold(w, "bylex")) {
      a->rangetype = ZRANGE_LEX;
    } else if (a->rangetype == ZRANGE_AUTO && EqualFold(w, "byscore")) {
      a->rangetype = ZRANGE_SCORE;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

// `k` is the index of the source key: 1 for ZRANGE, 2 for ZRANGESTORE, where the destination comes
// first. The bounds sit at k + 1 and k + 2 and the options start at k + 3. All arguments are
// checked before the key is looked up.
void zrangeGenericCommand(zrange_result_handler* h, size_t k, bool store, int rangetype, int direction) {
  Client* c = h->client;
  Argv argv = c->Args();
  RangeArgs a{rangetype, direction};
  if (!parseRangeOptions(c, k + 3, store, &a)) return;
  // AUTO is resolved only after parsing, since it is what tells the parser that a word may still
  // choose.
  if (a.direction == ZRANGE_DIRECTION_AUTO) a.direction = ZRANGE_DIRECTION_FORWARD;
  if (a.rangetype == ZRANGE_AUTO) a.rangetype = ZRANGE_RANK;
  if (a.limit != -1 && a.rangetype == ZRANGE_RANK) {
    AddReplyError(c, "syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
    return;
  }
  if (a.withscores && a.rangetype == ZRANGE_LEX) {
    AddReplyError(c, "syntax error, WITHSCORES not supported in combination with BYLEX");
    return;
  }
  const bool reverse = a.direction == ZRANGE_DIRECTION_REVERSE;
  std::string_view minArg = argv[k + 1], maxArg = argv[k + 2];
  // Reverse score and member ranges are written highest first: 10 1 BYSCORE REV becomes min 1, max
  // 10. Ranks are not swapped, because in reverse they count from the top and keep their order.
  if (reverse && a.rangetype != ZRANGE_RANK) std::swap(minArg, maxArg);

  int64_t start = 0, end = 0;
  ZrangeSpec range;
  ZLexRangeSpec lexrange;
  if (a.rangetype == ZRANGE_RANK) {
    if (getLongLongFromObjectOrReply(c, minArg, &start) != define::C_OK ||
        getLongLongFromObjectOrReply(c, maxArg, &end) != define::C_OK)
      return;
  } else if (a.rangetype == ZRANGE_SCORE) {
    if (zslParseRange(minArg, maxArg, &range) != 0) {
      AddReplyError(c, kNotFloat);
      return;
    }
  } else if (zslParseLexRange(minArg, maxArg, &lexrange) != 0) {
    AddReplyError(c, kNotLex);
    return;
  }
  if (a.withscores || store) {
    // Affects only the client handler, where RESP3 then nests each pair; the storing callbacks get
    // the score in any case and read neither field.
    h->withscores = true;
    h->should_emit_array_length = c->resp > 2;
  }

  const DataEntry* zobj =
      store ? c->db->lookupKeyWrite(argv[k]) : c->db->lookupKeyReadWithFlags(argv[k], LOOKUP_NONE);
  if (!zobj) {
    // A missing source is a valid empty result for ZRANGESTORE, so the handler still runs and the
    // destination is dealt with in StoreResult.
    if (store) {
      h->beginResultEmission(h, -1);
      h->finalizeResultEmission(h, 0);
    } else {
      AddReply(c, util::Shared.EmptyArray);
    }
    return;
  }
  // Comes before any begin call, so the error is never mixed into a reply already started.
  if (WrongType(c, zobj, OBJ_ZSET)) return;
  if (a.rangetype == ZRANGE_RANK) genericZrangebyrankCommand(h, zobj, start, end, reverse);
  else if (a.rangetype == ZRANGE_SCORE) genericZrangebyscoreCommand(h, range, zobj, a.offset, a.limit, reverse);
  else genericZrangebylexCommand(h, lexrange, zobj, a.offset, a.limit, reverse);
}

// ---- ZRANGEBYSCORE, ZRANGEBYLEX and their reverse forms ----

// LIMIT (and WITHSCORES when allowed) from argument 4 on.
bool parseOldRangeOptions(Client* c, bool allowScores, bool* withscores, int64_t* offset, int64_t* limit) {
  Argv argv = c->Args();
  for (size_t j = 4; j < argv.size(); j++) {
    size_t left = argv.size() - j - 1;
    // The BYLEX forms pass `allowScores` as false, which turns WITHSCORES into a syntax error for
    // them.
    if (allowScores && EqualFold(argv[j], "withscores")) {
      *withscores = true;
    } else if (EqualFold(argv[j], "limit") && left >= 2) {
      if (!ParseLongLong(argv[j + 1], offset) || !ParseLongLong(argv[j + 2], limit)) {
        AddReplyError(c, "ERR value is not an integer or out of range");
        return false;
      }
      j += 2;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

// Overloaded on the type of the bounds, so that oldRangeReply can serve both kinds from one body.
const SkipListNode* rangeStart(const zset* z, const ZrangeSpec& r, bool reverse) {
  return reverse ? z->zsl.LastInRange(r) : z->zsl.FirstInRange(r);
}

const SkipListNode* rangeStart(const zset* z, const ZLexRangeSpec& r, bool reverse) {
  return reverse ? z->zsl.LastInLexRange(r) : z->zsl.FirstInLexRange(r);
}

// Flat replies for `range` of the sorted set at argv[1]: member, then its
// score when asked, in both protocols.
template <class Range, class InRange>
void oldRangeReply(Client* c, const Range& range, bool reverse, bool allowScores, InRange inRange) {
  bool withscores = false;
  int64_t offset = 0, limit = -1;
  if (!parseOldRangeOptions(c, allowScores, &withscores, &offset, &limit)) return;
  const DataEntry* o = c->db->lookupKeyReadWithFlags(c->argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.EmptyArray)) return;
  const SkipListNode* first = rangeStart(ZsetOf(o), range, reverse);
  // An empty range is answered with the fixed reply. A range emptied only by its offset goes on
  // instead and gets a deferred length of 0.
  if (!first) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  const SkipListNode* ln = skipOffset(first, offset, reverse);
  DeferredLen len = AddReplyDeferredLen(c);
  int64_t count = 0;
  // `inRange` tests just the far bound, as the first node is already within the range; the null
  // test has to come first.
  while (ln && limitLeft(&limit) && inRange(ln)) {
    AddReplyBulkCBuffer(c, ln->Ele);
    if (withscores) AddReplyDouble(c, ln->Score);
    count++;
    ln = step(ln, reverse);
  }
  // Doubled whatever the protocol, unlike clientLen, because the pairs here are never nested.
  SetDeferredArrayLen(c, len, withscores ? count * 2 : count);
}

void zrangebyscoreOld(Client* c, bool reverse) {
  Argv argv = c->Args();
  ZrangeSpec range;
  // The reverse commands take the maximum first, so arguments 2 and 3 trade places before parsing.
  if (zslParseRange(reverse ? argv[3] : argv[2], reverse ? argv[2] : argv[3], &range) != 0) {
    AddReplyError(c, kNotFloat);
    return;
  }
  oldRangeReply(c, range, reverse, true, [&](const SkipListNode* n) {
    return reverse ? skiplist::ZslValueGteMin(n->Score, range) : skiplist::ZslValueLteMax(n->Score, range);
  });
}

void zrangebylexOld(Client* c, bool reverse) {
  Argv argv = c->Args();
  ZLexRangeSpec range;
  if (zslParseLexRange(reverse ? argv[3] : argv[2], reverse ? argv[2] : argv[3], &range) != 0) {
    AddReplyError(c, kNotLex);
    return;
  }
  // Going down the walk can only leave the range at its minimum, going up only at its maximum.
  oldRangeReply(c, range, reverse, false, [&](const SkipListNode* n) {
    return reverse ? skiplist::ZslLexValueGteMin(n->Ele, range) : skiplist::ZslLexValueLteMax(n->Ele, range);
  });
}

// ---- ZREMRANGEBY* ----

void zremrangeGenericCommand(Client* c, int rangetype) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  int64_t start = 0, end = 0;
  ZrangeSpec range;
  ZLexRangeSpec lexrange;
  // Bounds are parsed before the lookup, so a malformed one is an error even when the key is
  // missing.
  if (rangetype == ZRANGE_RANK) {
    if (!ParseLongLong(argv[2], &start) || !ParseLongLong(argv[3], &end)) {
      AddReplyError(c, "ERR value is not an integer or out of range");
      return;
    }
  } else if (rangetype == ZRANGE_SCORE) {
    if (zslParseRange(argv[2], argv[3], &range) != 0) {
      AddReplyError(c, kNotFloat);
      return;
    }
  } else if (zslParseLexRange(argv[2], argv[3], &lexrange) != 0) {
    AddReplyError(c, kNotLex);
    return;
  }
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_ZSET, util::Shared.Zero)) return;
  zset* z = ZsetOf(o);
  if (rangetype == ZRANGE_RANK && !normaliseRankRange(&start, &end, static_cast<int64_t>(z->zsl.Len()))) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  // Called for each member the skiplist drops, so the member table loses the same ones and the two
  // keep matching.
  auto dropMember = [z](std::string_view m) { z->dict.Delete(m); };
  uint64_t deleted;
  // The skiplist takes ranks from 1 with both ends included, so normalised ranks 0 to 2 are passed
  // as 1 to 3 and remove three members.
  if (rangetype == ZRANGE_RANK)
    deleted = z->zsl.DeleteRangeByRank(static_cast<uint64_t>(start + 1), static_cast<uint64_t>(end + 1), dropMember);
  else if (rangetype == ZRANGE_SCORE)
    deleted = z->zsl.DeleteRangeByScore(range, dropMember);
  else
    deleted = z->zsl.DeleteRangeByLex(lexrange, dropMember);
  if (deleted > 0) MarkKeyChanged(c, key);
  // One shrink test after the whole range, not one per member. It has to run before the deletion
  // below, after which `z` is gone.
  zsetShrinkIfSparse(z);
  bool keyremoved = false;
  if (z->zsl.Len() == 0) {
    c->db->dbDelete(key);
    // Remembered so that "del" is signalled after the event of the range removal itself.
    keyremoved = true;
  }
  if (deleted > 0) {
    // Indexed by `rangetype`; the first slot belongs to ZRANGE_AUTO, which none of the three
    // callers passes.
    static constexpr std::string_view events[] = {"", "zremrangebyrank", "zremrangebyscore", "zremrangebylex"};
    KeyChanged(c, NOTIFY_ZSET, events[rangetype], key, static_cast<int64_t>(deleted));
    if (keyremoved) KeyEvent(c, NOTIFY_GENERIC, "del", key);
  }
  AddReplyLongLong(c, static_cast<int64_t>(deleted));
}

}  // namespace

int zslParseRange(std::string_view min, std::string_view max, ZrangeSpec* spec) {
  // Parsed into a local first, so `spec` is left as it was when either bound is bad.
  ZrangeSpec r;
  if (!parseScoreBound(min, &r.Min, &r.MinEx) || !parseScoreBound(max, &r.Max, &r.MaxEx)) return -1;
  *spec = r;
  return 0;
}

int zslParseLexRange(std::string_view min, std::string_view max, ZLexRangeSpec* spec) {
  // Writes straight into `spec`: if the maximum is bad, the minimum has already been replaced, so
  // the range must not be used after a -1.
  if (zslParseLexRangeItem(min, &spec->Min, &spec->MinEx, &spec->MinInf) != 0) return -1;
  if (zslParseLexRangeItem(max, &spec->Max, &spec->MaxEx, &spec->MaxInf) != 0) return -1;
  return 0;
}

void execZRange(Client* c) {
  zrange_result_handler h;
  clientHandler(&h, c);
  zrangeGenericCommand(&h, 1, false, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void execZRevRange(Client* c) {
  zrange_result_handler h;
  clientHandler(&h, c);
  // Fixing both kind and direction makes BYSCORE, BYLEX and REV syntax errors here, while
  // WITHSCORES is still read.
  zrangeGenericCommand(&h, 1, false, ZRANGE_RANK, ZRANGE_DIRECTION_REVERSE);
}

void execZrangeStore(Client* c) {
  zrange_result_handler h;
  // Argument 1 is the destination and argument 2 the source, hence the 2 passed below.
  storeHandler(&h, c, c->argv[1]);
  zrangeGenericCommand(&h, 2, true, ZRANGE_AUTO, ZRANGE_DIRECTION_AUTO);
}

void execZRangeByScore(Client* c) { zrangebyscoreOld(c, false); }
void execZRevRangeByScore(Client* c) { zrangebyscoreOld(c, true); }
void execZRangeByLex(Client* c) { zrangebylexOld(c, false); }
void execZRevRangeByLex(Client* c) { zrangebylexOld(c, true); }
void execZRemRangeByRank(Client* c) { zremrangeGenericCommand(c, ZRANGE_RANK); }
void execZRemRangeByScore(Client* c) { zremrangeGenericCommand(c, ZRANGE_SCORE); }
void execZRemRangeByLex(Client* c) { zremrangeGenericCommand(c, ZRANGE_LEX); }

}  // namespace velk::engine
