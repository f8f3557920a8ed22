#pragma once
// Openers of the standard and extension libraries. Each registers its
// module, leaves the module table on the stack and returns 1.
#include "lua/state.h"

namespace velk::lua {

int OpenString(LState* L);
int OpenTable(LState* L);
int OpenCoroutine(LState* L);
int OpenMath(LState* L);
int OpenBit(LState* L);
int OpenCJson(LState* L);
int OpenCMsgPack(LState* L);
// The older cjson module over the platform JSON codec (encode, decode);
// nothing registers it.
int OpenJsonAlt(LState* L);

// Largest string the string library builds (rep, format); 0 for none.
// The scripting state sets it to the protocol's bulk limit.
void SetStringLimit(LState* L, size_t bytes);

}  // namespace velk::lua
