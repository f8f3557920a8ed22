// A pattern and a text from a client through the glob matcher. The first
// byte picks the case folding (bit 0) and, with the next two, where the
// pattern ends; the text is the rest, repeated up to 4 KB so that the
// searches for long texts run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool nocase = data[0] & 1;
  const size_t rest = size - 3;
  const size_t split = rest == 0 ? 0 : ((size_t{data[1]} << 8) | data[2]) % (rest + 1);
  std::string_view in(reinterpret_cast<const char*>(data + 3), rest);
  std::string pattern(in.substr(0, split));
  std::string_view piece = in.substr(split);
  std::string text;
  while (!piece.empty() && text.size() < 4096) text.append(piece);
  volatile bool m = velk::util::StringMatch(pattern, text, nocase);
  (void)m;
  return 0;
}
