// The library lists: the order OpenLibs follows, and the extension
// libraries of the scripting state.
#include "lua/libs.h"

namespace velk::lua {

const std::vector<LuaLib>& StandardLibs() {
  static const std::vector<LuaLib> libs = {
      {"package", OpenPackage}, {"", OpenBase},         {"table", OpenTable},
      {"io", OpenIo},           {"os", OpenOs},           {"string", OpenString},
      {"math", OpenMath},       {"debug", OpenDebug},     {"channel", OpenChannel},
      {"coroutine", OpenCoroutine},
  };
  return libs;
}

const std::vector<LuaLib>& ExtensionLibs() {
  static const std::vector<LuaLib> libs = {
      {"cjson", OpenCJson},
      {"cmsgpack", OpenCMsgPack},
      {"struct", OpenStruct},
      {"bit", OpenBit},
  };
  return libs;
}

void OpenLib(LState* L, std::string_view name, LGFunction opener) {
  L->Push(LObject(LTFunction, L->NewFunction(opener)));
  L->PushString(name);
  L->Call(1, 0);
}

}  // namespace velk::lua
