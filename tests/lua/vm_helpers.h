#pragma once
// Helpers for interpreter tests: a small prototype assembler and host
// functions that record output.
#include <memory>
#include <string>
#include <vector>

#include "lua/opcode.h"
#include "lua/proto.h"
#include "lua/state.h"

namespace velk::lua::testing {

// Builds a FunctionProto word by word; every word gets the given line.
struct Asm {
  std::shared_ptr<FunctionProto> p = std::make_shared<FunctionProto>();
  LState* L;

  explicit Asm(LState* s, int params = 0, int regs = 8, uint8_t vararg = 0,
               std::string src = "test")
      : L(s) {
    p->SourceName = std::move(src);
    p->NumParameters = static_cast<uint8_t>(params);
    p->NumUsedRegisters = static_cast<uint8_t>(regs);
    p->IsVarArg = vararg;
  }
  int Num(double d) { return add(LNumber(d), ""); }
  int Str(const std::string& s) { return add(L->NewString(s), s); }
  // RK operand of a constant.
  static int RK(int k) { return opRkAsk(k); }
  Asm& ABC(int op, int a, int b, int c, int line = 1) { return word(opCreateABC(op, a, b, c), line); }
  Asm& ABx(int op, int a, int bx, int line = 1) { return word(opCreateABx(op, a, bx), line); }
  Asm& AsBx(int op, int a, int sbx, int line = 1) { return word(opCreateASbx(op, a, sbx), line); }
  Asm& word(uint32_t w, int line) {
    p->Code.push_back(w);
    p->DbgSourcePositions.push_back(line);
    return *this;
  }
  int Child(const Asm& c) {
    p->FunctionPrototypes.push_back(c.p);
    return static_cast<int>(p->FunctionPrototypes.size() - 1);
  }
  Asm& Call(const std::string& name, int pc) {
    p->DbgCalls.push_back({name, pc});
    return *this;
  }
  int Pc() const { return static_cast<int>(p->Code.size()); }

 private:
  int add(LValue c, const std::string& text) {
    p->stringConstants.push_back(text);
    p->Constants.push_back(c);
    return static_cast<int>(p->Constants.size() - 1);
  }
};

// A Lua function over the prototype, with the state's environment.
inline LFunction* Func(LState* L, const Asm& a) {
  return L->newLuaFunction(L->newProto(a.p), L->Env);
}

inline StatePtr TestState(int regSize = 1024, int regMax = 8192) {
  Options o;
  o.RegistrySize = regSize;
  o.RegistryMaxSize = regMax;
  o.SkipOpenLibs = true;
  return NewState(o);
}

}  // namespace velk::lua::testing
