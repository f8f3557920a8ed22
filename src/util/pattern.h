#pragma once
// Glob matching: * ? [...] [^...] ranges, backslash escapes, optional nocase.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::util {

// A pattern compiled once for many matches. Every element that matches one
// byte (a byte, "?", a class, an escape) becomes a set of bytes, with the
// case folding applied; stars sit between them. Matching runs the elements
// bit-parallel over the text, 64 per machine word, with no work budget:
// time is at most (text length) x (elements / 64 + 2) word steps.
struct Glob {
  explicit Glob(std::string_view pattern, bool nocase = false);

  const std::string& Text() const { return text_; }
  bool operator==(const Glob&) const = default;
  // Whether the whole of `s` matches. `steps`, when given, receives the
  // word steps the match took.
  bool Match(std::string_view s, size_t* steps = nullptr) const;

 private:
  bool fits(size_t first, const unsigned char* s, size_t k, size_t* work) const;
  size_t search(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t starFrom(size_t pos) const;
  const uint64_t* row(unsigned char c) const { return rows_.data() + size_t{cls_[c]} * words_; }

  std::string text_;
  size_t tokens_ = 0;  // elements that match one byte
  size_t words_ = 1;   // 64-bit words per row: positions 0..tokens_
  // Bytes every element treats alike share one row.
  std::array<uint8_t, 256> cls_{};
  // Row r, bit j + 1: element j matches the bytes of class r.
  std::vector<uint64_t> rows_;
  // Bit p: a star stands after the first p elements.
  std::vector<uint64_t> stars_;
};

// Compiles and matches once: patternLen bytes of the pattern from
// patternStart against strLen bytes of the string from strStart.
bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart,
                 size_t patternLen, size_t strLen, bool nocase);

// Compiles and matches once: full pattern against full string.
bool StringMatch(std::string_view pattern, std::string_view str, bool nocase = false);

}  // namespace velk::util
