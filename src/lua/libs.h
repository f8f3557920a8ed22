#pragma once
// The library openers and the two lists of them: the standard libraries
// that OpenLibs opens, in order, and the extension libraries that the
// scripting state adds as globals. A library joins a list with one line in
// linit.cpp.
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
// The opener of a library of either list by name; nullptr when absent.
LGFunction FindLib(std::string_view name);

// Opens one library as OpenLibs does: the opener called with the name.
void OpenLib(LState* L, std::string_view name, LGFunction opener);

}  // namespace velk::lua
