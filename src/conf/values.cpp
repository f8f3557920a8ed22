// What each setting takes: the words for it, and the check of a number
// against the range its code holds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "conf/config.h"
#include "util/util.h"

namespace velk::conf {

namespace {

std::string intText(int64_t v) { return std::to_string(v); }

// A byte count in the largest unit that holds it exactly.
std::string bytesText(uint64_t v) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit units[] = {{1ull << 30, "gb"}, {1ull << 20, "mb"}, {1ull << 10, "kb"}};
  // Units run from largest to smallest and the first exact divisor wins: 2097152 gives "2mb",
  // while 1536 stays "1536". Zero is kept out because it divides by every unit and would read
  // "0gb".
  for (const Unit& u : units)
    if (v != 0 && v % u.size == 0) return std::to_string(v / u.size) + u.name;
  return std::to_string(v);
}

std::string rangeText(const Values& v) {
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  switch (v.kind) {
    case Values::Int:
      // The int64 extremes stand for a missing bound. When only the lower one is missing the text
      // is "at most hi"; a finite lower bound prints both ends as numbers.
      if (v.lo == min && v.hi == max) return "any integer";
      if (v.lo == min) return "at most " + intText(v.hi);
      return intText(v.lo) + " to " + intText(v.hi);
    case Values::Bytes: {
      std::string hi = bytesText(v.bhi);
      // The unit names end in 'b' and a bare number ends in a digit, so the last character tells
      // whether " bytes" must be added.
      bool unit = hi.back() == 'b';
      return "a size of " + bytesText(v.blo) + " to " + hi + (unit ? "" : " bytes");
    }
    case Values::Real:
      return (v.loOpen ? "above " + RealText(v.flo) + " up to " : RealText(v.flo) + " to ") + RealText(v.fhi);
    case Values::Time: {
      std::string hi = read::FormatDuration(Duration{v.hi});
      std::string top = (v.hiOpen ? "below " : "at most ") + hi;
      return v.lo == min ? top : "from " + read::FormatDuration(Duration{v.lo}) + ", " + top;
    }
    case Values::Text:
      break;
  }
  return std::string(v.words);
}

// The refusal of field `f`: its own error value, or one naming it, told
// what the setting takes.
Error refusal(const SectionDecl& s, const FieldDecl& f, const Error* own) {
  Error base = own ? *own
                   : Error::New("ERR " + std::string(s.fileName) + " " + std::string(f.name) +
                                " conf item is out of range");
  return base.With(Allows(s, f));
}

// A value below the range (or no number at all) and one above it.
Error below(const SectionDecl& s, const FieldDecl& f) { return refusal(s, f, f.values.err); }
Error above(const SectionDecl& s, const FieldDecl& f) { return refusal(s, f, f.values.errAbove); }

Error checkInt(const SectionDecl& s, const FieldDecl& f, int64_t v) {
  if (v < f.values.lo) return below(s, f);
  if (v > f.values.hi) return above(s, f);
  return {};
}

Error checkBytes(const SectionDecl& s, const FieldDecl& f, const std::string& text) {
  const Values& r = f.values;
  // The field holds the size as text, so it must parse before it can be compared with the range.
  uint64_t n = 0;
  std::string why;
  // Without an error of its own, the size's error says why.
  if (!util::Memtoll(text, &n, &why)) return (r.err ? *r.err : Error::New(why)).With(Allows(s, f));
  if (n < r.blo) return below(s, f);
  if (n > r.bhi) return above(s, f);
  return {};
}

Error checkReal(const SectionDecl& s, const FieldDecl& f, float v) {
  const Values& r = f.values;
  // NaN needs its own test: with a closed lower bound both v < flo and v > fhi are false for it,
  // and it would pass as in range.
  if (std::isnan(v) || (r.loOpen ? !(v > r.flo) : v < r.flo)) return below(s, f);
  if (v > r.fhi) return above(s, f);
  return {};
}

Error checkTime(const SectionDecl& s, const FieldDecl& f, Duration d) {
  const Values& r = f.values;
  int64_t v = d.count();
  if (v < r.lo) return below(s, f);
  // An open upper bound refuses hi itself: with hi at 100, a count of 100 fails when hiOpen is set
  // and passes otherwise.
  if (r.hiOpen ? v >= r.hi : v > r.hi) return above(s, f);
  return {};
}

}  // namespace

std::string RealText(float v) {
  char buf[40];
  // Tries more digits until the text parses back to the same value, giving the shortest such form:
  // 0.75 prints as "0.8" with one digit, which differs, then as "0.75". Seventeen digits are
  // enough for every finite double.
  for (int digits = 1; digits <= 17; digits++) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
    if (std::strtod(buf, nullptr) == static_cast<double>(v)) break;
  }
  return buf;
}

std::string QualifiedName(const SectionDecl& s, const FieldDecl& f) {
  return std::string(s.fileName) + "." + std::string(f.name);
}

std::string ValuesText(const FieldDecl& f) {
  std::string t = rangeText(f.values);
  // For the Text kind rangeText has already returned the words, so adding them again would print
  // them twice.
  if (f.values.kind != Values::Text && !f.values.words.empty()) t += "; " + std::string(f.values.words);
  return t;
}

// Starts with a space so that it can be appended directly to an error message.
std::string Allows(const SectionDecl& s, const FieldDecl& f) {
  return " (" + QualifiedName(s, f) + " allows " + ValuesText(f) + ")";
}

Error CheckValue(const SectionDecl& s, const FieldDecl& f, Config& c) {
  // The address is untyped. Each cast below relies on the declaration pairing Int with int64_t,
  // Bytes with std::string, Real with float and Time with Duration; a wrong pair would read the
  // wrong type.
  void* p = f.addr(c);
  switch (f.values.kind) {
    case Values::Int: return checkInt(s, f, *static_cast<const int64_t*>(p));
    case Values::Bytes: return checkBytes(s, f, *static_cast<const std::string*>(p));
    case Values::Real: return checkReal(s, f, *static_cast<const float*>(p));
    case Values::Time: return checkTime(s, f, *static_cast<const Duration*>(p));
    case Values::Text: break;
  }
  return {};
}

}  // namespace velk::conf
