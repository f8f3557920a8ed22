#include "engine/types/stream_block.h"

#include "engine/net/reply.h"
#include "engine/types/stream.h"

namespace velk::engine {

void BlockForStreams(Client* c, const StreamBlockRequest&) {
  // No blocking registry in this build: refuse rather than pretend to wait.
  AddReplyError(c, "blocking stream reads are not available");
}

void StreamBlockProcess(Client*, stream::Stream*, std::string_view) {}

}  // namespace velk::engine
