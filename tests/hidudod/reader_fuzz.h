#pragma once
// One fuzzing step for the reply reader: the input is fed in pieces whose
// sizes come from its own first byte, and every reply is taken out.
#include <cstddef>
#include <cstdint>

#include "hidudod/reader.h"

namespace velk::hidudod {

struct FuzzResult {
  int replies = 0;
  int error = 0;
};

// With `tightBounds` the second byte also sets small bounds of one reply's
// items and bytes, so that short inputs reach them.
inline FuzzResult FuzzReaderOnce(const uint8_t* data, size_t size, bool tightBounds = false) {
  FuzzResult res;
  auto r = NewReader();
  size_t step = size ? 1 + data[0] % 7 : 1;
  if (tightBounds && size > 1) {
    r->maxreplyelements = 1 + data[1] % 32;
    r->maxreplybytes = 8 + data[1] * 2;
  }
  for (size_t off = 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    if (DudodReaderFeed(r.get(), reinterpret_cast<const char*>(data + off), n) != DUDOD_OK) break;
    for (;;) {
      ReplyPtr reply;
      if (DudodReaderGetReply(r.get(), &reply) != DUDOD_OK) {
        res.error = 1;
        return res;
      }
      if (!reply) break;
      res.replies++;
    }
  }
  return res;
}

}  // namespace velk::hidudod
