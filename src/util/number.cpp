// Reading doubles from text.
#include "util/number.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "util/util.h"

namespace velk::util {

namespace {

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isHexDigit(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

// "inf", "infinity" (any case, optional sign) and "nan" (any case, no sign).
bool parseSpecialDouble(std::string_view s, double* out) {
  bool neg = false, sign = false;
  std::string_view w = s;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    neg = w[0] == '-';
    sign = true;
    w.remove_prefix(1);
  }
  if (util::EqualFold(w, "inf") || util::EqualFold(w, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (!sign && util::EqualFold(w, "nan")) {
    *out = std::nan("");
    return true;
  }
  return false;
}

// Checks the number's shape (after an optional sign): decimal digits with an
// optional fraction and exponent, or, with `hex`, a "0x" mantissa and a
// required "p" exponent. The text has no underscores here.
bool wellFormedNumber(std::string_view s, bool hex) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) i++;
  bool isHex = hex && n - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (isHex) i += 2;
  auto digit = isHex ? isHexDigit : isDigit;
  size_t digits = 0;
  while (i < n && digit(s[i])) i++, digits++;
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && digit(s[i])) i++, digits++;
  }
  if (digits == 0) return false;
  char expChar = isHex ? 'p' : 'e';
  if (i < n && std::tolower(static_cast<unsigned char>(s[i])) == expChar) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    size_t ed = 0;
    while (i < n && isDigit(s[i])) i++, ed++;
    if (ed == 0) return false;
  } else if (isHex) {
    return false;
  }
  return i == n;
}

// Removes digit-separating underscores; false when one is not between two
// digits (or between a "0x" prefix and a digit).
bool stripUnderscores(std::string_view s, std::string* out) {
  out->clear();
  bool hex = false;
  size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (s.size() - start >= 2 && s[start] == '0' && (s[start + 1] == 'x' || s[start + 1] == 'X')) hex = true;
  auto digitAt = [&](size_t i) { return hex ? isHexDigit(s[i]) : isDigit(s[i]); };
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '_') {
      out->push_back(s[i]);
      continue;
    }
    bool prefixBefore = hex && i == start + 2;
    bool before = i > 0 && (digitAt(i - 1) || prefixBefore);
    bool after = i + 1 < s.size() && digitAt(i + 1);
    if (!before || !after) return false;
  }
  return true;
}

bool strtodFull(const std::string& text, double* out) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  *out = v;
  return true;
}

// Appends the decimal digits from s[*i] on to *mantissa; how many.
size_t readDigits(std::string_view s, size_t* i, uint64_t* mantissa) {
  const size_t from = *i;
  uint64_t m = *mantissa;
  for (; *i < s.size(); ++*i) {
    const unsigned d = unsigned(s[*i]) - '0';
    if (d > 9) break;
    m = m * 10 + d;
  }
  *mantissa = m;
  return *i - from;
}

// Short plain decimal text: an optional '-', then 1 to 15 digits with an
// optional '.' between two of them; false for any other form. Up to 15
// digits make an integer below 2^53 and 10^15 is exact, so one division
// rounds as the decimal value does.
bool parsePlainDecimal(std::string_view s, double* out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (s.size() > 17) return false;  // sign, 15 digits and the point at most
  const bool neg = !s.empty() && s[0] == '-';
  size_t i = neg ? 1 : 0;
  uint64_t mantissa = 0;
  const size_t whole = readDigits(s, &i, &mantissa);
  size_t fraction = 0;
  if (whole == 0) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    fraction = readDigits(s, &i, &mantissa);
    if (fraction == 0) return false;
  }
  if (i != s.size() || whole + fraction > 15) return false;
  const double v = double(mantissa) / kPow10[fraction];
  *out = neg ? -v : v;
  return true;
}

// Every form but short plain decimal; kept out of line so the common case
// in ParseDouble stays a small leaf.
[[gnu::noinline]] bool parseOtherDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  if (parseSpecialDouble(s, out)) return true;
  // Plain decimal text reads without a copy; the rest (signs, hex, digit
  // separators, out of range) takes the general path below.
  if (s.find('_') == std::string_view::npos && wellFormedNumber(s, true)) {
    double v;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) {
      *out = v;
      return true;
    }
  }
  std::string clean;
  if (!stripUnderscores(s, &clean)) return false;
  if (!wellFormedNumber(clean, true)) return false;
  return strtodFull(clean, out);
}

}  // namespace

bool ParseDouble(std::string_view s, double* out) {
  return parsePlainDecimal(s, out) || parseOtherDouble(s, out);
}

bool ParseDecimalDouble(std::string_view s, double* out) {
  if (s.empty()) return false;
  if (parseSpecialDouble(s, out)) return true;
  std::string text(s);
  if (!wellFormedNumber(text, false)) return false;
  return strtodFull(text, out);
}

namespace {

// Exactly eight digits of v (below 10^8), leading zeros included.
void writeEightDigits(char* out, uint32_t v) {
  const uint32_t hi = v / 10000, lo = v % 10000;
  std::memcpy(out, &kDigitPairs[2 * (hi / 100)], 2);
  std::memcpy(out + 2, &kDigitPairs[2 * (hi % 100)], 2);
  std::memcpy(out + 4, &kDigitPairs[2 * (lo / 100)], 2);
  std::memcpy(out + 6, &kDigitPairs[2 * (lo % 100)], 2);
}

}  // namespace

// Blocks of eight digits, so that most of the work is on 32-bit values.
char* WriteUint64(char* out, uint64_t v) {
  constexpr uint64_t kBlock = 100000000;
  if (v < kBlock) return std::to_chars(out, out + 8, static_cast<uint32_t>(v)).ptr;
  const uint64_t top = v / kBlock;
  if (top < kBlock) {
    out = std::to_chars(out, out + 8, static_cast<uint32_t>(top)).ptr;
  } else {
    out = std::to_chars(out, out + 4, static_cast<uint32_t>(top / kBlock)).ptr;
    writeEightDigits(out, static_cast<uint32_t>(top % kBlock));
    out += 8;
  }
  writeEightDigits(out, static_cast<uint32_t>(v % kBlock));
  return out + 8;
}

char* WriteShortestDecimal(char* out, double v) {
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  char digits[20];
  size_t nd = 0;
  for (const char* q = p; q < e; q++)
    if (*q != '.') digits[nd++] = *q;
  int exp = 0;
  const char* x = e + 1;
  if (*x == '+') x++;
  std::from_chars(x, end, exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = std::copy_n("0.", 2, out);
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, nd, out);
  }
  const auto before = static_cast<size_t>(point);
  if (before >= nd) return std::fill_n(std::copy_n(digits, nd, out), before - nd, '0');
  out = std::copy_n(digits, before, out);
  *out++ = '.';
  return std::copy_n(digits + before, nd - before, out);
}

}  // namespace velk::util
