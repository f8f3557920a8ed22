// XINFO STREAM|GROUPS|CONSUMERS|HELP.
#include "engine/types/stream.h"
#include "engine/types/stream_cmd.h"
#include "engine/types/typecmd.h"

namespace velk::engine {

using stream::ConsumerGroup;
using stream::ID;
using stream::Stream;
using streamcmd::Of;
using streamcmd::ReplyID;

namespace {

// Answers XINFO for a stream, its groups or the consumers of one group. execXinfo deals with HELP
// first, then finds the key, checks its type and hands a const view of the stream to the reply
// writer for the subcommand. The writers send each map or array length before its elements, so a
// field added to a reply needs the count above it raised too.
bool is(std::string_view a, std::string_view b) { return util::EqualFold(a, b); }

void replyStream(Client* c, const Stream* s) {
  // Seven pairs: the five fields written next, then first-entry and last-entry from the loop.
  AddReplyMapLen(c, 7);
  AddReplyBulkCBuffer(c, "length");
  AddReplyLongLong(c, int64_t(s->length));
  AddReplyBulkCBuffer(c, "radix-tree-keys");
  AddReplyLongLong(c, s->rx.numele);
  AddReplyBulkCBuffer(c, "radix-tree-nodes");
  AddReplyLongLong(c, s->rx.numnodes);
  AddReplyBulkCBuffer(c, "groups");
  AddReplyLongLong(c, int64_t(s->NumGroups()));
  AddReplyBulkCBuffer(c, "last-generated-id");
  ReplyID(c, s->last_id);
  const ID max = stream::MaxID();
  for (bool rev : {false, true}) {
    AddReplyBulkCBuffer(c, rev ? "last-entry" : "first-entry");
    // A count of 1 over the whole ID range gives the oldest entry going forward and the newest in
    // reverse. An empty stream writes nothing, so a null has to fill the slot the key has opened.
    if (ReplyWithStreamRange(c, s, stream::MinID(), &max, 1, rev, nullptr, nullptr, stream::STREAM_RWR_RAWENTRIES) == 0)
      AddReplyNull(c);
  }
}

void replyGroups(Client* c, const Stream* s) {
  // The group tree may not exist at all, so it is tested before Size() and the iterator use it.
  if (!s->cgroups) {
    AddReply(c, util::Shared.EmptyArray);
    return;
  }
  AddReplyArrayLen(c, s->cgroups->Size());
  rax::Iterator ri;
  ri.Start(s->cgroups.get());
  ri.Seek("^", nullptr, 0);
  while (ri.Next() && !ReplyBuildingStopped(c)) {
    const auto* g = static_cast<const ConsumerGroup*>(ri.Data());
    AddReplyMapLen(c, 4);
    AddReplyBulkCBuffer(c, "name");
    AddReplyBulkCBuffer(c, ri.KeyView());
    AddReplyBulkCBuffer(c, "consumers");
    AddReplyLongLong(c, g->Consumers.Size());
    AddReplyBulkCBuffer(c, "pending");
    AddReplyLongLong(c, g->Pel.Size());
    AddReplyBulkCBuffer(c, "last-delivered-id");
    ReplyID(c, g->Last_id);
  }
  ri.Stop();
}

void replyConsumers(Client* c, const ConsumerGroup* g) {
  const int64_t now = util::MsTime();
  AddReplyArrayLen(c, g->Consumers.Size());
  rax::Iterator ri;
  ri.Start(&g->Consumers);
  ri.Seek("^", nullptr, 0);
  while (ri.Next() && !ReplyBuildingStopped(c)) {
    const auto* consumer = static_cast<const stream::Consumer*>(ri.Data());
    int64_t idle;
    // If the clock has moved back since the consumer was seen, the difference is negative: now
    // 1000 and seen 1500 would give -500, which is reported as 0, as is an overflow.
    if (__builtin_sub_overflow(now, consumer->Seen_time, &idle) || idle < 0) idle = 0;
    AddReplyMapLen(c, 3);
    AddReplyBulkCBuffer(c, "name");
    AddReplyBulkCBuffer(c, consumer->Name);
    AddReplyBulkCBuffer(c, "pending");
    AddReplyLongLong(c, consumer->Pel.Size());
    AddReplyBulkCBuffer(c, "idle");
    AddReplyLongLong(c, idle);
  }
  ri.Stop();
}

}  // namespace

// XINFO CONSUMERS key group | GROUPS key | STREAM key | HELP
void execXinfo(Client* c) {
  Argv argv = c->Args();
  const int argc = c->argc;
  if (is(argv[1], "HELP")) {
    AddReplyArrayLen(c, 4);
    AddReplyStatus(c, "CONSUMERS <key> <groupname>  -- Show consumer groups of group <groupname>.");
    AddReplyStatus(c, "GROUPS <key>                 -- Show the stream consumer groups.");
    AddReplyStatus(c, "STREAM <key>                 -- Show information about the stream.");
    AddReplyStatus(c, "HELP                         -- Print this help.");
    return;
  }
  // HELP has already returned with only two arguments; from here argv[2] is read as the key.
  if (argc < 3) {
    AddReplyError(c, "syntax error, try 'XINFO HELP'");
    return;
  }
  // XINFO only reads the stream (through a const view below); its key is
  // looked up with the write lookup, as specified.
  DataEntry* o = c->db->lookupKeyWrite(argv[2]);
  if (!o) {
    AddReply(c, util::Shared.NoKeyErr);
    return;
  }
  if (typecmd::WrongType(c, o, define::OBJ_STREAM)) return;
  const Stream* s = Of(static_cast<const DataEntry*>(o));
  // The argument count is part of each match, so GROUPS with an extra word ends in the syntax
  // error. The key is looked up before this, so an unknown subcommand on a missing key reports the
  // missing key.
  if (is(argv[1], "CONSUMERS") && argc == 4) {
    const ConsumerGroup* g = s->LookupCG(argv[3]);
    if (!g) {
      streamcmd::ReplyNoGroupName(c, argv[3], argv[2]);
      return;
    }
    replyConsumers(c, g);
  } else if (is(argv[1], "GROUPS") && argc == 3) {
    replyGroups(c, s);
  } else if (is(argv[1], "STREAM") && argc == 3) {
    replyStream(c, s);
  } else {
    AddReply(c, util::Shared.SyntaxErr);
  }
}

}  // namespace velk::engine
