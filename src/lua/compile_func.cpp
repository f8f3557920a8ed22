// Function bodies and the compiler's entry point.
#include "lua/compile_impl.h"

namespace velk::lua {

using namespace velk::ast;

void compileFunctionExpr(funcContext* ctx, FunctionExpr* fn, const expcontext& ec) {
  FunctionProto& proto = *ctx->Proto;
  proto.LineDefined = fn->Line();
  proto.LastLineDefined = fn->LastLine();
  const ParList& params = *fn->Params;
  // Checked before anything is registered, so an oversized list is refused as a whole.
  if (static_cast<int>(params.Names.size()) > RegisterLimit()) ctx->raise(proto.LineDefined, "register overflow");
  int numParams = static_cast<int>(params.Names.size());
  if (ec.ctype == ecMethod) {
    ++numParams;
    // self is registered before the named parameters, which gives it the first register, where a
    // method call passes the receiver.
    ctx->RegisterLocalVar("self");
  }
  for (const std::string& name : params.Names) ctx->RegisterLocalVar(name);
  // Registering checked the limit, so the count fits in a byte.
  proto.NumParameters = static_cast<uint8_t>(numParams);
  if (params.HasVargs) {
    if (CompatVarArg.load(std::memory_order_relaxed)) {
      // Asks for the old-style "arg" table; compileVararg withdraws the request if the body uses
      // "...". The main chunk has no parent and gets no such local.
      proto.IsVarArg = VarArgHasArg | VarArgNeedsArg;
      if (ctx->Parent != nullptr) ctx->RegisterLocalVar("arg");
    }
    proto.IsVarArg |= VarArgIsVarArg;
  }
  compileChunk(ctx, fn->Stmts);
  // Added even after an explicit return, so control cannot run past the end; B = 1 returns no
  // values.
  ctx->Code.AddABC(OP_RETURN, 0, 1, 0, fn->LastLine());
  ctx->EndScope();

  proto.DbgSourcePositions = ctx->Code.PosList();
  proto.DbgUpvalues = ctx->Upvalues.Names();
  proto.NumUpvalues = static_cast<uint8_t>(proto.DbgUpvalues.size());
  proto.stringConstants.clear();
  proto.stringConstants.reserve(proto.Constants.size());
  for (const LValue& k : proto.Constants) {
    // Other constants get an empty string, so both lists share the same indices.
    proto.stringConstants.emplace_back(k.IsString() ? std::string(k.StrView()) : std::string());
  }
  // Runs after the whole body is compiled, when its labels have been placed.
  patchCode(ctx);
  proto.ShrinkToFit();
}

CompileResult Compile(const StmtList& stmts, std::string_view name, Heap& heap, parse::Meter meter) {
  CompileResult res;
  ParList params;
  // The main chunk is compiled as a function without named parameters that accepts "...".
  params.HasVargs = true;
  FunctionExpr main;
  main.Params = &params;
  main.Stmts = stmts;
  compileShared shared;
  shared.heap = &heap;
  shared.meter = meter;
  try {
    funcContext ctx(std::string(name), nullptr, &shared);
    compileFunctionExpr(&ctx, &main, ecnone(0));
    // Reached only when compilation succeeds; after a CompileError only err is set.
    res.proto = ctx.Proto;
  } catch (const CompileError& e) {
    res.err = std::make_unique<CompileError>(e);
  }
  return res;
}

}  // namespace velk::lua
