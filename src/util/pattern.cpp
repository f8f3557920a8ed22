#include "util/pattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace velk::util {

namespace {

constexpr size_t kNone = ~size_t{0};
// Below this many text bytes the bit-parallel search beats the call of a
// substring search for a plain run of bytes.
constexpr size_t kSubstringSearchMin = 64;

constexpr unsigned char fold(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE))
    return static_cast<unsigned char>(c + 0x20);
  return c;
}

// A set of byte values.
struct ByteSet {
  uint64_t w[4] = {};

  void Add(unsigned c) { w[c >> 6] |= uint64_t{1} << (c & 63); }
  int Count() const { return std::popcount(w[0]) + std::popcount(w[1]) + std::popcount(w[2]) + std::popcount(w[3]); }
  // Empty when lo > hi.
  void AddRange(unsigned lo, unsigned hi) {
    for (unsigned i = 0; i < 4 && lo <= hi; i++) {
      const unsigned first = 64 * i, last = first + 63;
      if (hi < first || lo > last) continue;
      const unsigned a = (lo > first ? lo : first) - first, b = (hi < last ? hi : last) - first;
      const uint64_t upto = b == 63 ? ~uint64_t{0} : (uint64_t{1} << (b + 1)) - 1;
      w[i] |= upto & ~((uint64_t{1} << a) - 1);
    }
  }
  void Invert() {
    for (auto& x : w) x = ~x;
  }
  void Merge(const ByteSet& o) {
    for (int i = 0; i < 4; i++) w[i] |= o.w[i];
  }
};

// The bytes fold() changes: each maps to itself plus 0x20.
constexpr ByteSet upperBytes() {
  ByteSet u;
  for (unsigned c = 0; c < 256; c++)
    if (fold(static_cast<unsigned char>(c)) != c) u.w[c >> 6] |= uint64_t{1} << (c & 63);
  return u;
}
constexpr ByteSet kUpper = upperBytes();

// The bytes whose folded value lies in `f`.
ByteSet unfold(const ByteSet& f) {
  ByteSet r;
  for (int i = 0; i < 4; i++) {
    const uint64_t up = (f.w[i] >> 32) | (i < 3 ? f.w[i + 1] << 32 : 0);  // bit c: c + 0x20 in f
    r.w[i] = (f.w[i] & ~kUpper.w[i]) | (up & kUpper.w[i]);
  }
  return r;
}

// The bytes a plain pattern byte matches.
ByteSet byteElement(unsigned char b, bool nocase) {
  ByteSet s;
  if (!nocase) {
    s.Add(b);
    return s;
  }
  s.Add(fold(b));
  return unfold(s);
}

// A class from p[i], just past "[", up to its "]" or the pattern's end.
// An escaped member matches exactly; plain members and ranges fold.
ByteSet readClass(std::string_view p, size_t& i, bool nocase) {
  const size_t n = p.size();
  ByteSet exact, folded;
  bool negate = false;
  if (i < n && p[i] == '^') {
    negate = true;
    i++;
  }
  for (;;) {
    if (i >= n) break;  // unterminated: closed at the pattern's end
    const auto x = static_cast<unsigned char>(p[i]);
    if (x == '\\' && n - i >= 2) {
      exact.Add(static_cast<unsigned char>(p[i + 1]));
      i += 2;
    } else if (x == ']') {
      i++;
      break;
    } else if (n - i >= 3 && p[i + 1] == '-') {
      unsigned char lo = x, hi = static_cast<unsigned char>(p[i + 2]);
      if (lo > hi) std::swap(lo, hi);
      if (nocase)
        folded.AddRange(fold(lo), fold(hi));
      else
        exact.AddRange(lo, hi);
      i += 3;
    } else {
      if (nocase)
        folded.Add(fold(x));
      else
        exact.Add(x);
      i++;
    }
  }
  if (nocase) exact.Merge(unfold(folded));
  if (negate) exact.Invert();
  return exact;
}

// One pattern element: a star, or the set of bytes it matches.
struct Element {
  bool star = false;
  ByteSet set;
};

Element readElement(std::string_view p, size_t& i, bool nocase) {
  Element e;
  const auto x = static_cast<unsigned char>(p[i++]);
  switch (x) {
    case '*':
      e.star = true;
      break;
    case '?':
      e.set.Invert();
      break;
    case '[':
      e.set = readClass(p, i, nocase);
      break;
    case '\\':
      // A trailing backslash matches itself.
      e.set = byteElement(i < p.size() ? static_cast<unsigned char>(p[i++]) : x, nocase);
      break;
    default:
      e.set = byteElement(x, nocase);
  }
  return e;
}

// Calls f(c) for each byte in `s`.
template <class F>
void forEachByte(const ByteSet& s, F f) {
  for (unsigned i = 0; i < 4; i++)
    for (uint64_t bits = s.w[i]; bits; bits &= bits - 1) f(64 * i + static_cast<unsigned>(std::countr_zero(bits)));
}

// Bytes grouped so that every element seen so far matches all of a group
// or none of it.
struct Partition {
  std::array<uint8_t, 256> cls{};
  std::array<uint16_t, 256> size{256};
  size_t count = 1;
  std::array<uint16_t, 256> inside{};  // per group, members of the set being split by
  std::array<int16_t, 256> moved;      // per group, the group its members move to
  Partition() { moved.fill(-1); }

  // Back to one group of all bytes.
  void Reset() {
    cls.fill(0);
    std::fill(size.begin(), size.begin() + static_cast<ptrdiff_t>(count), 0);
    size[0] = 256;
    count = 1;
  }

  // Splits the groups `s` (of k bytes) cuts through. The smaller side of
  // `s` cuts alike.
  void Refine(ByteSet s, int k) {
    if (k == 0 || k == 256 || count == 256) return;
    if (k > 128) s.Invert();
    uint8_t touched[128];
    size_t nt = 0;
    forEachByte(s, [&](unsigned c) {
      if (inside[cls[c]]++ == 0) touched[nt++] = cls[c];
    });
    for (size_t i = 0; i < nt; i++)
      if (inside[touched[i]] != size[touched[i]]) moved[touched[i]] = static_cast<int16_t>(count++);
    forEachByte(s, [&](unsigned c) {
      const uint8_t g = cls[c];
      if (moved[g] < 0) return;
      cls[c] = static_cast<uint8_t>(moved[g]);
      size[g]--;
      size[cls[c]]++;
    });
    for (size_t i = 0; i < nt; i++) {
      inside[touched[i]] = 0;
      moved[touched[i]] = -1;
    }
  }
};

inline uint64_t bit(size_t p) { return uint64_t{1} << (p & 63); }

// The elements of one word of positions: bit p & 63 for the element
// ending at position p.
struct PendingWord {
  ByteSet sets[64];
  int16_t sizes[64];
  uint64_t used = 0;
};

// Appends the word's rows, and its map unless it equals the last one;
// returns the offsets of both.
std::pair<size_t, size_t> buildWord(const PendingWord& pw, Partition& part, std::vector<uint8_t>& maps,
                                    std::vector<uint64_t>& rows) {
  part.Reset();
  for (uint64_t u = pw.used; u; u &= u - 1) {
    const int p = std::countr_zero(u);
    part.Refine(pw.sets[p], pw.sizes[p]);
  }
  size_t map = maps.size();
  if (map >= 256 && std::equal(part.cls.begin(), part.cls.end(), maps.end() - 256))
    map -= 256;
  else
    maps.insert(maps.end(), part.cls.begin(), part.cls.end());
  const size_t base = rows.size();
  rows.resize(base + part.count, 0);
  // Sets of more than half the bytes: every row but those of the rest.
  uint64_t most = 0;
  std::array<uint64_t, 256> except;
  std::fill(except.begin(), except.begin() + static_cast<ptrdiff_t>(part.count), 0);
  for (uint64_t u = pw.used; u; u &= u - 1) {
    const unsigned p = static_cast<unsigned>(std::countr_zero(u));
    ByteSet s = pw.sets[p];
    if (pw.sizes[p] <= 128) {
      forEachByte(s, [&](unsigned c) { rows[base + part.cls[c]] |= bit(p); });
      continue;
    }
    most |= bit(p);
    s.Invert();
    forEachByte(s, [&](unsigned c) { except[part.cls[c]] |= bit(p); });
  }
  for (size_t g = 0; g < part.count; g++) rows[base + g] = (rows[base + g] | most) & ~except[g];
  return {map, base};
}

}  // namespace

// Elements are gathered a word of positions at a time; each word gets its
// own byte groups and rows.
Glob::Glob(std::string_view pattern, bool nocase) : text_(pattern) {
  PendingWord pw;
  Partition part;
  uint64_t stars = 0, single = 0;
  lits_.push_back(0);  // position 0 ends no element
  auto flush = [&] {
    auto [map, base] = buildWord(pw, part, maps_, rows_);
    words_.push_back(Word{map, base, single});
    stars_.push_back(stars);
    pw.used = stars = single = 0;
  };
  for (size_t i = 0; i < pattern.size();) {
    Element e = readElement(pattern, i, nocase);
    if (e.star) {
      stars |= bit(tokens_);
      continue;
    }
    const size_t p = ++tokens_;
    if ((p & 63) == 0) flush();
    pw.sets[p & 63] = e.set;
    pw.sizes[p & 63] = static_cast<int16_t>(e.set.Count());
    pw.used |= bit(p);
    unsigned only = 0;
    if (pw.sizes[p & 63] == 1) {
      forEachByte(e.set, [&](unsigned c) { only = c; });
      single |= bit(p);
    }
    lits_.push_back(static_cast<char>(only));
  }
  flush();
  words_.shrink_to_fit();
  maps_.shrink_to_fit();
  rows_.shrink_to_fit();
  stars_.shrink_to_fit();
  lits_.shrink_to_fit();
}

// The first star at position `pos` or after it; kNone when none.
size_t Glob::starFrom(size_t pos) const {
  for (size_t w = pos >> 6; w < stars_.size(); w++) {
    uint64_t bits = stars_[w];
    if (w == pos >> 6) bits &= ~(bit(pos) - 1);
    if (bits) return 64 * w + static_cast<size_t>(std::countr_zero(bits));
  }
  return kNone;
}

// Whether every element ending at positions from + 1 .. to matches one byte.
bool Glob::singlesOnly(size_t from, size_t to) const {
  for (size_t w = (from + 1) >> 6; w <= to >> 6; w++) {
    uint64_t need = ~uint64_t{0};
    if (w == (from + 1) >> 6) need &= ~(bit(from + 1) - 1);
    if (w == to >> 6 && (to & 63) != 63) need &= bit(to + 1) - 1;
    if ((words_[w].single & need) != need) return false;
  }
  return true;
}

// The last position in from + 1 .. to whose element matches one byte;
// kNone when there is none.
size_t Glob::lastSingle(size_t from, size_t to) const {
  for (size_t w = to >> 6;; w--) {
    uint64_t bits = words_[w].single;
    if (w == to >> 6 && (to & 63) != 63) bits &= bit(to + 1) - 1;
    if (w == (from + 1) >> 6) bits &= ~(bit(from + 1) - 1);
    if (bits) return 64 * w + 63 - static_cast<size_t>(std::countl_zero(bits));
    if (w == (from + 1) >> 6) return kNone;
  }
}

// Elements first .. first + k - 1 against the k bytes at s.
bool Glob::fits(size_t first, const unsigned char* s, size_t k, size_t* work) const {
  for (size_t i = 0; i < k; i++) {
    const size_t p = first + i + 1;
    ++*work;
    if (!(row(s[i], p >> 6) & bit(p))) return false;
  }
  return true;
}

// The elements between the stars at positions `from` and `to`, searched
// from s[pos] on, ending at or before s[limit]: the position just past the
// first place they match, or kNone.
size_t Glob::search(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const {
  if (pos >= limit) return kNone;
  if (limit - pos >= kSubstringSearchMin && singlesOnly(from, to)) return searchPlain(from, to, s, pos, limit, work);
  pos = earliestStart(from, to, s, pos, limit, work);
  if (pos == kNone) return kNone;
  if ((from >> 6) == (to >> 6)) return searchWord(from, to, s, pos, limit, work);
  return searchWords(from, to, s, pos, limit, work);
}

// A plain run of bytes in a long text: a linear substring search.
size_t Glob::searchPlain(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const {
  const size_t k = to - from;
  const void* at = ::memmem(s + pos, limit - pos, lits_.data() + from + 1, k);
  const size_t end = at ? static_cast<size_t>(static_cast<const unsigned char*>(at) - s) + k : kNone;
  *work += (at ? end : limit) - pos;
  return end;
}

// The last one-byte element's byte must stand at its place in a match:
// no match starts before its first occurrence, and with none in reach
// there is no match (kNone).
size_t Glob::earliestStart(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit,
                           size_t* work) const {
  const size_t k = to - from;
  if (limit - pos < k) return kNone;
  const size_t q = lastSingle(from, to);
  if (q == kNone) return pos;
  const size_t off = q - from - 1, span = limit - k - pos + 1;
  const auto* at = static_cast<const unsigned char*>(::memchr(s + pos + off, lits_[q], span));
  *work += at ? static_cast<size_t>(at - (s + pos + off)) + 1 : span;
  return at ? static_cast<size_t>(at - s) - off : kNone;
}

// The search within one word of positions. Bit p of the state: the
// elements from `from` up to p match the bytes just read.
size_t Glob::searchWord(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const {
  const uint8_t* map = maps_.data() + words_[from >> 6].map;
  const uint64_t* rows = rows_.data() + words_[from >> 6].base;
  const uint64_t start = bit(from), goal = bit(to);
  uint64_t d = start;
  for (size_t t = pos; t < limit; t++) {
    d = ((d << 1) & rows[map[s[t]]]) | start;
    if (d & goal) return *work += t + 1 - pos, t + 1;
  }
  *work += limit - pos;
  return kNone;
}

// The search across several words, the state one bit per position.
size_t Glob::searchWords(size_t from, size_t to, const unsigned char* s, size_t pos, size_t limit, size_t* work) const {
  const size_t lo = from >> 6, nw = (to >> 6) - lo + 1;
  const uint64_t start = bit(from), goal = bit(to);
  uint64_t local[16];
  std::vector<uint64_t> heap;
  uint64_t* d = local;
  if (nw > 16) {
    heap.resize(nw);
    d = heap.data();
  }
  for (size_t w = 0; w < nw; w++) d[w] = 0;
  d[0] = start;
  const Word* wd = words_.data() + lo;
  const uint8_t* maps = maps_.data();
  const uint64_t* rows = rows_.data();
  for (size_t t = pos; t < limit; t++) {
    const unsigned char c = s[t];
    for (size_t w = nw - 1; w > 0; w--)
      d[w] = ((d[w] << 1) | (d[w - 1] >> 63)) & rows[wd[w].base + maps[wd[w].map + c]];
    d[0] = ((d[0] << 1) & rows[wd[0].base + maps[wd[0].map + c]]) | start;
    *work += nw;
    if (d[nw - 1] & goal) return t + 1;
  }
  return kNone;
}

// Every element matches one byte, so the runs between stars have fixed
// lengths: the first is anchored at the start, the last at the end, and
// each one between takes its leftmost place, which leaves the most room
// to the rest.
bool Glob::Match(std::string_view text, size_t* steps) const {
  size_t work = 0;
  size_t* w = steps ? steps : &work;
  *w = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // An empty string matches only the empty pattern (a lone star included).
  if (n == 0) return text_.empty();
  if (n < tokens_) return false;
  size_t from = starFrom(0);
  if (from == kNone) return n == tokens_ && fits(0, s, n, w);
  if (!fits(0, s, from, w)) return false;
  size_t pos = from;
  for (;;) {
    const size_t to = starFrom(from + 1);
    if (to == kNone) {
      const size_t k = tokens_ - from;
      return n - pos >= k && fits(from, s + n - k, k, w);
    }
    pos = search(from, to, s, pos, n - (tokens_ - to), w);
    if (pos == kNone) return false;
    from = to;
  }
}

bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart, size_t patternLen,
                 size_t strLen, bool nocase) {
  return StringMatch(std::string_view(pattern + patternStart, patternLen), std::string_view(str + strStart, strLen),
                     nocase);
}

bool StringMatch(std::string_view pattern, std::string_view str, bool nocase) {
  return Glob(pattern, nocase).Match(str);
}

}  // namespace velk::util
