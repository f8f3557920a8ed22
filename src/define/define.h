#pragma once
// Constant families shared by every package.
#include <cstdint>

namespace velk::define {

using LOG_LEVEL = int8_t;
inline constexpr LOG_LEVEL LEVEL_DEBUG = 0;
inline constexpr LOG_LEVEL LEVEL_INFO = 1;
inline constexpr LOG_LEVEL LEVEL_WARN = 2;
inline constexpr LOG_LEVEL LEVEL_ERROR = 3;
inline constexpr LOG_LEVEL LEVEL_FATAL = 4;

inline constexpr int C_OK = 0;
inline constexpr int C_ERR = -1;

}  // namespace velk::define
