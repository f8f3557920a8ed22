#pragma once
// Syntax tree of a Lua chunk: plain data built by the parser, read by the
// compiler. Nodes live in the chunk's Arena and point at each other with raw
// pointers; freeing the arena frees every node without walking the tree.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::ast {

// Deepest nesting the parser accepts (see Node::Depth).
inline constexpr int MaxSyntaxDepth = 200;

struct Node {
  int line = 0;
  int lastline = 0;
  // Nesting depth of the subtree below this node, not counting the chains a
  // walker is expected to follow with a loop: the left operand of a
  // logical, relational or non-"^" arithmetic node of the same kind, the
  // right operand of a ".." node that is again "..", the right operand of a
  // "^" node that is again "^", the object of an index or call that is
  // itself an index or call, and an "elseif" part (an IfStmt alone in the
  // Else list of an IfStmt). The parser refuses trees deeper than
  // MaxSyntaxDepth, so a walker that recurses into everything else and
  // loops over those chains stays within a bounded native stack.
  int depth = 0;

  int Line() const { return line; }
  void SetLine(int l) { line = l; }
  int LastLine() const { return lastline; }
  void SetLastLine(int l) { lastline = l; }
  int Depth() const { return depth; }
};

enum class ExprKind : uint8_t {
  Nil,
  True,
  False,
  Number,
  String,
  Comma3,
  Ident,
  AttrGet,
  Table,
  FuncCall,
  LogicalOp,
  RelationalOp,
  StringConcatOp,
  ArithmeticOp,
  UnaryMinusOp,
  UnaryNotOp,
  UnaryLenOp,
  Function,
  ConstLValue,  // a folded numeric constant, made by the compiler
};

enum class StmtKind : uint8_t {
  Assign,
  LocalAssign,
  FuncCall,
  DoBlock,
  While,
  Repeat,
  If,
  NumberFor,
  GenericFor,
  FuncDef,
  Return,
  Break,
};

struct Expr : Node {
  ExprKind kind;
  explicit Expr(ExprKind k) : kind(k) {}
};

struct Stmt : Node {
  StmtKind kind;
  explicit Stmt(StmtKind k) : kind(k) {}
};

using ExprList = std::vector<Expr*>;
using StmtList = std::vector<Stmt*>;
using NameList = std::vector<std::string>;

// ---- expressions ----

struct NilExpr : Expr {
  NilExpr() : Expr(ExprKind::Nil) {}
};
struct TrueExpr : Expr {
  TrueExpr() : Expr(ExprKind::True) {}
};
struct FalseExpr : Expr {
  FalseExpr() : Expr(ExprKind::False) {}
};
struct NumberExpr : Expr {
  std::string Value;  // the numeral as the lexer delivered it
  explicit NumberExpr(std::string v) : Expr(ExprKind::Number), Value(std::move(v)) {}
};
struct StringExpr : Expr {
  std::string Value;  // the string's bytes
  explicit StringExpr(std::string v) : Expr(ExprKind::String), Value(std::move(v)) {}
};
struct Comma3Expr : Expr {
  Comma3Expr() : Expr(ExprKind::Comma3) {}
};
struct IdentExpr : Expr {
  std::string Value;
  explicit IdentExpr(std::string v) : Expr(ExprKind::Ident), Value(std::move(v)) {}
};
struct AttrGetExpr : Expr {
  Expr* Object;
  Expr* Key;
  AttrGetExpr(Expr* o, Expr* k) : Expr(ExprKind::AttrGet), Object(o), Key(k) {}
};

struct Field {
  Expr* Key = nullptr;  // null for a positional entry
  Expr* Value = nullptr;
};

struct TableExpr : Expr {
  std::vector<Field*> Fields;
  TableExpr() : Expr(ExprKind::Table) {}
};
struct FuncCallExpr : Expr {
  Expr* Func = nullptr;      // null for a method call
  Expr* Receiver = nullptr;  // null for a plain call
  std::string Method;        // empty for a plain call
  ExprList Args;
  bool AdjustRet = false;  // the call stands inside parentheses
  FuncCallExpr() : Expr(ExprKind::FuncCall) {}
};

// Operator texts are static literals: "and" "or"; "<" ">" "<=" ">=" "==" "~=";
// "+" "-" "*" "/" "%" "^".
struct LogicalOpExpr : Expr {
  std::string_view Operator;
  Expr* Lhs;
  Expr* Rhs;
  LogicalOpExpr(std::string_view op, Expr* l, Expr* r)
      : Expr(ExprKind::LogicalOp), Operator(op), Lhs(l), Rhs(r) {}
};
struct RelationalOpExpr : Expr {
  std::string_view Operator;
  Expr* Lhs;
  Expr* Rhs;
  RelationalOpExpr(std::string_view op, Expr* l, Expr* r)
      : Expr(ExprKind::RelationalOp), Operator(op), Lhs(l), Rhs(r) {}
};
struct StringConcatOpExpr : Expr {
  Expr* Lhs;
  Expr* Rhs;
  StringConcatOpExpr(Expr* l, Expr* r) : Expr(ExprKind::StringConcatOp), Lhs(l), Rhs(r) {}
};
struct ArithmeticOpExpr : Expr {
  std::string_view Operator;
  Expr* Lhs;
  Expr* Rhs;
  ArithmeticOpExpr(std::string_view op, Expr* l, Expr* r)
      : Expr(ExprKind::ArithmeticOp), Operator(op), Lhs(l), Rhs(r) {}
};
// UnaryMinusOp, UnaryNotOp and UnaryLenOp share one layout.
struct UnaryOpExpr : Expr {
  Expr* Operand;
  UnaryOpExpr(ExprKind k, Expr* e) : Expr(k), Operand(e) {}
};

struct ParList {
  bool HasVargs = false;
  NameList Names;
};

struct FunctionExpr : Expr {
  ParList* Params = nullptr;  // never null once parsed
  StmtList Stmts;
  FunctionExpr() : Expr(ExprKind::Function) {}
};

// A folded constant put in place of an expression by constant folding.
struct ConstLValueExpr : Expr {
  double Value;
  explicit ConstLValueExpr(double v) : Expr(ExprKind::ConstLValue), Value(v) {}
};

// ---- statements ----

struct FuncName {
  Expr* Func = nullptr;      // a.b.c as nested AttrGetExpr; null for a method
  Expr* Receiver = nullptr;  // a.b of function a.b:m
  std::string Method;        // m of function a.b:m
};

struct AssignStmt : Stmt {
  ExprList Lhs;  // IdentExpr or AttrGetExpr
  ExprList Rhs;
  AssignStmt() : Stmt(StmtKind::Assign) {}
};
struct LocalAssignStmt : Stmt {
  NameList Names;
  ExprList Exprs;  // empty without "="
  LocalAssignStmt() : Stmt(StmtKind::LocalAssign) {}
};
struct FuncCallStmt : Stmt {
  FuncCallExpr* Call;
  explicit FuncCallStmt(FuncCallExpr* c) : Stmt(StmtKind::FuncCall), Call(c) {}
};
struct DoBlockStmt : Stmt {
  StmtList Stmts;
  DoBlockStmt() : Stmt(StmtKind::DoBlock) {}
};
struct WhileStmt : Stmt {
  Expr* Condition = nullptr;
  StmtList Stmts;
  WhileStmt() : Stmt(StmtKind::While) {}
};
struct RepeatStmt : Stmt {
  Expr* Condition = nullptr;
  StmtList Stmts;
  RepeatStmt() : Stmt(StmtKind::Repeat) {}
};
struct IfStmt : Stmt {
  Expr* Condition = nullptr;
  StmtList Then;
  // Absent without "elseif" and "else". An "elseif" part is an IfStmt that is
  // the only statement of the Else list of the part before it.
  std::optional<StmtList> Else;
  IfStmt() : Stmt(StmtKind::If) {}
};
struct NumberForStmt : Stmt {
  std::string Name;
  Expr* Init = nullptr;
  Expr* Limit = nullptr;
  Expr* Step = nullptr;  // null without a step
  StmtList Stmts;
  NumberForStmt() : Stmt(StmtKind::NumberFor) {}
};
struct GenericForStmt : Stmt {
  NameList Names;
  ExprList Exprs;
  StmtList Stmts;
  GenericForStmt() : Stmt(StmtKind::GenericFor) {}
};
struct FuncDefStmt : Stmt {
  FuncName* Name = nullptr;
  FunctionExpr* Func = nullptr;
  FuncDefStmt() : Stmt(StmtKind::FuncDef) {}
};
struct ReturnStmt : Stmt {
  ExprList Exprs;  // empty for a bare "return"
  ReturnStmt() : Stmt(StmtKind::Return) {}
};
struct BreakStmt : Stmt {
  BreakStmt() : Stmt(StmtKind::Break) {}
};

// Owns every node, field, parameter list and function name of one chunk.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto& o : objs_) o.second(o.first);
  }

  template <class T, class... A>
  T* make(A&&... args) {
    auto owned = std::make_unique<T>(std::forward<A>(args)...);
    objs_.emplace_back(owned.get(), [](void* q) { delete static_cast<T*>(q); });
    return owned.release();
  }

 private:
  std::vector<std::pair<void*, void (*)(void*)>> objs_;
};

// A parsed chunk: its top-level statements and the arena behind them. The
// compiler may add nodes (folded constants) to the same arena.
struct Chunk {
  Arena arena;
  StmtList Stmts;
};

// Downcasts; the caller has checked `kind`.
template <class T>
T* as(Expr* e) {
  return static_cast<T*>(e);
}
template <class T>
T* as(Stmt* s) {
  return static_cast<T*>(s);
}

}  // namespace velk::ast
