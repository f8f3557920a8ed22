// Memory hints for the clients of a pass.
#include "engine/net/prefetch.h"

#include <algorithm>
#include <cstddef>

#include "engine/net/client.h"

namespace velk::engine {

namespace {

// Unparsed bytes of a client brought in before it runs.
constexpr size_t kPrefetchQueryBytes = 2048;

// Lines of the client record before its reply buffer.
void prefetchRecord(const Client* c) {
  const char* p = reinterpret_cast<const char*>(c);
  const char* end = reinterpret_cast<const char*>(c->buf);
  for (; p < end; p += 64) __builtin_prefetch(p, 1);
}

// The bytes a client's next requests and replies go through.
void prefetchBuffers(const Client* c) {
  if (const QueryBuf* qb = c->querybuf.get(); qb && qb->data && static_cast<size_t>(c->qb_pos) < qb->len) {
    const char* from = qb->data + c->qb_pos;
    const size_t n = std::min<size_t>(qb->len - static_cast<size_t>(c->qb_pos), kPrefetchQueryBytes);
    // Read, not hinted: a hint here was often dropped (the bytes still
    // missed at the scan). The reads go out together and cost about one miss.
    unsigned char acc = 0;
    for (size_t off = 0; off < n; off += 64) acc ^= static_cast<unsigned char>(from[off]);
    asm volatile("" : : "r"(acc));
  }
  if (c->bufpos < PROTO_REPLY_CHUNK_BYTES) __builtin_prefetch(c->buf + c->bufpos, 1);
}

}  // namespace

void PrefetchPendingClients(const std::list<Client*>& pending) {
  auto it = pending.begin();
  if (it == pending.end() || !*it) return;
  prefetchBuffers(*it);
  if (++it == pending.end() || !*it) return;
  __builtin_prefetch((*it)->querybuf.get());
  if (++it == pending.end() || !*it) return;
  prefetchRecord(*it);
}

}  // namespace velk::engine
