#pragma once
// Openers of the standard and extension libraries. Each registers its
// module, leaves the module table on the stack and returns 1.
#include <string>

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

int OpenStruct(LState* L);
int OpenOs(LState* L);
int OpenDebug(LState* L);
int OpenIo(LState* L);
int OpenChannel(LState* L);

// The channel ch, made by any state, as a value of L's state group (how a
// host hands a channel to a state running on another thread).
LValue ShareChannel(LState* L, const LValue& ch);

// TMPDIR, else "/tmp".
std::string TempDir();

// Largest string the string library builds (rep, format); 0 for none.
// The scripting state sets it to the protocol's bulk limit.
void SetStringLimit(LState* L, size_t bytes);

}  // namespace velk::lua
