// Stream entry commands (XADD, XLEN, XDEL, XTRIM, XRANGE, XREVRANGE,
// XSETID), ID parsing, the range reply and the group-state propagation.
#include "engine/types/stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/command/call.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/generic.h"
#include "engine/types/stream_cmd.h"
#include "engine/types/typecmd.h"
#include "log/log.h"
#include "util/check.h"
#include "util/scope.h"

namespace velk::engine {

using define::NOTIFY_STREAM;
using define::OBJ_STREAM;
using stream::ID;
using stream::Stream;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

namespace {

// Longest ID text that is looked at; anything longer is refused before parsing. Two 19-digit
// numbers and a dash take 39 characters.
constexpr size_t kMaxIDText = 128;

// Accepts 0 to INT64_MAX, since the text goes through a signed parse. An empty part fails, which
// is how "5-" and "-5" are refused. `*out` is written on success only.
bool parseIDPart(std::string_view s, uint64_t* out) {
  int64_t v;
  if (s.empty() || !ParseLongLong(s, &v) || v < 0) return false;
  *out = uint64_t(v);
  return true;
}

// With a null `c` the failure is silent, for callers that only want the -1.
int invalidID(Client* c) {
  if (c) AddReplyError(c, streamcmd::kErrInvalidID);
  return -1;
}

}  // namespace

// Returns 0 with `*out` set, or -1 after the error reply. `missingSeq` completes an ID without a
// dash: "5" becomes 5-0 with 0, and the last ID of millisecond 5 with UINT64_MAX. `strict` refuses
// "-" and "+", for places that need one concrete ID.
int streamGenericParseIDOrReply(Client* c, std::string_view text, ID* out, uint64_t missingSeq, bool strict) {
  if (text.size() > kMaxIDText) return invalidID(c);
  if (text.size() == 1 && (text[0] == '-' || text[0] == '+')) {
    if (strict) return invalidID(c);
    *out = text[0] == '-' ? stream::MinID() : stream::MaxID();
    return 0;
  }
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parseIDPart(text, &out->ms)) return invalidID(c);
    out->seq = missingSeq;
    return 0;
  }
  std::string_view seq = text.substr(dash + 1);
  if (seq.find('-') != std::string_view::npos) return invalidID(c);
  // Parsed into a local so that "5-x", whose first half is good, leaves `*out` untouched.
  ID id;
  if (!parseIDPart(text.substr(0, dash), &id.ms) || !parseIDPart(seq, &id.seq)) return invalidID(c);
  *out = id;
  return 0;
}

int streamParseIntervalIDOrReply(Client* c, std::string_view text, ID* out, bool* exclusive, uint64_t missingSeq) {
  // A null `exclusive` means the caller takes no open bounds, and "(5" then fails as a number.
  // Otherwise "(5" yields 5 with the flag set: the bound itself is not shifted, so the caller has
  // to step past it. "(-" and "(+" are refused by the strict parse.
  if (exclusive) {
    *exclusive = false;
    if (text.size() >= 2 && text[0] == '(') {
      *exclusive = true;
      return streamGenericParseIDOrReply(c, text.substr(1), out, missingSeq, true);
    }
  }
  return streamGenericParseIDOrReply(c, text, out, missingSeq, false);
}

namespace streamcmd {

// The cast checks nothing, so the entry's type has to be checked before calling either overload.
const Stream* Of(const DataEntry* o) { return static_cast<const Stream*>(o->Value()); }
Stream* Of(DataEntry* o) { return static_cast<Stream*>(o->Value()); }

void ReplyID(Client* c, const ID& id) {
  char buf[stream::STREAM_ID_STR_LEN];
  AddReplyBulkCBuffer(c, std::string_view(buf, id.Format(buf)));
}

void ReplaceArg(Client* c, int i, std::string_view v) {
  // The client already runs on its owned copies: change one in place. The view is taken again
  // because assign may move the string's bytes.
  if (!c->argvOwnedViews.empty() && c->argv == c->argvOwnedViews.data()) {
    c->argvOwned[size_t(i)].assign(v);
    c->argvOwnedViews[size_t(i)] = c->argvOwned[size_t(i)];
    return;
  }
  if (!c->argvOwned.empty()) {
    // Views elsewhere may point into the owned strings: copy everything.
    Argv argv = c->Args();
    // The copy leaves out argv[0], which the rewrite gets as the command, so argument i sits at
    // index i - 1.
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    args[size_t(i) - 1] = std::string(v);
    RewriteClientCommandVector(c, *c->cmd, std::move(args));
    return;
  }
  // The other arguments stay where the parser put them.
  c->argvOwned.emplace_back(v);
  // argvOwned was empty, so the append moved no string that a view could point into. A second
  // append could, which is why the branch above copies instead.
  c->argv[i] = c->argvOwned.back();
}

// Turns an approximate trim into an exact one with the length actually reached, so that replaying
// the command keeps the same number of entries. Call it after the trim. For "XTRIM k MAXLEN ~
// 1000" that left 1050, countArg is 4: args[3] becomes "1050" and args[2], the "~", becomes "=".
// The slot before the count is a modifier because `approx` is set only when "~" was read.
void RewriteApproxMaxlen(Client* c, Stream* s, int countArg, int idArg, std::string_view idText) {
  Argv argv = c->Args();
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  args[size_t(countArg) - 1] = std::to_string(s->length);
  args[size_t(countArg) - 2] = "=";
  if (idArg >= 0) args[size_t(idArg) - 1] = std::string(idText);
  RewriteClientCommandVector(c, *c->cmd, std::move(args));
}

// On entry `*i` is at MAXLEN and at least one argument must follow; on success it is at the count,
// so the caller's loop increment steps past the option.
bool ParseMaxlen(Client* c, Argv argv, int* i, int64_t* maxlen, bool* approx, int* countArg) {
  const int argc = int(argv.size());
  *approx = false;
  // The modifier is recognised only if something follows it. In "MAXLEN ~" with nothing after, "~"
  // is read as the count and fails as an integer.
  const int more = argc - 1 - *i;
  if (more >= 2 && (argv[size_t(*i + 1)] == "~" || argv[size_t(*i + 1)] == "=")) {
    *approx = argv[size_t(*i + 1)] == "~";
    (*i)++;
  }
  (*i)++;
  if (getLongLongFromObjectOrReply(c, argv[size_t(*i)], maxlen) != define::C_OK) return false;
  if (*maxlen < 0) {
    AddReplyError(c, "The MAXLEN argument must be >= 0.");
    return false;
  }
  *countArg = *i;
  return true;
}

}  // namespace streamcmd

using streamcmd::Of;
using streamcmd::ReplyID;

// XADD key [MAXLEN [~|=] count] *|ID field value [field value ...]
void execXAdd(Client* c) {
  Argv argv = c->Args();
  const int argc = c->argc;
  ID id;
  bool idGiven = false, approx = false;
  int64_t maxlen = -1;
  int countArg = -1;
  int i = 2;
  // Options come first; the loop stops with `i` on the "*" or the ID. A MAXLEN with nothing after
  // it falls through to the ID parse and is refused there.
  for (; i < argc; i++) {
    std::string_view opt = argv[size_t(i)];
    if (opt == "*") break;
    if (util::EqualFold(opt, "MAXLEN") && argc - 1 - i >= 1) {
      if (!streamcmd::ParseMaxlen(c, argv, &i, &maxlen, &approx, &countArg)) return;
      continue;
    }
    if (streamGenericParseIDOrReply(c, opt, &id, 0, true) != 0) return;
    idGiven = true;
    break;
  }
  const int idArg = i;
  const int fieldPos = i + 1;
  const int nargs = argc - fieldPos;
  // Also catches a command whose ID never came: the loop then ends with i == argc, which makes
  // nargs -1.
  if (nargs < 2 || nargs % 2 == 1) {
    AddReplyError(c, "wrong number of arguments for XADD");
    return;
  }
  if (idGiven && id.IsDoubleZero()) {
    AddReplyError(c, "The ID specified in XADD must be greater than 0-0");
    return;
  }

  std::string_view key = argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (WrongType(c, o, OBJ_STREAM)) return;
  if (!o) {
    // A refused XADD must not leave a new empty stream behind.
    uint64_t total = 0;
    for (int j = fieldPos; j < argc; j++) total += argv[size_t(j)].size();
    if (total > stream::STREAM_LISTPACK_MAX_SIZE) {
      AddReplyError(c, stream::kErrTooLarge);
      return;
    }
    o = createStreamObject();
    c->db->dbAdd(key, o);
  }
  Stream* s = Of(o);
  if (s->IsFull()) {
    AddReplyError(c, "The stream has exhausted the last possible ID, unable to add more items");
    return;
  }
  ID added;
  // A null ID asks the stream to generate one; `added` receives the ID used in either case.
  std::string_view err = s->AppendItem(&argv[size_t(fieldPos)], nargs / 2, &added, idGiven ? &id : nullptr);
  if (!err.empty()) {
    AddReplyError(c, err);
    return;
  }
  MarkKeyChanged(c, key);
  char idText[stream::STREAM_ID_STR_LEN];
  // This text serves the reply and the argument rewrite below, so its buffer has to live to the
  // end of the function.
  const std::string_view idView(idText, added.Format(idText));
  AddReplyBulkCBuffer(c, idView);
  KeyChanged(c, NOTIFY_STREAM, "xadd", key);

  // Trimming follows the append, so the new entry counts towards the limit. -1 means no MAXLEN was
  // given, while 0 is a real limit.
  if (maxlen >= 0 && s->TrimByLength(maxlen, approx) > 0) KeyEvent(c, NOTIFY_STREAM, "xtrim", key);
  if (c->engine->blocked_clients_by_type[define::BLOCKED_STREAM] > 0) up::signalKeyAsReady(c->db, key);
  // Both rewrites put the concrete ID in place of "*", so that running the command again adds the
  // same entry. They come last because they may replace the argument storage that `key` points
  // into.
  if (approx) streamcmd::RewriteApproxMaxlen(c, s, countArg, idArg, idView);
  else streamcmd::ReplaceArg(c, idArg, idView);
}

// XLEN key
void execXlen(Client* c) {
  typecmd::ReplyLength(c, OBJ_STREAM, [](const DataEntry* o) { return Of(o)->length; });
}

// XDEL key ID [ID ...]
void execXdel(Client* c) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  // A missing key answers 0 before the IDs are looked at, so malformed IDs go unreported in that
  // case.
  if (AbsentOrWrongType(c, o, OBJ_STREAM, util::Shared.Zero)) return;
  ID id;
  // Every ID is checked before anything is deleted.
  for (size_t j = 2; j < argv.size(); j++)
    if (streamGenericParseIDOrReply(c, argv[j], &id, 0, true) != 0) return;
  Stream* s = Of(o);
  int64_t deleted = 0;
  for (size_t j = 2; j < argv.size(); j++) {
    // The same text passed the loop above, so this parse succeeds and needs no client to report
    // to.
    streamGenericParseIDOrReply(nullptr, argv[j], &id, 0, true);
    // The key is marked at the first deletion instead of after the loop, so the mark is in place
    // before any later deletion runs.
    if (s->DeleteItem(id) && deleted++ == 0) MarkKeyChanged(c, key);
  }
  if (deleted > 0) KeyChanged(c, NOTIFY_STREAM, "xdel", key, deleted);
  AddReplyLongLong(c, deleted);
}

// XTRIM key MAXLEN [~|=] count
void execXtrim(Client* c) {
  Argv argv = c->Args();
  std::string_view key = argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (!o) {
    AddReplyErrorFormat(c, "wrong number of arguments for '%s' command", "xtrim");
    return;
  }
  if (WrongType(c, o, OBJ_STREAM)) return;
  const int argc = c->argc;
  int64_t maxlen = -1;
  bool approx = false;
  int countArg = -1;
  // A repeated MAXLEN is accepted and the last one wins.
  for (int i = 2; i < argc; i++) {
    if (!util::EqualFold(argv[size_t(i)], "MAXLEN") || argc - 1 - i < 1) {
      AddReplyErrorFormat(c, "wrong number of arguments for '%s' command", "xtrim");
      return;
    }
    if (!streamcmd::ParseMaxlen(c, argv, &i, &maxlen, &approx, &countArg)) return;
  }
  // Reached with -1 only when there were no options at all, since ParseMaxlen refuses negative
  // counts.
  if (maxlen < 0) {
    AddReplyError(c, "XTRIM called without an option to trim the stream");
    return;
  }
  Stream* s = Of(o);
  // Kept for the handler below: a trim that runs out of memory returns no count, and a changed
  // length is then the sign that entries were removed.
  const uint64_t length = s->length;
  int64_t removed;
  try {
    removed = s->TrimByLength(maxlen, approx);
  } catch (const std::bad_alloc&) {
    // Stopped part way.
    if (s->length != length) MarkKeyChanged(c, key);
    throw;
  }
  if (removed > 0) {
    KeyChanged(c, NOTIFY_STREAM, "xtrim", key, removed);
    if (approx) streamcmd::RewriteApproxMaxlen(c, s, countArg, -1, {});
  }
  AddReplyLongLong(c, removed);
}

namespace {

void xrangeGenericCommand(Client* c, bool rev) {
  Argv argv = c->Args();
  // XREVRANGE names the higher bound first; after this swap `start` is the lower one in both
  // directions.
  std::string_view startArg = rev ? argv[3] : argv[2];
  std::string_view endArg = rev ? argv[2] : argv[3];
  ID start, end;
  if (streamGenericParseIDOrReply(c, startArg, &start, 0, false) != 0) return;
  // The two defaults make a bare millisecond inclusive at both ends: "XRANGE k 5 5" covers every
  // sequence number of millisecond 5.
  if (streamGenericParseIDOrReply(c, endArg, &end, UINT64_MAX, false) != 0) return;
  int64_t count = -1;
  for (size_t j = 4; j < argv.size(); j++) {
    if (util::EqualFold(argv[j], "COUNT") && j + 1 < argv.size()) {
      if (getLongLongFromObjectOrReply(c, argv[j + 1], &count) != define::C_OK) return;
      // Clamped so that a given -1 is not taken for the "no COUNT" value.
      if (count < 0) count = 0;
      j++;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return;
    }
  }
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    AddReplyNullArray(c);
    return;
  }
  if (WrongType(c, o, OBJ_STREAM)) return;
  // Answered here because the range functions read a count of 0 as unlimited. The type check comes
  // first, so a wrong type is an error even with COUNT 0.
  if (count == 0) {
    AddReplyNullArray(c);
    return;
  }
  ReplyWithStreamRange(c, Of(o), start, &end, count < 0 ? 0 : size_t(count), rev, nullptr, nullptr, 0);
}

}  // namespace

void execXrange(Client* c) { xrangeGenericCommand(c, false); }
void execXreverange(Client* c) { xrangeGenericCommand(c, true); }

// XSETID key ID
void execXsetid(Client* c) {
  std::string_view key = c->argv[1];
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (AbsentOrWrongType(c, o, OBJ_STREAM, util::Shared.NoKeyErr)) return;
  ID id;
  if (streamGenericParseIDOrReply(c, c->argv[2], &id, 0, true) != 0) return;
  Stream* s = Of(o);
  // The bound is the highest entry still present, not the old last ID. With a top entry of 5-0 and
  // a last ID of 9-0, 7-0 is accepted and 4-0 refused. An empty stream takes any ID.
  if (s->length > 0) {
    ID top;
    s->LastValidID(&top);
    if (id < top) {
      AddReplyError(c, "The ID specified in XSETID is smaller than the target stream top item");
      return;
    }
  }
  s->last_id = id;
  MarkKeyChanged(c, key);
  AddReply(c, util::Shared.OK);
  KeyChangedUnwatched(c, NOTIFY_STREAM, "xsetid", key);
}

// The range reply.

namespace {

void replyEntry(Client* c, stream::Iterator& it, const ID& id, int64_t numfields) {
  AddReplyArrayLen(c, 2);
  ReplyID(c, id);
  // Fields and values form one flat array: 2 fields announce 4 elements, and the loop has to write
  // exactly that many.
  AddReplyArrayLen(c, numfields * 2);
  for (int64_t i = 0; i < numfields; i++) {
    stream::Field f, v;
    it.GetField(&f, &v);
    AddReplyBulkCBuffer(c, f.View());
    AddReplyBulkCBuffer(c, v.View());
  }
}

// Records the delivery of `id` to `consumer` in the group.
void recordDelivery(Client* c, const ID& id, stream::ConsumerGroup* group, stream::Consumer* consumer,
                    const stream::PropInfo* spi) {
  uint8_t key[stream::STREAM_ID_KEY_LEN];
  id.Encode(key);
  // `fresh` owns the new record until both lists hold it. When the ID is already pending it is
  // simply freed and the existing record is reused.
  std::unique_ptr<stream::NACK> fresh(stream::CreateNACK(consumer));
  stream::NACK* nack = fresh.get();
  // A consumer's pending IDs are all in its group's list (the loader checks
  // it of a file too). Release: a delivery the lists cannot take is served
  // but not recorded.
  if (group->Pel.TryInsert(key, sizeof key, nack, nullptr)) {
    // Both lists or neither: a removal allocates nothing.
    util::ScopeExit undo([&]() noexcept { group->Pel.Remove(key, sizeof key, nullptr); });
    // If this insert throws or is refused, `undo` takes the ID out of the group's list first and
    // `fresh` frees the record afterwards, so the list is not left pointing at freed memory.
    const bool inserted = consumer->Pel.TryInsert(key, sizeof key, nack, nullptr);
    if (!VELK_CHECK(inserted, "an ID missing from the group's list is missing from its consumers'")) return;
    undo.Dismiss();
    fresh.release();
  } else {
    void* v = group->Pel.Find(key, sizeof key);
    if (!VELK_CHECK(v != rax::raxNotFound, "an ID the group's list refused is in it")) return;
    nack = static_cast<stream::NACK*>(v);
    // The ID was pending already: it moves to this consumer and starts over as a first delivery,
    // with the current time and a count of 1.
    stream::MovePending(nack, key, consumer);
    nack->Delivery_time = util::MsTime();
    nack->Delivery_count = 1;
  }
  if (spi) {
    char buf[stream::STREAM_ID_STR_LEN];
    PropagateStreamXCLAIM(*c->engine, c->db->id, spi->Keyname, group, spi->Groupname,
                          std::string_view(buf, id.Format(buf)), nack);
  }
}

// Writes the entries of the range; a read for a group is not cut short by
// the client's output limit, since its deliveries follow what it wrote.
size_t replyRange(Client* c, const Stream* s, const ID& start, const ID* end, size_t count, bool rev,
                  bool forGroup, int flags) {
  stream::Iterator it;
  DeferredLen header;
  // The length is filled in after the loop, when it is known. With RAWENTRIES there is no header,
  // and the entries become elements of an array the caller has opened.
  if (!(flags & stream::STREAM_RWR_RAWENTRIES)) header = AddReplyDeferredLen(c);
  size_t written = 0;
  it.Start(s, &start, end, rev);
  ID id;
  int64_t numfields;
  while (it.GetID(&id, &numfields)) {
    if (!forGroup && ReplyBuildingStopped(c)) break;
    replyEntry(c, it, id, numfields);
    written++;
    if (count && written == count) break;
  }
  it.Stop();
  if (header) SetDeferredArrayLen(c, header, int64_t(written));
  return written;
}

}  // namespace

void DeliverStreamRange(Client* c, const Stream* s, const ID& start, size_t written, stream::ConsumerGroup* group,
                        stream::Consumer* consumer, int flags, const stream::PropInfo* spi) {
  // A second pass over the entries already replied: `start` and `written` must be those of a
  // forward ReplyWithStreamRange call, or the group records IDs the client did not get.
  stream::Iterator it;
  it.Start(s, &start, nullptr, false);
  bool propagateLastId = false;
  ID id, before = group->Last_id;
  int64_t numfields;
  try {
    for (size_t n = 0; n < written && it.GetID(&id, &numfields); n++) {
      before = group->Last_id;
      // The last ID only moves forward; entries at or below it leave it alone.
      if (id > group->Last_id) {
        group->Last_id = id;
        // Without pending records no XCLAIM is sent to carry the last ID, so one XGROUP SETID
        // after the loop does it for the whole read.
        if (flags & stream::STREAM_RWR_NOACK) propagateLastId = true;
      }
      if (!(flags & stream::STREAM_RWR_NOACK)) recordDelivery(c, id, group, consumer, spi);
    }
  } catch (const std::bad_alloc&) {
    // Only a recorded delivery fails: the entry stays after the last ID.
    group->Last_id = before;
    it.Stop();
    throw;
  }
  it.Stop();
  if (spi && propagateLastId) PropagateStreamGroupID(*c->engine, c->db->id, spi->Keyname, group, spi->Groupname);
}

size_t ReplyWithStreamRange(Client* c, const Stream* s, const ID& start, const ID* end, size_t count, bool rev,
                            stream::ConsumerGroup* group, stream::Consumer* consumer, int flags) {
  // History comes from the consumer's own pending list and ignores `rev`. That function calls back
  // here with a null group, which ends the recursion.
  if (group && (flags & stream::STREAM_RWR_HISTORY))
    return streamReplyWithRangeFromConsumerPEL(c, s, start, end, count, consumer);
  return replyRange(c, s, start, end, count, rev, group != nullptr, flags);
}

uint64_t NewPendingBytes(const Client* c, const Stream* s, const stream::ConsumerGroup* group, const ID& start,
                         size_t count) {
  // Without an applicable limit the walk over the range is skipped.
  if (!MemoryLimitApplies(c)) return 0;
  uint64_t fresh = 0;
  size_t seen = 0;
  stream::Iterator it;
  it.Start(s, &start, nullptr, false);
  ID id;
  int64_t numfields;
  while (it.GetID(&id, &numfields)) {
    uint8_t key[stream::STREAM_ID_KEY_LEN];
    id.Encode(key);
    // Only IDs not yet pending in the group cost memory, as a redelivery reuses its record. With a
    // count of 10 and 3 of them pending, the result is 7 * PENDING_ENTRY_BYTES.
    if (group->Pel.numele == 0 || group->Pel.Find(key, sizeof key) == rax::raxNotFound) fresh++;
    if (count && ++seen == count) break;
  }
  it.Stop();
  return fresh * stream::PENDING_ENTRY_BYTES;
}

size_t streamReplyWithRangeFromConsumerPEL(Client* c, const Stream* s, const ID& start, const ID* end, size_t count,
                                           stream::Consumer* consumer) {
  DeferredLen header = AddReplyDeferredLen(c);
  uint8_t startKey[stream::STREAM_ID_KEY_LEN], endKey[stream::STREAM_ID_KEY_LEN];
  start.Encode(startKey);
  if (end) end->Encode(endKey);
  size_t written = 0;
  rax::Iterator ri;
  ri.Start(&consumer->Pel);
  ri.Seek(">=", startKey, sizeof startKey);
  while (ri.Next() && (count == 0 || written < count)) {
    // Encoded IDs compare bytewise in ID order, so memcmp is enough. endKey is filled only when
    // `end` is given.
    if (end && std::memcmp(ri.Key(), endKey, sizeof endKey) > 0) break;
    ID id;
    id.Decode(ri.Key());
    // A range of one ID writes that entry or nothing. On 0 a placeholder is written instead, so
    // each pending ID still yields one element and counts towards `count`.
    if (ReplyWithStreamRange(c, s, id, &id, 1, false, nullptr, nullptr, stream::STREAM_RWR_RAWENTRIES) ==
        0) {
      // The entry is gone: its ID and a null array.
      AddReplyArrayLen(c, 2);
      char buf[stream::STREAM_ID_STR_LEN];
      AddReplyStatus(c, std::string_view(buf, id.Format(buf)));
      AddReplyNullArray(c);
    } else {
      // Rereading history refreshes the delivery time but not the delivery count.
      static_cast<stream::NACK*>(ri.Data())->Delivery_time = util::MsTime();
    }
    written++;
  }
  ri.Stop();
  SetDeferredArrayLen(c, header, int64_t(written));
  return written;
}

// Propagation of group state.

void PropagateStreamXCLAIM(Engine& e, int dbid, std::string_view key, stream::ConsumerGroup* group,
                           std::string_view groupname, std::string_view id, const stream::NACK* nack) {
  char lastId[stream::STREAM_ID_STR_LEN];
  // Named strings, because the argument list below holds views of them.
  const std::string time = std::to_string(nack->Delivery_time);
  const std::string retry = std::to_string(nack->Delivery_count);
  // TIME and RETRYCOUNT carry absolute values, so the receiver ends with the same record. LASTID
  // is the group's current last ID, so it has to be advanced before this call, as
  // DeliverStreamRange does.
  PropagateChange(e, RowId::Xclaim,
                  {"XCLAIM", key, groupname, nack->Consumer->Name, "0", id, "TIME", time, "RETRYCOUNT", retry,
                   "FORCE", "JUSTID", "LASTID", std::string_view(lastId, group->Last_id.Format(lastId))},
                  dbid);
}

void PropagateStreamGroupID(Engine& e, int dbid, std::string_view key, stream::ConsumerGroup* group,
                            std::string_view groupname) {
  char lastId[stream::STREAM_ID_STR_LEN];
  PropagateChange(e, RowId::Xgroup,
                  {"XGROUP", "SETID", key, groupname, std::string_view(lastId, group->Last_id.Format(lastId))}, dbid);
}

stream::Consumer* streamReadConsumer(Client* c, std::string_view key, stream::ConsumerGroup* g,
                                     std::string_view groupname, std::string_view consumername) {
  bool created = false;
  stream::Consumer* consumer = g->LookupConsumer(consumername, stream::SLC_NONE, &created);
  // Creation is propagated by itself because a read that delivers nothing, or one with NOACK,
  // sends no XCLAIM naming the consumer.
  if (created)
    PropagateChange(*c->engine, RowId::Xgroup, {"XGROUP", "CREATECONSUMER", key, groupname, consumername},
                    c->db->id);
  return consumer;
}

}  // namespace velk::engine
