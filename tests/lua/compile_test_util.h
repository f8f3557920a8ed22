#pragma once
// Helpers for compiler tests: compile a source text and show its code in a
// compact form, one "NAME a b c" (or "NAME a bx", "NAME a sbx") per word.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lua/compile.h"
#include "lua/parse/lexer.h"

namespace velk::lua::testing {

struct Compiled {
  std::unique_ptr<Heap> heap = std::make_unique<Heap>();
  std::shared_ptr<FunctionProto> proto;
  std::string err;  // compile or parse error text
};

inline Compiled compileSource(std::string_view src) {
  Compiled out;
  auto parsed = parse::Parse(src, "user_script");
  if (parsed.err) {
    out.err = "parse: " + parsed.err->Text();
    return out;
  }
  CompileResult res = Compile(parsed.chunk->Stmts, "user_script", *out.heap);
  if (res.err) {
    out.err = res.err->Error();
  } else {
    out.proto = res.proto;
  }
  return out;
}

inline std::string wordText(uint32_t w) {
  const int op = opGetOpCode(w);
  if (op > opCodeMax) return "?";
  const opProp& p = opProps[static_cast<size_t>(op)];
  std::string s = p.Name;
  if (op == OP_NOP) return s;
  s += " " + std::to_string(opGetArgA(w));
  switch (p.Type) {
    case opTypeABC: s += " " + std::to_string(opGetArgB(w)) + " " + std::to_string(opGetArgC(w)); break;
    case opTypeABx: s += " " + std::to_string(opGetArgBx(w)); break;
    case opTypeASbx: s += " " + std::to_string(opGetArgSbx(w)); break;
  }
  return s;
}

inline std::vector<std::string> codeOf(const FunctionProto& p) {
  std::vector<std::string> out;
  out.reserve(p.Code.size());
  for (uint32_t w : p.Code) out.push_back(wordText(w));
  return out;
}

inline std::vector<std::string> constantsOf(const FunctionProto& p) {
  std::vector<std::string> out;
  for (const LValue& k : p.Constants) out.push_back(ConstantText(k));
  return out;
}

// Restores the register limit after a test changes it.
struct RegisterLimitGuard {
  int saved = MaxRegisters();
  ~RegisterLimitGuard() { SetMaxRegister(saved); }
};

}  // namespace velk::lua::testing
