// Stream readers in the blocking registry: blocking XREAD/XREADGROUP on
// their keys, and serving them when XADD signals a key.
#include <vector>

#include "engine/block/block.h"
#include "engine/command/memlimit.h"
#include "engine/net/reply.h"
#include "engine/types/stream.h"
#include "engine/types/stream_wait.h"
#include "engine/types/stream_cmd.h"

namespace velk::engine {

using stream::ID;

// The cast is unchecked, so the entry must hold a stream. A stream may exist without entries,
// hence the length test.
bool StreamHasEntries(const DataEntry* o) { return static_cast<const stream::Stream*>(o->Value())->length > 0; }

// `req.ids` must have an entry for each key, matched by index. blockForKeys runs first because the
// XREAD details are then written into the client's blocking state. An empty group name marks a
// plain XREAD.
void BlockForStreams(Client* c, const StreamBlockRequest& req) {
  std::vector<StreamWaitID> ids(req.keys.size());
  for (size_t i = 0; i < ids.size(); i++) ids[i] = {req.ids[i].ms, req.ids[i].seq};
  blockForKeys(c, define::BLOCKED_STREAM, req.keys, req.timeout, {}, listPos{}, ids);
  blockingState& bs = *c->bpop;
  bs.xread_count = int(req.count > INT32_MAX ? INT32_MAX : req.count);
  bs.xread_group.assign(req.group);
  bs.xread_consumer.assign(req.consumer);
  bs.xread_group_noack = req.noack ? 1 : 0;
}

// Serves a client blocked on `key` for stream entries, or leaves it blocked.
void StreamBlockProcess(Client* c, std::string_view key, DataEntry* o) {
  // A client waiting for another kind of data stays blocked.
  if (c->btype != define::BLOCKED_STREAM) return;
  stream::Stream* s = streamcmd::Of(o);
  blockingState& bs = *c->bpop;
  auto it = bs.keys.find(std::string(key));
  if (it == bs.keys.end()) return;
  ID after{it->second.stream_ms, it->second.stream_seq};
  stream::ConsumerGroup* g = nullptr;
  // A group reader continues from the group's present position, not from the ID stored when it
  // blocked, since other consumers may have advanced the group meanwhile.
  if (!bs.xread_group.empty()) {
    g = s->LookupCG(bs.xread_group);
    if (!g) {
      AddReplyError(c, "-NOGROUP the consumer group this client was blocked on no longer exists");
      UnBlockClient(c);
      return;
    }
    after = g->Last_id;
  }
  if (s->last_id <= after) return;

  // The range includes its start, so it begins one past the last entry seen: after 5-3 it starts
  // at 5-4.
  ID start = after;
  start.IncrID();
  // Without NOACK each delivery adds pending entries, so their memory is admitted first. A refusal
  // ends the wait before the consumer is looked up or the group changed.
  if (g && !bs.xread_group_noack) {
    const uint64_t bytes = NewPendingBytes(c, s, g, start, size_t(bs.xread_count));
    if (bytes && !AdmitGrowth(c, bytes)) {
      UnBlockClient(c);
      return;
    }
  }
  stream::Consumer* consumer = g ? streamReadConsumer(c, key, g, bs.xread_group, bs.xread_consumer) : nullptr;
  const int flags = bs.xread_group_noack ? stream::STREAM_RWR_NOACK : 0;
  // The reply is whole before the group changes.
  size_t written = 0;
  AddReplyWhole(c, [&] {
    if (c->resp == 2) {
      AddReplyArrayLen(c, 1);
      AddReplyArrayLen(c, 2);
    } else {
      AddReplyMapLen(c, 1);
    }
    AddReplyBulkCBuffer(c, key);
    written = ReplyWithStreamRange(c, s, start, nullptr, size_t(bs.xread_count), false, g, consumer, flags);
  });
  // `written` limits the group's update to the entries that went into the reply. A plain XREAD has
  // no group to change.
  if (g) {
    const stream::PropInfo spi{key, bs.xread_group};
    DeliverStreamRange(c, s, start, written, g, consumer, flags, &spi);
  }
  UnBlockClient(c);
}

}  // namespace velk::engine
