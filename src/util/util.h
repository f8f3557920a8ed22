#pragma once
// Small shared utilities: sizes, clocks, identifiers, number texts, files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "define/define.h"

namespace velk::util {

// Memory sizes: "1gb" is 1073741824, "1g" is 1000000000. On failure returns
// false and sets `err` to the error text.
bool Memtoll(std::string_view text, uint64_t* out, std::string* err);
std::string BytesToHuman(uint64_t n);

int64_t UsTime();
int64_t MsTime();

// n characters from "0123456789abcdef", or n "0" characters when `zero`.
std::string GetRandomHexChars(int n, bool zero);

// Shortest round-trip decimal without exponent.
std::string FormatFloat(double v);
std::string Ld2StringLdStrHuman(double v);
std::string IntToByteArr(int64_t v);
std::string EscapeCharacterRepr(std::string_view bytes);

define::LOG_LEVEL StringToLogLevel(std::string_view s);
std::string LogLevelToString(define::LOG_LEVEL l);

}  // namespace velk::util
