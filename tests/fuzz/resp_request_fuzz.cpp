// Bytes from a client through the request parser: the query buffer is fed
// in chunks and parsed as the read handler does, each request taken is
// handed to a recorder instead of the command table. The first input byte
// picks the chunk size (bits 0-3) and whether the client has authenticated
// (bit 4).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "../engine/engine_fixture.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"
#include "engine/net/loopconf.h"
#include "engine/net/networking.h"
#include "log/log.h"

namespace {

using namespace velk::engine;

// Reads every byte of every argument, so a view outside its slab shows.
int recordRequest(Client* c) {
  volatile unsigned sum = 0;
  for (int i = 0; i < c->argc; i++)
    for (char ch : c->argv[i]) sum = sum + static_cast<unsigned char>(ch);
  return velk::define::C_OK;
}

size_t chunkSize(uint8_t b) {
  static constexpr size_t kSizes[16] = {1, 2, 3, 5, 7, 11, 16, 31, 64, 100, 255, 512, 1024, 4096, 16384, 1 << 20};
  return kSizes[b & 15];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk::log::InitLog("", velk::define::LEVEL_FATAL, false);
  static auto cf = std::make_shared<velk::conf::Conf>();
  velk::engine::testing::SetTestConf(*cf);
  cf->ClientQueryBufferLimit = 1ULL << 30;
  cf->ProtoMaxBulkLen = 512ULL << 20;
  velk::conf::PublishConf(cf);
  RefreshLoopConf();
  static std::unique_ptr<Server> server;
  velk::util::Error err;
  if (!velk::engine::testing::NewTestEngine("", cf->MaxClients, &server, &err)) __builtin_trap();
  Upcalls u = UpcallsForTest();
  u.processCommand = recordRequest;
  u.DefaultUserNeedsAuth = [] { return true; };
  InstallUpcalls(u);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  velk::util::Error err;
  Client* c = NewClient(nullptr, &err);
  if (!c) __builtin_trap();
  c->authenticated = (data[0] & 16) == 0;
  const size_t step = chunkSize(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at < rest.size() && !c->HasFlags(CLIENT_CLOSE_AFTER_REPLY); at += step) {
    std::string_view chunk = rest.substr(at, step);
    QueryBuf& qb = *c->querybuf;
    qb.MakeRoomFor(chunk.size());
    std::memcpy(qb.data + qb.len, chunk.data(), chunk.size());
    qb.len += chunk.size();
    processInputBuffer(c);
  }
  FreeClient(c);
  return 0;
}
