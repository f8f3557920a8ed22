#pragma once
// Internal interfaces between the statement, expression and function
// compilers. Every function takes the context of the function being
// compiled; `reg` is the first free register, and a returned count is the
// number of registers at or above reg that the expression's values occupy.
#include "lua/ast/ast.h"
#include "lua/compile.h"

namespace velk::lua {

// Deepest nesting of the compiler's own recursion. Chains that the parser
// does not count in a node's depth (operator chains, suffix chains, elseif
// parts) are walked with loops, so trees from the parser stay far below it.
inline constexpr int maxCompileDepth = 500;

// Counts one level of recursion for the scope of the guard.
struct depthGuard {
  funcContext* ctx;
  depthGuard(funcContext* c, int line);
  ~depthGuard() { --ctx->shared->depth; }
  depthGuard(const depthGuard&) = delete;
  depthGuard& operator=(const depthGuard&) = delete;
};

inline int sline(const ast::Node* n) { return n->Line(); }
inline int eline(const ast::Node* n) { return n->LastLine(); }

// A call not wrapped in parentheses, or "...".
bool isVarArgReturnExpr(const ast::Expr* e);
// (number, true) for a number literal or a folded constant.
std::pair<double, bool> lnumberValue(const funcContext* ctx, const ast::Expr* e);

// ---- expressions ----
int compileExpr(funcContext* ctx, int reg, ast::Expr* e, const expcontext& ec);
// Compiles e at *reg for one value and decides its operand: a constant
// (K-capable rule) or the register it can be read from.
void compileExprWithKMVPropagation(funcContext* ctx, ast::Expr* e, int* reg, int* save);
void compileExprWithMVPropagation(funcContext* ctx, ast::Expr* e, int* reg, int* save);
int compileFuncCallExpr(funcContext* ctx, int reg, ast::Expr* call, const expcontext& ec);
void compileRelationalOpExprAux(funcContext* ctx, int reg, ast::RelationalOpExpr* e, int flip, int label);
int loadRk(funcContext* ctx, int* reg, int line, std::string_view key);
expContextType getIdentRefType(const funcContext* ctx, const std::string& name);
// Number of the upvalue `name` in ctx, registering it when new.
int upvalueIndex(funcContext* ctx, const std::string& name);
int int2Fb(int x);
// Folded value of an arithmetic or unary-minus node, or of a literal.
std::pair<double, bool> constFold(funcContext* ctx, ast::Expr* e);

// ---- statements ----
void compileChunk(funcContext* ctx, const ast::StmtList& stmts);
void compileBlock(funcContext* ctx, const ast::StmtList& stmts);
void compileStmt(funcContext* ctx, ast::Stmt* s);
void compileBranchCondition(funcContext* ctx, int reg, ast::Expr* e, int thenLabel, int elseLabel, bool hasNext);

// ---- functions ----
void compileFunctionExpr(funcContext* ctx, ast::FunctionExpr* fn, const expcontext& ec);

}  // namespace velk::lua
