#pragma once
// Score and member range records of sorted sets, and the range tests the
// skiplist and the ziplist share.
#include <string>
#include <string_view>

namespace velk::skiplist {

// Bounds "-" and "+" of a member range are stored as these texts, both
// exclusive; Bytescmplex treats them as minus and plus infinity.
inline constexpr std::string_view MinString = "minstring";
inline constexpr std::string_view MaxString = "maxstring";

struct ZrangeSpec {
  double Min = 0, Max = 0;
  bool MinEx = false, MaxEx = false;
};

struct ZLexRangeSpec {
  std::string Min, Max;
  bool MinEx = false, MaxEx = false;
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

inline bool ZslLexValueGteMin(std::string_view v, const ZLexRangeSpec& r) {
  int c = Bytescmplex(v, r.Min);
  return r.MinEx ? c > 0 : c >= 0;
}

inline bool ZslLexValueLteMax(std::string_view v, const ZLexRangeSpec& r) {
  int c = Bytescmplex(v, r.Max);
  return r.MaxEx ? c < 0 : c <= 0;
}

// A score range that can hold nothing: Min above Max, or a single point
// with an excluded bound.
inline bool zrangeEmpty(const ZrangeSpec& r) {
  return r.Min > r.Max || (r.Min == r.Max && (r.MinEx || r.MaxEx));
}

inline bool zlexrangeEmpty(const ZLexRangeSpec& r) {
  int c = Bytescmplex(r.Min, r.Max);
  return c > 0 || (c == 0 && (r.MinEx || r.MaxEx));
}

}  // namespace velk::skiplist
