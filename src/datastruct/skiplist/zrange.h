#pragma once
// Score and member range records of sorted sets, and the range tests the
// skiplist and the ziplist share.
#include <string>
#include <string_view>

namespace velk::skiplist {

// Texts of the bounds "-" and "+" of a member range (both exclusive, and
// marked infinite in ZLexRangeSpec); Bytescmplex orders them as minus and
// plus infinity.
inline constexpr std::string_view MinString = "minstring";
inline constexpr std::string_view MaxString = "maxstring";

struct ZrangeSpec {
  double Min = 0, Max = 0;
  bool MinEx = false, MaxEx = false;
};

// An infinite bound ("-" or "+") is marked by MinInf/MaxInf (-1 minus, +1
// plus infinity) and its text holds MinString or MaxString; every other
// bound, and every member, compares as plain bytes, so no text is ever
// taken for an infinity.
struct ZLexRangeSpec {
  std::string Min, Max;
  bool MinEx = false, MaxEx = false;
  int MinInf = 0, MaxInf = 0;
};

// Plain byte order (unsigned, a prefix first): -1, 0 or 1.
inline int bytesCompare(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline int Bytescmplex(std::string_view a, std::string_view b) {
  if (a == MinString) return -1;
  if (b == MaxString) return -1;
  if (a == MaxString) return 1;
  if (b == MinString) return 1;
  return bytesCompare(a, b);
}

inline bool ZslValueGteMin(double v, const ZrangeSpec& r) { return r.MinEx ? v > r.Min : v >= r.Min; }
inline bool ZslValueLteMax(double v, const ZrangeSpec& r) { return r.MaxEx ? v < r.Max : v <= r.Max; }

// A member against a bound: -1, 0 or 1.
inline int lexCompareBound(std::string_view v, std::string_view bound, int inf) {
  return inf != 0 ? -inf : bytesCompare(v, bound);
}

inline bool ZslLexValueGteMin(std::string_view v, const ZLexRangeSpec& r) {
  int c = lexCompareBound(v, r.Min, r.MinInf);
  return r.MinEx ? c > 0 : c >= 0;
}

inline bool ZslLexValueLteMax(std::string_view v, const ZLexRangeSpec& r) {
  int c = lexCompareBound(v, r.Max, r.MaxInf);
  return r.MaxEx ? c < 0 : c <= 0;
}

// A score range that can hold nothing: Min above Max, or a single point
// with an excluded bound.
inline bool zrangeEmpty(const ZrangeSpec& r) {
  return r.Min > r.Max || (r.Min == r.Max && (r.MinEx || r.MaxEx));
}

inline bool zlexrangeEmpty(const ZLexRangeSpec& r) {
  int c;
  if (r.MinInf != 0 && r.MinInf == r.MaxInf) c = 0;
  else if (r.MinInf < 0 || r.MaxInf > 0) c = -1;
  else if (r.MinInf > 0 || r.MaxInf < 0) c = 1;
  else c = bytesCompare(r.Min, r.Max);
  return c > 0 || (c == 0 && (r.MinEx || r.MaxEx));
}

}  // namespace velk::skiplist
