#pragma once
// The library openers and the two lists of them: the standard libraries
// that OpenLibs opens, in order, and the extension libraries that the
// scripting state adds as globals. A library joins a list with one line in
// linit.cpp. Each opener registers its module, leaves the module table on
// the stack and returns 1.
#include <string>
#include <string_view>
#include <vector>

#include "lua/state.h"

namespace velk::lua {

// Openers: called with the library name, return the library table.
int OpenPackage(LState* L);
int OpenBase(LState* L);

// The standard libraries in opening order (package, base, table, io, os,
// string, math, debug, channel, coroutine), those built so far.
const std::vector<LuaLib>& StandardLibs();
// cjson, cmsgpack, struct and bit, those built so far; each opener sets
// its global.
const std::vector<LuaLib>& ExtensionLibs();

// Opens one library as OpenLibs does: the opener called with the name.
void OpenLib(LState* L, std::string_view name, LGFunction opener);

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
