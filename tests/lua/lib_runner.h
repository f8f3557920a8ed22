#pragma once
// A test state with the libraries under test opened on top of the runner's
// host functions; Eval prints the values of an expression list.
#include <string>

#include "lua/libs.h"
#include "lua_runner.h"
#include "util/util.h"

namespace velk::lua::testing {

struct LibRunner : LuaRunner {
  LibRunner() {
    for (LGFunction open : {OpenString, OpenTable, OpenCoroutine, OpenMath, OpenBit, OpenCJson, OpenCMsgPack,
                            OpenStruct, OpenOs, OpenDebug, OpenIo, OpenChannel}) {
      L->Push(LObject(LTFunction, L->NewFunction(open)));
      L->Call(0, 0);
    }
  }
  // The printed values of `exprs`, or "error: <message>".
  std::string Eval(const std::string& exprs) {
    std::string r = Run("print(" + exprs + ")");
    if (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
  }
};

struct EvalCase {
  const char* expr;
  const char* want;
};

}  // namespace velk::lua::testing
