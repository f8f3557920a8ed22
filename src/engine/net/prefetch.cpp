// Memory hints for pipelined requests.
#include "engine/net/prefetch.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/net/client.h"
#include "engine/keyspace/db.h"
#include "engine/net/networking.h"

namespace velk::engine {

namespace {

// Requests with more arguments are not scanned for hints.
constexpr int64_t kScanMaxArgs = 64;

// A "<prefix><digits>\r\n" line at p (before end): its value, or -1 when the
// line is not complete or not of that form; *next gets the byte after it.
int64_t scanHeader(const char* p, const char* end, char prefix, const char** next) {
  if (p >= end || *p != prefix) return -1;
  p++;
  int64_t v = 0;
  const char* digits = p;
  while (p < end && *p >= '0' && *p <= '9') {
    if (p - digits >= 12) return -1;
    v = v * 10 + (*p - '0');
    p++;
  }
  if (p == digits || end - p < 2 || p[0] != '\r' || p[1] != '\n') return -1;
  *next = p + 2;
  return v;
}

// One complete multibulk request at p: its end, or null. *key gets its
// second argument (empty when it has fewer).
const char* scanRequest(const char* p, const char* end, std::string_view* key) {
  int64_t argc = scanHeader(p, end, '*', &p);
  if (argc <= 0 || argc > kScanMaxArgs) return nullptr;
  *key = {};
  for (int64_t i = 0; i < argc; i++) {
    int64_t len = scanHeader(p, end, '$', &p);
    if (len < 0 || end - p < len + 2) return nullptr;
    if (i == 1) *key = std::string_view(p, static_cast<size_t>(len));
    p += len + 2;
  }
  return p;
}

struct Hint {
  std::string_view key;
  uint64_t hash;
};

void prefetchValue(const dict::DictEntry* de) {
  if (!de) return;
  const auto* v = static_cast<const char*>(de->GetVal());
  if (!v) return;
  // The header and a short embedded string may straddle two lines.
  __builtin_prefetch(v);
  __builtin_prefetch(v + 63);
}

}  // namespace

size_t PrefetchQueuedKeys(const Client* c) {
  const QueryBuf* qb = c->querybuf.get();
  size_t from = static_cast<size_t>(c->qb_pos);
  // An I/O thread parsing ahead of the loop leaves the tables alone.
  if (!qb || !c->db || from >= qb->len || c->HasFlags(CLIENT_PENDING_READ)) return from;
  const char* begin = qb->data;
  const char* end = qb->data + qb->len;
  const char* p = begin + from;
  Hint hints[kPrefetchBatch];
  size_t n = 0, requests = 0;
  while (requests < kPrefetchBatch && p < end) {
    std::string_view key;
    const char* next = scanRequest(p, end, &key);
    if (!next) break;
    p = next;
    requests++;
    if (!key.empty()) hints[n++].key = key;
  }
  if (requests < 2) return static_cast<size_t>(p - begin);
  const dict::Dict* keys = c->db->dict.get();
  if (keys->Size() == 0) return static_cast<size_t>(p - begin);
  for (size_t i = 0; i < n; i++) {
    hints[i].hash = keys->KeyHash(hints[i].key);
    keys->PrefetchBucket(hints[i].hash);
  }
  for (size_t i = 0; i < n; i++) keys->PrefetchChainHead(hints[i].hash, hints[i].key.size());
  for (size_t i = 0; i < n; i++) prefetchValue(keys->Peek(hints[i].key, hints[i].hash));
  return static_cast<size_t>(p - begin);
}

}  // namespace velk::engine
