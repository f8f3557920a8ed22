#pragma once
// Numbers from and to text.
#include <array>
#include <cstdint>
#include <string_view>

namespace velk::util {

// Decimal (optional fraction and exponent) or "0x" hexadecimal with a "p"
// exponent, single underscores between digits, "inf"/"infinity" with an
// optional sign, "nan" without one; out-of-range magnitudes are refused.
// The result is the correctly rounded double of the text.
bool ParseDouble(std::string_view s, double* out);
// The stricter grammar of stored floats: decimal notation only.
bool ParseDecimalDouble(std::string_view s, double* out);

// "00" to "99", two characters each.
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; i++) {
    t[size_t(2 * i)] = char('0' + i / 10);
    t[size_t(2 * i + 1)] = char('0' + i % 10);
  }
  return t;
}();

// Writes the decimal digits of v (at most 20) at out; returns the end.
char* WriteUint64(char* out, uint64_t v);

// Room WriteShortestDecimal may need: a sign, "0.", 323 zeros and 17 digits.
inline constexpr size_t kShortestDecimalMax = 350;
// Writes finite v in plain decimal notation (no exponent) with the fewest
// significant digits that read back as v: 1e23 gives a 1 and 23 zeros,
// 0.1 gives 0.1, -0.0 gives -0. Returns the end.
char* WriteShortestDecimal(char* out, double v);

}  // namespace velk::util
