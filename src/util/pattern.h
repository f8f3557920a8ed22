#pragma once
// Glob matching: * ? [...] [^...] ranges, backslash escapes, optional nocase.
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
// time is at most (text length) x (elements / 64 + 2) word steps. The
// compiled form holds one byte map and row set per 64 elements: at most
// about 14 bytes per pattern byte, far less for patterns of few distinct
// bytes.
struct Glob {
  explicit Glob(std::string_view pattern, bool nocase = false);

  const std::string& Text() const { return text_; }
  // Heap bytes the compiled form holds (besides the text).
  size_t HeldBytes() const {
    return words_.capacity() * sizeof(Word) + maps_.capacity() + rows_.capacity() * sizeof(uint64_t) +
           stars_.capacity() * sizeof(uint64_t) + lits_.capacity();
  }
  bool operator==(const Glob&) const = default;
  // Whether the whole of `s` matches. `steps`, when given, receives the
  // word steps the match took.
  bool Match(std::string_view s, size_t* steps = nullptr) const;

 private:
  // Positions 0..tokens_ (elements matched so far), 64 to a word. The bytes
  // every element of a word treats alike share a group and a row; bit p of
  // a row is set when the element ending at position p matches the group.
  struct Word {
    size_t map = 0;       // offset of the word's byte -> group map in maps_
    size_t base = 0;      // the word's first row in rows_
    uint64_t single = 0;  // bit p: the element ending at p matches one byte, lits_[p]
    bool operator==(const Word&) const = default;
  };

  uint64_t row(unsigned char c, size_t w) const {
    const Word& x = words_[w];
    return rows_[x.base + maps_[x.map + c]];
  }
  bool fits(size_t first, const unsigned char* s, size_t k, size_t* work) const;
  size_t search(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t searchPlain(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t earliestStart(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t searchWord(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t searchWords(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const;
  size_t starFrom(size_t pos) const;
  bool singlesOnly(size_t from, size_t to) const;
  size_t lastSingle(size_t from, size_t to) const;

  std::string text_;
  size_t tokens_ = 0;
  std::vector<Word> words_;
  std::vector<uint8_t> maps_;  // 256 bytes each; a word reuses the map before it when equal
  std::vector<uint64_t> rows_;
  std::vector<uint64_t> stars_;  // bit p: a star stands at position p
  std::string lits_;             // by position: the byte of a one-byte element
};

// Compiles and matches once: patternLen bytes of the pattern from
// patternStart against strLen bytes of the string from strStart.
bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart, size_t patternLen,
                 size_t strLen, bool nocase);

// Compiles and matches once: full pattern against full string.
bool StringMatch(std::string_view pattern, std::string_view str, bool nocase = false);

}  // namespace velk::util
