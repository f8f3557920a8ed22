#pragma once
// The JSON codec behind the cjson module: one process-wide configuration,
// an encoder of Lua values and a decoder into them. Neither recurses: both
// keep their nesting on a heap stack, bounded by kJsonMaxNesting whatever
// the depth settings say.
#include <cstdint>
#include <string>
#include <string_view>

#include "lua/state.h"

namespace velk::lua {

struct JsonConfig {
  int64_t encodeSparseConvert = 0;
  int64_t encodeSparseRatio = 2;
  int64_t encodeSparseSafe = 10;
  int64_t encodeMaxDepth = 1000;
  int64_t encodeInvalidNumbers = 0;  // 0 off, 1 on, 2 null
  int64_t encodeNumberPrecision = 14;
  int64_t encodeKeepBuffer = 1;
  int64_t decodeInvalidNumbers = 1;
  int64_t decodeMaxDepth = 1000;
};

inline constexpr int64_t kJsonMaxNesting = 1000000;

// The process-wide configuration; ResetJsonConfig restores the defaults.
JsonConfig& jsonConfig();
void ResetJsonConfig();

// Appends the JSON text of v to out; raises the module's errors through L.
void JsonEncode(LState* L, const LValue& v, const JsonConfig& cfg, std::string& out);
// The value of the JSON text; raises the module's errors through L.
LValue JsonDecode(LState* L, std::string_view text, const JsonConfig& cfg);

// "%.14g" with the given precision, "." as the point whatever the locale.
void AppendJsonNumber(std::string& out, double d, int precision);

}  // namespace velk::lua
