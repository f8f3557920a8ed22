#pragma once
// Glob matching: * ? [...] [^...] ranges, backslash escapes, optional nocase.
#include <cstddef>
#include <string_view>

namespace velk::util {

// Callers pass the pattern's own length; the byte after it may be looked at.
bool stringMatch(const char* pattern, const char* str, size_t patternStart, size_t strStart,
                 size_t patternLen, size_t strLen, bool nocase);

// Convenience for callers holding views: full pattern against full string.
bool StringMatch(std::string_view pattern, std::string_view str, bool nocase = false);

}  // namespace velk::util
