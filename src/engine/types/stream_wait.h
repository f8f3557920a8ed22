#pragma once
// What an XREAD/XREADGROUP reader blocks on; the blocking registry takes it
// through the table of upward calls.
#include <cstdint>
#include <string_view>

#include "datastruct/stream/id.h"
#include "engine/net/client.h"

namespace velk::engine {

struct StreamBlockRequest {
  Argv keys;
  const stream::ID* ids = nullptr;  // per key: the ID the reader waits after
  int64_t timeout = 0;              // absolute deadline in ms, 0 for none
  int64_t count = 0;                // entries per stream when served
  std::string_view group;           // empty for XREAD
  std::string_view consumer;
  bool noack = false;
};

}  // namespace velk::engine
