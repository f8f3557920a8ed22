// A pattern and a text from a client through the glob matcher, whose answer
// must be the one the reference matcher reads from the rules. The first
// byte picks the case folding (bit 0) and, with the next two, where the
// pattern ends; the text is the rest, repeated up to 4 KB so that the
// searches for long texts run too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../util/glob_reference.h"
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
  const velk::util::Glob glob(pattern, nocase);
  const bool want = velk::test::ReferenceMatch(pattern, text, nocase);
  // The whole text, and a short piece of it through the same compiled form.
  if (glob.Match(text) != want) abort();
  const std::string_view head = std::string_view(text).substr(0, piece.size());
  if (glob.Match(head) != velk::test::ReferenceMatch(pattern, head, nocase)) abort();
  return 0;
}
