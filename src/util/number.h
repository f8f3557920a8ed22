#pragma once
// Reading doubles from text.
#include <string_view>

namespace velk::util {

// Decimal (optional fraction and exponent) or "0x" hexadecimal with a "p"
// exponent, single underscores between digits, "inf"/"infinity" with an
// optional sign, "nan" without one; out-of-range magnitudes are refused.
// The result is the correctly rounded double of the text.
bool ParseDouble(std::string_view s, double* out);
// The stricter grammar of stored floats: decimal notation only.
bool ParseDecimalDouble(std::string_view s, double* out);

}  // namespace velk::util
