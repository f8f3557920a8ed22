// Bytes from a peer through the client's reply reader: fed in pieces whose
// size the first byte picks, every complete reply taken out; an odd second
// byte also picks small bounds of a reply's items, bytes and depth and of a
// shared budget, which must count nothing once the reader is gone.
#include <cstddef>
#include <cstdint>

#include "../hidudod/reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk::hidudod::FuzzResult r = velk::hidudod::FuzzReaderOnce(data, size, size > 1 && (data[1] & 1));
  if (r.leftCharged != 0) __builtin_trap();
  return 0;
}
