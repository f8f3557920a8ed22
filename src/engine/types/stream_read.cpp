// XREAD and XREADGROUP, and the serving of readers blocked on a stream.
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/keyspace/generic.h"
#include "engine/core/upcalls.h"
#include "engine/types/stream.h"
#include "engine/types/stream_wait.h"
#include "engine/types/stream_cmd.h"
#include "engine/types/typecmd.h"

namespace velk::engine {

using define::OBJ_STREAM;
using stream::ConsumerGroup;
using stream::ID;
using stream::Stream;
using streamcmd::Of;
using typecmd::WrongType;

namespace {

bool is(std::string_view a, std::string_view b) { return util::EqualFold(a, b); }

struct ReadArgs {
  bool group = false;  // XREADGROUP
  bool block = false;
  int64_t timeout = 0;  // absolute deadline, 0 for none
  int64_t count = 0;    // 0: no limit
  bool noack = false;
  std::string_view groupname, consumername;
  size_t streamsArg = 0, numStreams = 0;
};

bool parseReadArgs(Client* c, Argv argv, ReadArgs* a) {
  for (size_t i = 1; i < argv.size(); i++) {
    const size_t more = argv.size() - i - 1;
    std::string_view o = argv[i];
    if (is(o, "BLOCK") && more) {
      if (getTimeoutFromObjectOrReply(c, argv[++i], &a->timeout, UNIT_MILLISECONDS) != define::C_OK) return false;
      a->block = true;
    } else if (is(o, "COUNT") && more) {
      if (getLongLongFromObjectOrReply(c, argv[++i], &a->count) != define::C_OK) return false;
      if (a->count < 0) a->count = 0;
    } else if (is(o, "STREAMS") && more) {
      a->streamsArg = i + 1;
      if (more % 2 != 0) {
        AddReplyError(c,
                      "Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified.");
        return false;
      }
      a->numStreams = more / 2;
      break;
    } else if (is(o, "GROUP") && more >= 2) {
      if (!a->group) {
        AddReplyError(c, "The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
        return false;
      }
      a->groupname = argv[i + 1];
      a->consumername = argv[i + 2];
      i += 2;
    } else if (is(o, "NOACK")) {
      if (!a->group) {
        AddReplyError(c, "The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
        return false;
      }
      a->noack = true;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
  }
  if (a->streamsArg == 0) {
    AddReply(c, util::Shared.SyntaxErr);
    return false;
  }
  if (a->group && a->groupname.empty()) {
    AddReplyError(c, "Missing GROUP option for XREADGROUP");
    return false;
  }
  return true;
}

// Per named stream: its value (none for a missing key), group and ID.
struct ReadTarget {
  const Stream* s = nullptr;
  ConsumerGroup* g = nullptr;
  ID id;
  // What the reply wrote, for the deliveries that follow it.
  ID start;
  size_t written = 0;
  stream::Consumer* consumer = nullptr;
  int flags = 0;
};

bool lookupTarget(Client* c, const ReadArgs& a, std::string_view key, std::string_view idText, ReadTarget* t) {
  // XREADGROUP changes the group (its last ID, consumers and pending
  // entries): it takes the stream with the write lookup.
  DataEntry* w = a.group ? c->db->lookupKeyWrite(key) : nullptr;
  const DataEntry* o = a.group ? w : c->db->lookupKeyReadWithFlags(key, LOOKUP_NONE);
  if (WrongType(c, o, OBJ_STREAM)) return false;
  t->s = o ? Of(o) : nullptr;
  if (a.group) {
    if (!w || !(t->g = Of(w)->LookupCG(a.groupname))) {
      std::string msg = "-NOGROUP No such key '";
      msg.append(key).append("' or consumer group '").append(a.groupname);
      msg.append("' in XREADGROUP with GROUP option");
      AddReplyError(c, msg);
      return false;
    }
  }
  if (idText == "$") {
    if (a.group) {
      AddReplyError(c,
                    "The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this "
                    "consumer by specifying a proper ID, or use the > ID to get new messages. The $ ID would just "
                    "return an empty result set.");
      return false;
    }
    t->id = t->s ? t->s->last_id : stream::MinID();
    return true;
  }
  if (idText == ">") {
    if (!a.group) {
      AddReplyError(c,
                    "The > ID can be specified only when calling XREADGROUP using the GROUP <group> <consumer> "
                    "option.");
      return false;
    }
    t->id = stream::MaxID();
    return true;
  }
  return streamGenericParseIDOrReply(c, idText, &t->id, 0, true) == 0;
}

// Whether the stream has a live entry after `after`.
bool hasEntriesAfter(const Stream* s, const ID& after) {
  if (s->length == 0) return false;
  ID last;
  s->LastValidID(&last);
  return last > after;
}

// Admits the pending entries the group reads of `targets` would record;
// false after the OOM reply.
bool admitDeliveries(Client* c, const ReadArgs& a, const ReadTarget* targets) {
  if (!a.group || a.noack) return true;
  uint64_t bytes = 0;
  for (size_t i = 0; i < a.numStreams; i++) {
    const ReadTarget& t = targets[i];
    if (!t.s || !t.id.IsMax() || !hasEntriesAfter(t.s, t.g->Last_id)) continue;
    ID start = t.g->Last_id;
    start.IncrID();
    bytes += NewPendingBytes(c, t.s, t.g, start, size_t(a.count));
  }
  return bytes == 0 || AdmitGrowth(c, bytes);
}

// Writes the entries of every stream that has some for the read, and
// gives how many streams; a group read's consumer is found or made here.
int64_t replyTargets(Client* c, const ReadArgs& a, Argv keys, ReadTarget* targets) {
  DeferredLen header;
  int64_t served = 0;
  for (size_t i = 0; i < a.numStreams; i++) {
    ReadTarget& t = targets[i];
    if (!t.s) continue;
    const Stream* s = t.s;
    ID after = t.id;
    const bool history = t.g && !t.id.IsMax();
    if (t.g && !history) {
      if (!hasEntriesAfter(s, t.g->Last_id)) continue;
      after = t.g->Last_id;
    } else if (!t.g && !hasEntriesAfter(s, after)) {
      continue;
    }
    if (served++ == 0) header = AddReplyDeferredLen(c);
    t.start = after;
    t.start.IncrID();
    if (c->resp == 2) AddReplyArrayLen(c, 2);
    AddReplyBulkCBuffer(c, keys[i]);
    t.consumer = t.g ? streamReadConsumer(c, keys[i], t.g, a.groupname, a.consumername) : nullptr;
    t.flags = a.noack ? stream::STREAM_RWR_NOACK : 0;
    if (history) t.flags |= stream::STREAM_RWR_HISTORY;
    t.written = ReplyWithStreamRange(c, s, t.start, nullptr, size_t(a.count), false, t.g, t.consumer, t.flags);
    if (t.g) CountChanges(c, 1);
  }
  if (served) SetDeferredAggregateLen(c, header, served, c->resp == 2 ? '*' : '%');
  return served;
}

}  // namespace

// XREAD [COUNT count] [BLOCK ms] STREAMS key ... ID ...
// XREADGROUP GROUP group consumer [COUNT count] [BLOCK ms] [NOACK] STREAMS key ... ID ...
void execXread(Client* c) {
  // Group state travels as XCLAIM / XGROUP; the read itself never does.
  c->AddFlags(define::CLIENT_PREVENT_PROP);
  Argv argv = c->Args();
  ReadArgs a;
  a.group = IsRow(c->cmd, RowId::Xreadgroup);
  if (!parseReadArgs(c, argv, &a)) return;

  ReadTarget fixed[STREAMID_STATIC_VECTOR_LEN];
  std::vector<ReadTarget> more;
  ReadTarget* targets = fixed;
  if (a.numStreams > STREAMID_STATIC_VECTOR_LEN) {
    more.resize(a.numStreams);
    targets = more.data();
  }
  Argv keys = argv.subspan(a.streamsArg, a.numStreams);
  Argv idTexts = argv.subspan(a.streamsArg + a.numStreams, a.numStreams);
  for (size_t i = 0; i < a.numStreams; i++)
    if (!lookupTarget(c, a, keys[i], idTexts[i], &targets[i])) return;
  if (!admitDeliveries(c, a, targets)) return;

  // The whole reply is written before any group changes: memory running
  // out while writing it leaves every group as it was.
  int64_t served = 0;
  AddReplyWhole(c, [&] { served = replyTargets(c, a, keys, targets); });
  if (served) {
    for (size_t i = 0; i < a.numStreams; i++) {
      ReadTarget& t = targets[i];
      if (!t.g || (t.flags & stream::STREAM_RWR_HISTORY) || t.written == 0) continue;
      const stream::PropInfo spi{keys[i], a.groupname};
      DeliverStreamRange(c, t.s, t.start, t.written, t.g, t.consumer, t.flags, &spi);
    }
    return;
  }
  if (!a.block || c->HasFlags(define::CLIENT_MULTI)) {
    AddReplyNullArray(c);
    return;
  }
  std::vector<ID> ids(a.numStreams);
  for (size_t i = 0; i < a.numStreams; i++) ids[i] = targets[i].id;
  StreamBlockRequest req;
  req.keys = keys;
  req.ids = ids.data();
  req.timeout = a.timeout;
  req.count = a.count ? a.count : XREAD_BLOCKED_DEFAULT_COUNT;
  req.group = a.group ? a.groupname : std::string_view();
  req.consumer = a.group ? a.consumername : std::string_view();
  req.noack = a.noack;
  up::BlockForStreams(c, req);
}

}  // namespace velk::engine
