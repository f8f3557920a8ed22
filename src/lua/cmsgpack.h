#pragma once
// The MessagePack codec behind the cmsgpack module.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lua/state.h"

namespace velk::lua {

// Tables nested this deep are written as nil.
inline constexpr int kMsgPackMaxNesting = 16;

// Appends the encoding of v (tables at `level` and below).
void MsgPackEncode(const LValue& v, std::string& out, int level = 0);

enum class MsgPackError { None, Eof, BadFormat };

// Decodes up to `limit` values (negative: all) from s[*pos..] into out,
// advancing *pos past each complete value. Never recurses.
MsgPackError MsgPackDecode(LState* L, std::string_view s, size_t* pos, int64_t limit,
                           std::vector<LValue>& out);

}  // namespace velk::lua
