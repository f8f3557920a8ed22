#pragma once
// Memory hints for pipelined requests: before a batch of requests runs, the
// key of each one is looked up without touching anything, so the table
// buckets, entries and values are on their way to the cache together rather
// than one miss after another. The scan also lays out where each request's
// arguments lie, so the parse takes them without reading the framing again,
// and hashes each key once for the lookup to reuse.
#include <cstddef>

#include "engine/net/prefetch.h"

namespace velk::engine {

// Scans up to kPrefetchBatch complete requests in the client's query buffer
// from the parse position and prefetches the key (second argument) of each
// in the client's database. Returns the buffer offset the scan reached;
// nothing is hinted when fewer than two requests are waiting, nor for a
// client an I/O thread is reading for. Changes nothing but the cache (and
// *scan, when given, which receives the requests found).
size_t PrefetchQueuedKeys(const Client* c, RequestScan* scan = nullptr);

}  // namespace velk::engine
