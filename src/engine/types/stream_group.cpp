// Consumer-group commands: XGROUP, XACK, XPENDING, XCLAIM, XAUTOCLAIM.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/command/call.h"
#include "engine/keyspace/generic.h"
#include "engine/types/stream.h"
#include "engine/types/stream_cmd.h"
#include "engine/types/typecmd.h"
#include "util/text.h"

namespace velk::engine {

using define::NOTIFY_STREAM;
using define::OBJ_STREAM;
using stream::ConsumerGroup;
using stream::ID;
using stream::NACK;
using stream::Stream;
using streamcmd::Of;
using streamcmd::ReplyID;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

namespace streamcmd {

void ReplyNoGroupKey(Client* c, std::string_view key, std::string_view group) {
  std::string msg = "-NOGROUP No such key '";
  msg.append(key).append("' or consumer group '").append(group).append("'");
  AddReplyError(c, msg);
}

// Takes the group before the key, the reverse of ReplyNoGroupKey; both are string views, so a
// swapped call still compiles.
void ReplyNoGroupName(Client* c, std::string_view group, std::string_view key) {
  std::string msg = "-NOGROUP No such consumer group '";
  msg.append(group).append("' for key name '").append(key).append("'");
  AddReplyError(c, msg);
}

}  // namespace streamcmd

namespace {

using streamcmd::ReplyNoGroupKey;
using streamcmd::ReplyNoGroupName;

bool is(std::string_view a, std::string_view b) { return util::EqualFold(a, b); }

// a - b, or -1 when the difference leaves the signed 64-bit range.
int64_t diffOrNegative(int64_t a, int64_t b) {
  // The builtin gives true on overflow: INT64_MAX minus -1 yields -1 instead of wrapping. Callers
  // take any negative result as "no usable value", so a real difference of -1 needs no telling
  // apart.
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? -1 : r;
}

// Milliseconds since `t`, 0 when negative or out of range.
int64_t idleSince(int64_t now, int64_t t) {
  // A delivery time ahead of the clock counts as just delivered: now 1000 and t 1500 give -500, so
  // 0.
  int64_t d = diffOrNegative(now, t);
  return d < 0 ? 0 : d;
}

// The stream and group of a group command that changes the group (write
// lookup); none after the NOGROUP or WRONGTYPE reply.
ConsumerGroup* lookupGroup(Client* c, std::string_view key, std::string_view group, Stream** s) {
  DataEntry* o = c->db->lookupKeyWrite(key);
  if (!o) {
    ReplyNoGroupKey(c, key, group);
    return nullptr;
  }
  if (WrongType(c, o, OBJ_STREAM)) return nullptr;
  *s = Of(o);
  // The stream is already stored through s here, even if the group turns out to be missing; with a
  // missing key or a wrong type s is left untouched.
  ConsumerGroup* g = (*s)->LookupCG(group);
  if (!g) ReplyNoGroupKey(c, key, group);
  return g;
}

// The same for a command that only reads the group (read lookup).
const ConsumerGroup* lookupGroupRead(Client* c, std::string_view key, std::string_view group) {
  const DataEntry* o = c->db->lookupKeyReadWithFlags(key, LOOKUP_NONE);
  if (!o) {
    ReplyNoGroupKey(c, key, group);
    return nullptr;
  }
  if (WrongType(c, o, OBJ_STREAM)) return nullptr;
  const ConsumerGroup* g = Of(o)->LookupCG(group);
  if (!g) ReplyNoGroupKey(c, key, group);
  return g;
}

// Fills STREAM_ID_KEY_LEN bytes; the caller's buffer must be that long.
void idKey(const ID& id, uint8_t* key) { id.Encode(key); }

// The tree marks a miss with raxNotFound, not null, so it is mapped to nullptr before callers test
// the pointer.
NACK* findPending(rax::Rax& pel, const uint8_t* key) {
  void* v = pel.Find(key, stream::STREAM_ID_KEY_LEN);
  return v == rax::raxNotFound ? nullptr : static_cast<NACK*>(v);
}

// Writes the entry itself, or the null reply when it is gone.
void replyEntryOrNull(Client* c, const Stream* s, const ID& id) {
  // The range from id to id with a limit of 1 gives one entry or none, so each call adds exactly
  // one element to the caller's array. No group is passed, so nothing is recorded as delivered.
  if (ReplyWithStreamRange(c, s, id, &id, 1, false, nullptr, nullptr, stream::STREAM_RWR_RAWENTRIES) == 0)
    AddReplyNull(c);
}

// The consumer a claim (argv[3]) moves entries to, made when new.
stream::Consumer* claimer(Client* c, ConsumerGroup* g) {
  // Both claim commands call this when they reach the first entry they will really move, so a
  // claim that moves nothing creates no consumer. Creating one changes the key by itself, hence
  // the mark here.
  bool created = false;
  stream::Consumer* consumer = g->LookupConsumer(c->argv[3], stream::SLC_NONE, &created);
  if (created) MarkKeyChanged(c, c->argv[1]);
  return consumer;
}

// XGROUP subcommands.

void xgroupCreate(Client* c, DataEntry* o, bool mkstream) {
  Argv argv = c->Args();
  std::string_view key = argv[2], name = argv[3];
  ID id;
  // With "$" the group starts after the stream's current last entry and sees later ones only. When
  // MKSTREAM is about to make the stream there is no last ID, and id keeps its default value.
  if (argv[4] == "$") {
    if (o) id = Of(o)->last_id;
  } else if (streamGenericParseIDOrReply(c, argv[4], &id, 0, true) != 0) {
    return;
  }
  // The ID has been parsed by now, so a bad one cannot leave an empty stream behind. Without
  // MKSTREAM a missing key was already refused in execXgroup, so o is non-null after this block.
  if (!o && mkstream) {
    o = createStreamObject();
    c->db->dbAdd(key, o);
  }
  if (!Of(o)->CreateCG(name, id)) {
    AddReplyError(c, "-BUSYGROUP Consumer Group name already exists");
    return;
  }
  // Marked before the reply is written, because the group already exists and writing a reply may
  // fail.
  MarkKeyChanged(c, key);
  AddReply(c, util::Shared.OK);
  KeyChangedUnwatched(c, NOTIFY_STREAM, "xgroup-create", key);
}

// Sets the last ID with no comparison, so it can move backwards and have old entries delivered
// again; pending entries stay as they are. The parse is not strict, so "-" and "+" are accepted
// here, though not by CREATE.
void xgroupSetid(Client* c, Stream* s, ConsumerGroup* g) {
  ID id;
  if (c->argv[4] == "$") id = s->last_id;
  else if (streamGenericParseIDOrReply(c, c->argv[4], &id, 0, false) != 0) return;
  g->Last_id = id;
  MarkKeyChanged(c, c->argv[2]);
  AddReply(c, util::Shared.OK);
  KeyChangedUnwatched(c, NOTIFY_STREAM, "xgroup-setid", c->argv[2]);
}

// A missing group arrives as a null g and is answered with 0, not an error.
void xgroupDestroy(Client* c, Stream* s, ConsumerGroup* g) {
  if (!g) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  // The group is destroyed by name; g must not be used after this.
  s->DestroyCG(c->argv[3]);
  MarkKeyChanged(c, c->argv[2]);
  AddReply(c, util::Shared.One);
  KeyChangedUnwatched(c, NOTIFY_STREAM, "xgroup-destroy", c->argv[2]);
}

void xgroupCreateConsumer(Client* c, ConsumerGroup* g) {
  bool created = false;
  stream::LookupConsumer(g, c->argv[4], stream::SLC_NOREFRESH, &created);
  // A consumer that was already there is no change: the key is not marked, no event goes out and
  // the reply is 0.
  if (created) {
    MarkKeyChanged(c, c->argv[2]);
    KeyChangedUnwatched(c, NOTIFY_STREAM, "xgroup-createconsumer", c->argv[2]);
  }
  AddReplyLongLong(c, created ? 1 : 0);
}

void xgroupDelConsumer(Client* c, ConsumerGroup* g) {
  // The pending count serves only as the reply. The key is marked changed even when it is 0, since
  // a consumer can be removed with nothing pending.
  const int64_t pending = int64_t(g->DelConsumer(c->argv[4]));
  MarkKeyChanged(c, c->argv[2]);
  AddReplyLongLong(c, pending);
  KeyChangedUnwatched(c, NOTIFY_STREAM, "xgroup-delconsumer", c->argv[2]);
}

}  // namespace

// XGROUP CREATE|SETID|DESTROY|CREATECONSUMER|DELCONSUMER|HELP ...
void execXgroup(Client* c) {
  Argv argv = c->Args();
  const int argc = c->argc;
  std::string_view opt = argv[1];
  if (is(opt, "HELP")) {
    AddReplyHelp(c, {
                        "CREATE      <key> <groupname> <id or $> [opt] -- Create a new consumer group.",
                        "            option MKSTREAM: create the empty stream if it does not exist.",
                        "SETID       <key> <groupname> <id or $>  -- Set the current group ID.",
                        "DESTROY     <key> <groupname>            -- Remove the specified group.",
                        "CREATECONSUMER <key> <groupname> <consumer>",
                        "DELCONSUMER <key> <groupname> <consumer> -- Remove the specified consumer.",
                        "HELP                                     -- Prints this help.",
                    });
    return;
  }
  // Six arguments are valid only for CREATE with MKSTREAM, so mkstream being true implies both.
  // Other subcommands of that length reach the syntax error at the end.
  bool mkstream = false;
  if (is(opt, "CREATE") && argc == 6) {
    if (!is(argv[5], "MKSTREAM")) {
      AddReplySubcommandSyntaxError(c);
      return;
    }
    mkstream = true;
  }
  DataEntry* o = nullptr;
  ConsumerGroup* g = nullptr;
  // The key is looked up before the subcommand name is checked, so an unknown subcommand on a
  // missing key gets the missing-key error rather than the syntax error.
  if (argc >= 4) {
    o = c->db->lookupKeyWrite(argv[2]);
    if (WrongType(c, o, OBJ_STREAM)) return;
    // With MKSTREAM the key may be absent, so the group lookup is skipped and g stays null;
    // xgroupCreate does not need it.
    if (!mkstream) {
      if (!o) {
        AddReplyError(c,
                      "The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use "
                      "the MKSTREAM option to create an empty stream automatically.");
        return;
      }
      g = Of(o)->LookupCG(argv[3]);
      // SETID and DELCONSUMER dereference g unchecked, so a missing group has to stop here.
      // DESTROY handles the null itself, and CREATE expects the group to be missing.
      if (!g && (is(opt, "SETID") || is(opt, "DELCONSUMER"))) {
        ReplyNoGroupName(c, argv[3], argv[2]);
        return;
      }
    }
  }
  // Every length accepted below is at least 4, so the lookup above has run and o is non-null,
  // except for CREATE with MKSTREAM, which gets o itself and makes the stream.
  if (is(opt, "CREATE") && (argc == 5 || argc == 6)) xgroupCreate(c, o, mkstream);
  else if (is(opt, "SETID") && argc == 5) xgroupSetid(c, Of(o), g);
  else if (is(opt, "DESTROY") && argc == 4) xgroupDestroy(c, Of(o), g);
  else if (is(opt, "CREATECONSUMER") && argc == 5) xgroupCreateConsumer(c, g);
  else if (is(opt, "DELCONSUMER") && argc == 5) xgroupDelConsumer(c, g);
  else AddReplySubcommandSyntaxError(c);
}

// XACK key group ID [ID ...]
void execXack(Client* c) {
  Argv argv = c->Args();
  DataEntry* o = c->db->lookupKeyWrite(argv[1]);
  if (AbsentOrWrongType(c, o, OBJ_STREAM, util::Shared.Zero)) return;
  ConsumerGroup* g = Of(o)->LookupCG(argv[2]);
  if (!g) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  int64_t acked = 0;
  for (size_t j = 3; j < argv.size(); j++) {
    ID id;
    if (streamGenericParseIDOrReply(c, argv[j], &id, 0, true) != 0) return;
    uint8_t key[stream::STREAM_ID_KEY_LEN];
    idKey(id, key);
    // IDs that are not pending are skipped without error. A repeated ID counts once: for 1-0 1-0
    // the second search finds nothing, and the reply is 1.
    if (!findPending(g->Pel, key)) continue;
    g->RemovePending(key);
    // The key is marked once, at the first removal, while the change count grows with each entry.
    // If nothing was pending, neither happens.
    if (acked++ == 0) MarkKeyChanged(c, argv[1]);
    CountChanges(c, 1);
  }
  AddReplyLongLong(c, acked);
}

namespace {

void xpendingSummary(Client* c, const ConsumerGroup* g) {
  AddReplyArrayLen(c, 4);
  AddReplyLongLong(c, g->Pel.Size());
  // The reply keeps its four elements when nothing is pending: 0, two nulls for the smallest and
  // largest ID, and a null array for the consumers.
  if (g->Pel.Size() == 0) {
    AddReplyNull(c);
    AddReplyNull(c);
    AddReplyNullArray(c);
    return;
  }
  rax::Iterator ri;
  ri.Start(&g->Pel);
  // Seeks the first key, then the last. The tree is not empty here, so both steps find an element;
  // with a single pending entry the same ID is sent twice.
  for (const char* op : {"^", "$"}) {
    ri.Seek(op, nullptr, 0);
    ri.Next();
    ID id;
    id.Decode(ri.Key());
    ReplyID(c, id);
  }
  ri.Stop();
  // Consumers with nothing pending are left out, so the array length is known only after the walk.
  DeferredLen header = AddReplyDeferredLen(c);
  int64_t n = 0;
  ri.Start(&g->Consumers);
  ri.Seek("^", nullptr, 0);
  while (ri.Next() && !ReplyBuildingStopped(c)) {
    const auto* consumer = static_cast<const stream::Consumer*>(ri.Data());
    if (consumer->Pel.Size() == 0) continue;
    AddReplyArrayLen(c, 2);
    AddReplyBulkCBuffer(c, consumer->Name);
    // The per-consumer count goes out as a bulk string, unlike the total above, which is an
    // integer.
    AddReplyBulkLongLong(c, consumer->Pel.Size());
    n++;
  }
  ri.Stop();
  SetDeferredArrayLen(c, header, n);
}

void xpendingList(Client* c, const ConsumerGroup* g, const stream::Consumer* consumer, const ID& start,
                  const ID& end, int64_t count) {
  // Both trees use the encoded ID as key and hold NACK pointers, so one walk serves either.
  const rax::Rax& pel = consumer ? consumer->Pel : g->Pel;
  uint8_t startKey[stream::STREAM_ID_KEY_LEN], endKey[stream::STREAM_ID_KEY_LEN];
  idKey(start, startKey);
  idKey(end, endKey);
  const int64_t now = util::MsTime();
  DeferredLen header = AddReplyDeferredLen(c);
  int64_t n = 0;
  rax::Iterator ri;
  ri.Start(&pel);
  ri.Seek(">=", startKey, sizeof startKey);
  // The limit is tested before the iterator moves, so a count of 0 gives an empty array.
  while (n < count && ri.Next() && !ReplyBuildingStopped(c)) {
    // The end is inclusive. Comparing raw bytes relies on encoded keys sorting in the same order
    // as the IDs.
    if (std::memcmp(ri.Key(), endKey, sizeof endKey) > 0) break;
    const auto* nack = static_cast<const NACK*>(ri.Data());
    ID id;
    id.Decode(ri.Key());
    AddReplyArrayLen(c, 4);
    ReplyID(c, id);
    AddReplyBulkCBuffer(c, nack->Consumer ? std::string_view(nack->Consumer->Name) : std::string_view());
    AddReplyLongLong(c, idleSince(now, nack->Delivery_time));
    AddReplyLongLong(c, int64_t(nack->Delivery_count));
    n++;
  }
  ri.Stop();
  SetDeferredArrayLen(c, header, n);
}

}  // namespace

// XPENDING key group [start end count [consumer]]
void execXpending(Client* c) {
  Argv argv = c->Args();
  const int argc = c->argc;
  if (argc != 3 && argc != 6 && argc != 7) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  ID start, end;
  int64_t count = 0;
  if (argc >= 6) {
    // The count and range are checked before the group is looked up, so a malformed argument is
    // reported ahead of NOGROUP.
    if (getLongLongFromObjectOrReply(c, argv[5], &count) != define::C_OK) return;
    if (count < 0) count = 0;
    if (streamGenericParseIDOrReply(c, argv[3], &start, 0, false) != 0) return;
    // A missing sequence becomes 0 for the start and the maximum for the end, so the range "5 5"
    // covers every entry of millisecond 5.
    if (streamGenericParseIDOrReply(c, argv[4], &end, UINT64_MAX, false) != 0) return;
  }
  const ConsumerGroup* g = lookupGroupRead(c, argv[1], argv[2]);
  if (!g) return;
  if (argc == 3) {
    xpendingSummary(c, g);
    return;
  }
  const stream::Consumer* consumer = nullptr;
  if (argc == 7) {
    // Searches without creating: an unknown consumer gives an empty array and the group stays
    // unchanged.
    consumer = g->FindConsumer(argv[6]);
    if (!consumer) {
      AddReply(c, util::Shared.EmptyArray);
      return;
    }
  }
  xpendingList(c, g, consumer, start, end, count);
}

namespace {

struct ClaimOptions {
  int64_t deliveryTime = -1;  // -1: not given (becomes now)
  // Any negative value counts as not given; the delivery count then follows the usual increment.
  int64_t retryCount = -1;
  bool force = false, justid = false, hasLastId = false;
  // Meaningful only when hasLastId is set.
  ID lastId;
};

bool parseClaimOptions(Client* c, Argv argv, size_t j, int64_t now, ClaimOptions* o) {
  for (; j < argv.size(); j++) {
    std::string_view opt = argv[j];
    // An option that needs a value but comes last matches no branch with "more" and ends in the
    // unrecognized-option error.
    const bool more = j + 1 < argv.size();
    int64_t v;
    if (is(opt, "FORCE")) {
      o->force = true;
    } else if (is(opt, "JUSTID")) {
      o->justid = true;
    } else if (is(opt, "IDLE") && more) {
      if (getLongLongFromObjectOrReply(c, argv[++j], &v, "Invalid IDLE option argument for XCLAIM") != define::C_OK)
        return false;
      // IDLE is turned into an absolute time: with now 10000, IDLE 3000 stores 7000. An overflow
      // stores -1, which later becomes now. TIME writes the same field, so the later of the two
      // options wins.
      o->deliveryTime = diffOrNegative(now, v);
    } else if (is(opt, "TIME") && more) {
      if (getLongLongFromObjectOrReply(c, argv[++j], &v, "Invalid TIME option argument for XCLAIM") != define::C_OK)
        return false;
      o->deliveryTime = v;
    } else if (is(opt, "RETRYCOUNT") && more) {
      if (getLongLongFromObjectOrReply(c, argv[++j], &v, "Invalid RETRYCOUNT option argument for XCLAIM") !=
          define::C_OK)
        return false;
      o->retryCount = v;
    } else if (is(opt, "LASTID") && more) {
      if (streamGenericParseIDOrReply(c, argv[++j], &o->lastId, 0, true) != 0) return false;
      o->hasLastId = true;
    } else {
      AddReplyError(c, "Unrecognized XCLAIM option '" + util::ToUpper(opt) + "'");
      return false;
    }
  }
  return true;
}

// The group named by argv[1..2] and the min-idle-time at argv[4] (a negative
// one counts as 0); null after the error reply.
ConsumerGroup* claimTarget(Client* c, Argv argv, Stream** s, int64_t* minidle, std::string_view badIdle) {
  ConsumerGroup* g = lookupGroup(c, argv[1], argv[2], s);
  if (!g) return nullptr;
  // Parsed after the group lookup, so a missing group is reported before a bad idle time.
  if (getLongLongFromObjectOrReply(c, argv[4], minidle, badIdle) != define::C_OK) return nullptr;
  if (*minidle < 0) *minidle = 0;
  return g;
}

// Admits the pending entries FORCE would make for `ids`: those of entries
// the stream has and the group does not list yet. False after the OOM reply.
bool admitForcedClaims(Client* c, Argv ids, const Stream* s, ConsumerGroup* g) {
  if (!MemoryLimitApplies(c)) return true;
  // An ID given twice is counted twice, so the estimate may be higher than the number of pending
  // entries made, but not lower.
  uint64_t fresh = 0;
  for (std::string_view text : ids) {
    ID id;
    // The result can be ignored: execXclaim passes only arguments that this same strict parse has
    // accepted.
    streamGenericParseIDOrReply(nullptr, text, &id, 0, true);
    uint8_t key[stream::STREAM_ID_KEY_LEN];
    idKey(id, key);
    if (!findPending(g->Pel, key) && s->EntryExists(id)) fresh++;
  }
  return fresh == 0 || AdmitGrowth(c, fresh * stream::PENDING_ENTRY_BYTES);
}

}  // namespace

// XCLAIM key group consumer min-idle-time ID [ID ...] [options]
void execXclaim(Client* c) {
  Argv argv = c->Args();
  Stream* s = nullptr;
  int64_t minidle;
  ConsumerGroup* g = claimTarget(c, argv, &s, &minidle, "Invalid min-idle-time argument for XCLAIM");
  if (!g) return;
  size_t idsEnd = 5;
  // The IDs run from argument 5 up to the first one that does not parse strictly; options start
  // there. The null client keeps that failed parse silent, so a malformed ID is later reported as
  // an unrecognized option.
  ID id;
  while (idsEnd < argv.size() && streamGenericParseIDOrReply(nullptr, argv[idsEnd], &id, 0, true) == 0) idsEnd++;
  const int64_t now = util::MsTime();
  ClaimOptions opt;
  if (!parseClaimOptions(c, argv, idsEnd, now, &opt)) return;

  // Admitted before anything changes: a refused claim leaves the group as it was.
  if (opt.force && !admitForcedClaims(c, argv.subspan(5, idsEnd - 5), s, g)) return;
  // LASTID can only raise the group's last ID. The flag remembers that replicas have not been told
  // yet; the first claim propagated below, which is passed the group, clears it.
  bool propagateLastId = false;
  if (opt.hasLastId && opt.lastId > g->Last_id) {
    g->Last_id = opt.lastId;
    MarkKeyChanged(c, argv[1]);
    propagateLastId = true;
  }
  // Covers a time not given, a negative one and one in the future, so the stored delivery time is
  // never later than now.
  if (opt.deliveryTime < 0 || opt.deliveryTime > now) opt.deliveryTime = now;

  Engine& e = *c->engine;
  DeferredLen header = AddReplyDeferredLen(c);
  stream::Consumer* consumer = nullptr;
  int64_t claimed = 0;
  for (size_t j = 5; j < idsEnd; j++) {
    streamGenericParseIDOrReply(nullptr, argv[j], &id, 0, true);
    uint8_t key[stream::STREAM_ID_KEY_LEN];
    idKey(id, key);
    NACK* nack = findPending(g->Pel, key);
    if (!nack) {
      // Without FORCE, an ID that is not pending is skipped. With it, a pending entry is made only
      // if the stream still has that entry.
      if (!opt.force || !s->EntryExists(id)) continue;
      std::unique_ptr<NACK> fresh(stream::CreateNACK(nullptr));
      if (!consumer) consumer = claimer(c, g);
      // In the consumer's list first: the group's never holds an entry
      // without an owner.
      stream::MovePending(fresh.get(), key, consumer);
      try {
        // Until this insert succeeds, fresh owns the record. On failure the consumer's list must
        // drop its pointer before the exception unwinds and frees the record.
        g->Pel.Insert(key, sizeof key, fresh.get(), nullptr);
      } catch (const std::bad_alloc&) {
        consumer->Pel.Remove(key, sizeof key, nullptr);
        throw;
      }
      // The record now belongs to the group's list; the shared path below moves it to the same
      // consumer again.
      nack = fresh.release();
    } else if (nack->Consumer && minidle > 0 && idleSince(now, nack->Delivery_time) < minidle) {
      // Someone else's entry must have been idle long enough: with a minimum of 5000, one
      // delivered 3000 ms ago is skipped. Records just made by FORCE do not pass through this
      // test.
      continue;
    }
    if (!consumer) consumer = claimer(c, g);
    stream::MovePending(nack, key, consumer);
    nack->Delivery_time = opt.deliveryTime;
    // RETRYCOUNT sets the count outright. Otherwise a claim adds one, from 3 to 4, while JUSTID
    // leaves it at 3, since the entry's content is not sent.
    if (opt.retryCount >= 0) nack->Delivery_count = uint64_t(opt.retryCount);
    else if (!opt.justid) nack->Delivery_count++;
    // The claim goes out after its reply, which may fail.
    MarkKeyChanged(c, argv[1]);
    if (opt.justid) ReplyID(c, id);
    else replyEntryOrNull(c, s, id);
    claimed++;
    // Sent after the owner, time and count are final, because the propagated command is built from
    // the record.
    PropagateStreamXCLAIM(e, c->db->id, argv[1], g, argv[2], argv[j], nack);
    propagateLastId = false;
    CountChanges(c, 1);
  }
  // Reached with the flag set only if LASTID moved the group and no claim carried the news.
  if (propagateLastId) {
    PropagateStreamGroupID(e, c->db->id, argv[1], g, argv[2]);
    CountChanges(c, 1);
  }
  SetDeferredArrayLen(c, header, claimed);
  // The changes have already gone out one by one, so the command as typed must not be propagated
  // on top of them.
  c->AddFlags(define::CLIENT_PREVENT_PROP);
}

namespace {

// A pending entry whose stream entry is gone leaves the group; replicas
// and the append-only file drop it the same way.
void propagateDroppedPending(Client* c, std::string_view key, std::string_view group, const ID& id) {
  // The last argument is a view into this buffer, which therefore has to live until Propagate
  // returns.
  char buf[stream::STREAM_ID_STR_LEN];
  std::string_view argv[] = {"XACK", key, group, std::string_view(buf, id.Format(buf))};
  Propagate(*c->engine, RowCommand(RowId::Xack), Argv(argv), c->db->id,
            define::PROPAGATE_AOF | define::PROPAGATE_REPL);
}

}  // namespace

namespace {

// XAUTOCLAIM's start and options; on a bad one replies and returns false.
bool parseAutoclaimArgs(Client* c, Argv argv, ID* start, int64_t* count, bool* justid) {
  bool exclusive = false;
  if (streamParseIntervalIDOrReply(c, argv[5], start, &exclusive, 0) != 0) return false;
  // An exclusive start moves to the next ID: "(5-3" begins at 5-4. The increment fails when no
  // larger ID exists.
  if (exclusive && start->IncrID() != 0) {
    AddReplyError(c, "invalid start ID for the interval");
    return false;
  }
  for (size_t j = 6; j < argv.size(); j++) {
    if (is(argv[j], "COUNT") && j + 1 < argv.size()) {
      if (!ParseLongLong(argv[j + 1], count) || *count < 1) {
        AddReplyError(c, "COUNT must be > 0");
        return false;
      }
      j++;
    } else if (is(argv[j], "JUSTID")) {
      *justid = true;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  return true;
}

}  // namespace

// XAUTOCLAIM key group consumer min-idle-time start [COUNT count] [JUSTID]
void execXautoclaim(Client* c) {
  Argv argv = c->Args();
  Stream* s = nullptr;
  int64_t minidle;
  ConsumerGroup* g = claimTarget(c, argv, &s, &minidle, "Invalid min-idle-time argument for XAUTOCLAIM");
  if (!g) return;
  ID start;
  int64_t count = 100;
  bool justid = false;
  if (!parseAutoclaimArgs(c, argv, &start, &count, &justid)) return;
  int64_t attempts;
  // At most ten times the count is examined, 1000 entries for the default 100, so a long run of
  // recently delivered entries cannot hold up the command. A huge count saturates instead of
  // overflowing.
  if (__builtin_mul_overflow(count, int64_t{10}, &attempts)) attempts = INT64_MAX;

  AddReplyArrayLen(c, 2);
  // The cursor comes first in the reply but is known only after the scan, so its place is
  // reserved.
  DeferredLen cursorSlot = AddReplyDeferredLen(c);
  DeferredLen header = AddReplyDeferredLen(c);
  const int64_t now = util::MsTime();
  Engine& e = *c->engine;
  stream::Consumer* consumer = nullptr;
  int64_t written = 0;
  uint8_t startKey[stream::STREAM_ID_KEY_LEN];
  idKey(start, startKey);
  rax::Iterator ri;
  ri.Start(&g->Pel);
  ri.Seek(">=", startKey, sizeof startKey);
  // The limits are tested before Next, so stopping on one does not consume an unexamined entry;
  // the Next after the loop depends on this to find the cursor.
  while (attempts > 0 && count > 0 && ri.Next()) {
    attempts--;
    ID id;
    id.Decode(ri.Key());
    uint8_t key[stream::STREAM_ID_KEY_LEN];
    // Copied because the key is still needed after the removal and as the argument of the new
    // seek, when the iterator's own buffer may no longer hold it.
    std::memcpy(key, ri.Key(), sizeof key);
    auto* nack = static_cast<NACK*>(ri.Data());
    if (!s->EntryExists(id)) {
      propagateDroppedPending(c, argv[1], argv[2], id);
      CountChanges(c, 1);
      g->RemovePending(key);
      // Removing from the tree being walked invalidates the iterator's position. Seeking to the
      // removed key lands on its successor, so no entry is skipped.
      ri.Seek(">=", key, sizeof key);
      // A dropped entry uses up the count without adding to the reply, so the array may be shorter
      // than COUNT even when more entries follow.
      count--;
      continue;
    }
    // A too recent entry costs an attempt but not count. With COUNT 1 and ten such entries, the
    // reply is empty and the cursor points to the eleventh, if there is one.
    if (minidle >= 1 && idleSince(now, nack->Delivery_time) < minidle) continue;
    if (!consumer) consumer = claimer(c, g);
    stream::MovePending(nack, key, consumer);
    nack->Delivery_time = now;
    if (!justid) nack->Delivery_count++;
    // The claim goes out after its reply, which may fail.
    MarkKeyChanged(c, argv[1]);
    if (justid) ReplyID(c, id);
    else replyEntryOrNull(c, s, id);
    written++;
    count--;
    char buf[stream::STREAM_ID_STR_LEN];
    PropagateStreamXCLAIM(e, c->db->id, argv[1], g, argv[2], std::string_view(buf, id.Format(buf)), nack);
    CountChanges(c, 1);
  }
  ID cursor;
  // The cursor is the first entry not examined, where the next call should start. At the end of
  // the list it keeps its default value.
  if (ri.Next()) cursor.Decode(ri.Key());
  ri.Stop();
  char buf[stream::STREAM_ID_STR_LEN];
  SetDeferredReplyBulkString(c, cursorSlot, std::string_view(buf, cursor.Format(buf)));
  SetDeferredArrayLen(c, header, written);
  // As in XCLAIM, each move and drop was propagated on its own; replaying the whole scan elsewhere
  // could pick other entries, since it depends on the clock.
  c->AddFlags(define::CLIENT_PREVENT_PROP);
}

}  // namespace velk::engine
