#pragma once
// The relay loops of the proxy: each owns the connections handed to it and
// moves bytes between their two sides on readiness events.
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <vector>

#include "proxy/proxy.h"

namespace velk::proxy {

// Connections handed over, taken by the loop when its wake-up descriptor
// fires.
// Its descriptors are closed with it: only a loop whose thread never
// started (or ended) is destroyed.
struct RelayLoop {
  int ep = -1;
  int wake = -1;
  std::mutex mu;
  std::vector<Proxy*> incoming;

  RelayLoop() = default;
  RelayLoop(const RelayLoop&) = delete;
  RelayLoop& operator=(const RelayLoop&) = delete;
  ~RelayLoop();
};

struct RelayPool {
  std::vector<std::unique_ptr<RelayLoop>> loops;
  std::atomic<unsigned> next{0};
};

// Loops for the CPUs this process may run on (at most 4), each on a thread
// of its own that lives as long as the process; null with `err` when none
// can start. Out of memory before any loop runs: throws, holding nothing.
std::shared_ptr<RelayPool> StartRelays(util::Error* err);
// What ended a connection, for its log line: "out of memory" for a failed
// allocation, else the exception's own text.
inline const char* EndedBy(const std::exception& e) {
  return dynamic_cast<const std::bad_alloc*>(&e) ? "out of memory" : e.what();
}
// Hands a connection whose sides are connected (and handshaken) to the next
// loop; from then on the loop owns it.
void HandOver(RelayPool* pool, Proxy* p);

}  // namespace velk::proxy
