#pragma once
// One fuzzing step for the reply reader: the input is fed in pieces whose
// sizes come from its own first byte, and every reply is taken out.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "hidudod/reader.h"

namespace velk::hidudod {

struct FuzzResult {
  int replies = 0;
  int error = 0;
  // What the shared budget still counted once the reader was gone: 0.
  int64_t leftCharged = 0;
};

// Feeds the input in pieces and takes every reply out.
inline void fuzzReaderFeed(dudodReader* r, const uint8_t* data, size_t size, FuzzResult* res) {
  size_t step = size ? 1 + data[0] % 7 : 1;
  for (size_t off = 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    if (DudodReaderFeed(r, reinterpret_cast<const char*>(data + off), n) != DUDOD_OK) break;
    for (;;) {
      ReplyPtr reply;
      if (DudodReaderGetReply(r, &reply) != DUDOD_OK) {
        res->error = 1;
        return;
      }
      if (!reply) break;
      res->replies++;
    }
  }
}

// With `tightBounds` the second byte also sets small bounds of one reply's
// items, bytes and depth, and of a budget shared with a second reader, so
// that short inputs reach them.
inline FuzzResult FuzzReaderOnce(const uint8_t* data, size_t size, bool tightBounds = false) {
  FuzzResult res;
  auto budget = std::make_shared<dudodBudget>();
  {
    auto r = NewReader();
    auto other = NewReader();
    if (tightBounds && size > 1) {
      r->maxreplyelements = 1 + data[1] % 32;
      r->maxreplybytes = 8 + data[1] * 2;
      r->maxdepth = 1 + data[1] % 8;
      budget->limit = 1024 + data[1] * 16;
      DudodReaderShareBudget(r.get(), budget, data[1] % 4 * 512);
      DudodReaderShareBudget(other.get(), budget, 0);
      DudodReaderFeed(other.get(), "*2\r\n", 4);  // holds a part of the budget
      DudodReaderGetReply(other.get(), nullptr);
    }
    fuzzReaderFeed(r.get(), data, size, &res);
  }
  res.leftCharged = budget->used;
  return res;
}

}  // namespace velk::hidudod
