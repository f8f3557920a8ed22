// Expression compiler: every expression kind, operand rules, name kinds,
// constant folding, and/or with shared labels, concatenation chains, table
// constructors, calls and function literals.
//
// Chains the parser does not count in a node's depth (left operands of
// arithmetic, comparison and logical operators, right operands of ".." and
// "^", objects of index and call suffixes) are walked with loops or explicit
// stacks, so their length never reaches the native stack.
#include <cmath>
#include <string>
#include <vector>

#include "lua/compile_impl.h"
#include "lua/text.h"

namespace velk::lua {

using namespace velk::ast;

namespace {

// SETLIST turns a batch number into a starting index using this size, so it has to equal the batch
// size the run-time assumes.
constexpr int fieldsPerFlush = 50;  // positional items stored per SETLIST

bool isArith(const Expr* e) { return e->kind == ExprKind::ArithmeticOp; }
// Nodes whose results constFold remembers; every other kind is read directly on each request.
bool isFoldNode(const Expr* e) { return isArith(e) || e->kind == ExprKind::UnaryMinusOp; }
bool isSuffix(const Expr* e) { return e->kind == ExprKind::AttrGet || e->kind == ExprKind::FuncCall; }

// Countable result of a value placed at sreg for a compile started at reg.
int usualCount(int sreg, int reg) { return sreg >= reg ? 1 : 0; }

// a - floor(a / b) * b: a non-zero result has the sign of b; b = 0 gives
// NaN. Run-time modulo follows the same rule, so folded results agree.
double foldModulo(double a, double b) { return a - std::floor(a / b) * b; }

// Only the first character selects the operation, and whatever the cases do not list is computed
// as a power, so op must be a non-empty arithmetic operator.
double arith(std::string_view op, double a, double b) {
  switch (op[0]) {
    case '+': return a + b;
    case '-': return a - b;
    case '*': return a * b;
    case '/': return a / b;
    case '%': return foldModulo(a, b);
    default: return std::pow(a, b);
  }
}

// A numeral the lexer took is converted as any string is; one that does
// not convert ("1e", ".5.5") is refused.
double literalNumber(const funcContext* ctx, const NumberExpr* e) {
  double v = 0;
  if (!StrToNumber(e->Value, &v)) ctx->raise(e->line, "malformed number near '" + e->Value + "'");
  return v;
}

// Value of a literal, a folded constant or an already folded node.
std::pair<double, bool> leafValue(const funcContext* ctx, const Expr* e) {
  // Operator nodes are looked up here, not computed, so constFold must have stored a child before
  // its parent asks for it. A missing or failed entry gives (0, false), which keeps the parent
  // from folding.
  switch (e->kind) {
    case ExprKind::Number: return {literalNumber(ctx, static_cast<const NumberExpr*>(e)), true};
    case ExprKind::ConstLValue: return {static_cast<const ConstLValueExpr*>(e)->Value, true};
    case ExprKind::ArithmeticOp:
    case ExprKind::UnaryMinusOp: {
      auto it = ctx->shared->folded.find(e);
      if (it != ctx->shared->folded.end() && it->second.ok) return {it->second.v, true};
      return {0, false};
    }
    default: return {0, false};
  }
}

// The number is loaded into a register even where a constant operand would do. Callers whose
// instruction accepts a constant hand the result to PropagateKMV afterwards.
int emitNumber(funcContext* ctx, int reg, double v, int line, const expcontext& ec) {
  const int sreg = savereg(ec, reg);
  ctx->Code.AddABx(OP_LOADK, sreg, ctx->ConstIndexNumber(v), line);
  return usualCount(sreg, reg);
}

// On return *save is the operand for the next word and *reg the first free register after it. kmv
// is true where that operand may be a constant; a unary operand, an indexed object and a method
// receiver must be registers and pass false.
void finishPropagation(funcContext* ctx, const Expr* e, int cnt, int* reg, int* save, bool kmv) {
  // The value of and/or ends in jumps to its last word; it stays where it is.
  if (e->kind == ExprKind::LogicalOp) {
    *save = *reg;
    *reg += cnt;
    return;
  }
  if (kmv) {
    ctx->Code.PropagateKMV(ctx->regTop, save, reg, cnt);
  } else {
    ctx->Code.PropagateMV(ctx->regTop, save, reg, cnt);
  }
}

// Gives the name recorded with a call: an identifier, or the last string key of an index, so
// a.b.c() is recorded as "c". Computed keys and other callees give "?".
std::string getExprName(const Expr* e) {
  if (e->kind == ExprKind::Ident) return static_cast<const IdentExpr*>(e)->Value;
  if (e->kind == ExprKind::AttrGet) {
    const Expr* key = static_cast<const AttrGetExpr*>(e)->Key;
    if (key->kind == ExprKind::String) return static_cast<const StringExpr*>(key)->Value;
  }
  return "?";
}

// ---- names and literals ----

int compileIdent(funcContext* ctx, int reg, IdentExpr* e, const expcontext& ec) {
  const int sreg = savereg(ec, reg);
  // getIdentRefType only classifies the name. For an outer local, upvalueIndex is what enters it
  // in this function's upvalue list and yields its number.
  switch (getIdentRefType(ctx, e->Value)) {
    case ecGlobal: ctx->Code.AddABx(OP_GETGLOBAL, sreg, ctx->ConstIndexString(e->Value), sline(e)); break;
    case ecUpvalue: ctx->Code.AddABC(OP_GETUPVAL, sreg, upvalueIndex(ctx, e->Value), 0, sline(e)); break;
    default: ctx->Code.AddABC(OP_MOVE, sreg, ctx->FindLocalVar(e->Value), 0, sline(e)); break;
  }
  return usualCount(sreg, reg);
}

int compileVararg(funcContext* ctx, int reg, Expr* e, const expcontext& ec) {
  FunctionProto& proto = *ctx->Proto;
  if (proto.IsVarArg == 0) ctx->raise(sline(e), "cannot use '...' outside a vararg function");
  // A body that uses "..." itself does not need the compatibility table, so the request made in
  // compileFunctionExpr is withdrawn here.
  proto.IsVarArg &= static_cast<uint8_t>(~VarArgNeedsArg);
  const int sreg = savereg(ec, reg);
  // B is the number of values plus one: varargopt 0 gives 2 for one value, 2 gives 4 for three,
  // and -2 gives 0, which means every value up to the top.
  ctx->Code.AddABC(OP_VARARG, sreg, ec.varargopt + 2, 0, sline(e));
  // An open list has a length known only at run time, so no registers are counted for it. The same
  // holds for values that end below registers already in use.
  if (ctx->regTop > sreg + 2 + ec.varargopt || ec.varargopt < -1) return 0;
  // A value sent straight into a local below reg uses no register at reg.
  return std::max(0, sreg + ec.varargopt + 1 - reg);
}

// ---- arithmetic ----

// The operator tree below node is walked with an explicit stack: each frame
// compiles its left operand, then its right one, then its own word.
int compileArithmeticOpExpr(funcContext* ctx, int reg, ArithmeticOpExpr* node, const expcontext& ec) {
  // Folding the root visits the whole operator tree, so the constFold calls made later for nested
  // operators are plain lookups.
  auto [value, folded] = constFold(ctx, node);
  if (folded) return emitNumber(ctx, reg, value, sline(node), ec);

  struct frame {
    ArithmeticOpExpr* n;
    int reg;   // where the node is compiled
    int dest;  // where its value goes
    // 0 while the left operand is due, 1 while the right one is due, 2 when both are ready and the
    // word can be emitted.
    int stage;
    // Operand of the left side, kept here while the right side is compiled.
    int b;
  };
  std::vector<frame> stack;
  // Only the root writes to the destination asked for by ec; nested operators leave their value in
  // the register they are compiled at.
  stack.push_back({node, reg, savereg(ec, reg), 0, 0});
  int save = 0;  // operand of the last finished child
  int r = 0;     // first free register after it

  // Compiles one operand at `at`; pushes a frame for an unfolded operator.
  auto operand = [&](Expr* e, int at) {
    r = at;
    if (isArith(e)) {
      auto [v, ok] = constFold(ctx, e);
      if (!ok) {
        stack.push_back({static_cast<ArithmeticOpExpr*>(e), at, at, 0, 0});
        return;
      }
      // A folded operator is treated like a literal, so x + 2 * 3 can use the constant 6 as its
      // right operand although the sum itself does not fold.
      const int cnt = emitNumber(ctx, r, v, sline(e), ecnone(0));
      ctx->Code.PropagateKMV(ctx->regTop, &save, &r, cnt);
      return;
    }
    compileExprWithKMVPropagation(ctx, e, &r, &save);
  };

  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.stage == 0) {
      // The stage is advanced before operand() runs, because a push inside it can reallocate the
      // stack and leave f dangling. For the same reason f is not touched after the call.
      f.stage = 1;
      operand(f.n->Lhs, f.reg);
      continue;
    }
    if (f.stage == 1) {
      // save is overwritten while the right operand is compiled, so the left one moves into the
      // frame first.
      f.b = save;
      f.stage = 2;
      // The right operand starts at r, not at a fixed f.reg + 1: a left operand that needs no
      // register of its own leaves f.reg free for reuse.
      operand(f.n->Rhs, r);
      continue;
    }
    static constexpr struct {
      char op;
      OpCode code;
    } ops[] = {{'+', OP_ADD}, {'-', OP_SUB}, {'*', OP_MUL}, {'/', OP_DIV}, {'%', OP_MOD}, {'^', OP_POW}};
    OpCode code = OP_POW;
    for (const auto& o : ops) {
      if (o.op == f.n->Operator[0]) code = o.code;
    }
    ctx->Code.AddABC(code, f.dest, f.b, save, sline(f.n));
    // Copied before the pop, which ends the life of the frame f refers to.
    const int at = f.reg;
    stack.pop_back();
    if (!stack.empty()) {
      // The parent takes the finished value as a one-register operand, setting save and r just as
      // operand() does for a child it compiles directly.
      r = at;
      ctx->Code.PropagateKMV(ctx->regTop, &save, &r, 1);
    }
  }
  return usualCount(savereg(ec, reg), reg);
}

// ---- concatenation ----

int compileStringConcatOpExpr(funcContext* ctx, int reg, StringConcatOpExpr* node, const expcontext& ec) {
  const int a = savereg(ec, reg);
  const int base = reg;
  // Since ".." nests to the right, a .. b .. c gives a chain of two nodes. Their left sides go to
  // base and base + 1, the final right side to base + 2, and one CONCAT joins all three.
  std::vector<StringConcatOpExpr*> chain{node};
  while (chain.back()->Rhs->kind == ExprKind::StringConcatOp) {
    chain.push_back(static_cast<StringConcatOpExpr*>(chain.back()->Rhs));
  }
  const int crange = static_cast<int>(chain.size());
  // CONCAT reads an unbroken run of registers, so each operand must really be loaded into its
  // slot; reading a local or a constant in place is not possible here.
  for (int j = 0; j < crange; ++j) compileExpr(ctx, base + j, chain[static_cast<size_t>(j)]->Lhs, ecnone(0));
  compileExpr(ctx, base + crange, chain.back()->Rhs, ecnone(0));
  codeStore& code = ctx->Code;
  while (code.pc > 0 && code.LastPC() != 0 && opGetOpCode(code.Last()) == OP_CONCAT) code.Pop();
  code.AddABC(OP_CONCAT, a, base, base + crange, sline(node));
  return usualCount(a, reg);
}

// ---- unary operators ----

int compileUnaryOpExpr(funcContext* ctx, int reg, UnaryOpExpr* node, const expcontext& ec) {
  const int a = savereg(ec, reg);
  codeStore& code = ctx->Code;
  const int line = sline(node);
  if (node->kind == ExprKind::UnaryMinusOp) {
    // Covers -5 as well as -(2 + 3): when the operand folds, only the negated constant is loaded.
    auto [v, ok] = constFold(ctx, node);
    if (ok) return emitNumber(ctx, reg, v, line, ec);
  }
  // The result of "not" on these literals is known now. B is 0 for "not true" and 1 for "not
  // false" and "not nil", and no operand is compiled.
  if (node->kind == ExprKind::UnaryNotOp) {
    const ExprKind k = node->Operand->kind;
    if (k == ExprKind::True || k == ExprKind::False || k == ExprKind::Nil) {
      code.AddABC(OP_LOADBOOL, a, k == ExprKind::True ? 0 : 1, 0, line);
      return usualCount(a, reg);
    }
  }
  int r = reg;
  int b = 0;
  // These instructions take their operand from a register only, so a constant operand stays loaded
  // instead of being encoded in the word.
  compileExprWithMVPropagation(ctx, node->Operand, &r, &b);
  const OpCode op = node->kind == ExprKind::UnaryMinusOp ? OP_UNM
                    : node->kind == ExprKind::UnaryNotOp ? OP_NOT
                                                         : OP_LEN;
  code.AddABC(op, a, b, 0, line);
  return usualCount(a, reg);
}

// ---- comparisons ----

void emitCompare(funcContext* ctx, const RelationalOpExpr* e, int flip, int b, int c) {
  // Emits the test alone; the caller must add a JMP right after it, which is taken when the
  // comparison's result equals flip. There is no "greater" instruction, so a > b is emitted as b <
  // a with the operands swapped, and a >= b as b <= a.
  const std::string_view op = e->Operator;
  const int line = sline(e);
  codeStore& code = ctx->Code;
  if (op == "<") {
    code.AddABC(OP_LT, flip, b, c, line);
  } else if (op == ">") {
    code.AddABC(OP_LT, flip, c, b, line);
  } else if (op == "<=") {
    code.AddABC(OP_LE, flip, b, c, line);
  } else if (op == ">=") {
    code.AddABC(OP_LE, flip, c, b, line);
  } else if (op == "==") {
    code.AddABC(OP_EQ, flip, b, c, line);
  } else {
    // "~=" is an equality test with the wanted result inverted: with flip 1 the jump is taken when
    // EQ finds the operands different.
    code.AddABC(OP_EQ, 1 - flip, b, c, line);
  }
}

// The two words that turn a comparison that jumped to `label` on true into
// a boolean in register a.
void emitBoolPair(funcContext* ctx, int a, int label, int line) {
  // The fall-through path loads false and skips the next word. The label is set while this word is
  // the last one, so a jump to it lands on the word that loads true.
  ctx->Code.AddABC(OP_LOADBOOL, a, 0, 1, line);
  ctx->SetLabelPc(label, ctx->Code.LastPC());
  ctx->Code.AddABC(OP_LOADBOOL, a, 1, 0, line);
}

int compileRelationalOpExpr(funcContext* ctx, int reg, RelationalOpExpr* node, const expcontext& ec) {
  const int a = savereg(ec, reg);
  const int label = ctx->NewLabel();
  // With flip 1 the jump is taken when the comparison holds; otherwise control falls into the pair
  // emitted next.
  compileRelationalOpExprAux(ctx, reg, node, 1, label);
  emitBoolPair(ctx, a, label, sline(node));
  return usualCount(a, reg);
}

// ---- and / or ----

struct lblabels {
  // Label of the word that loads true into the result register.
  int t;
  // Label of the word that loads false.
  int f;
  // Label of the end of the whole expression, reached with the result already in place.
  int e;
  // Set once some operand jumps to t or f, or falls into them; without it the two loading words
  // are not emitted.
  bool b;
};

// Compiles the operands of one value-producing and/or expression. The
// operand tree is expanded on an explicit stack of tasks: an operand with
// its labels, or the placing of a label.
struct logicalCompiler {
  funcContext* ctx;
  // Operands are compiled here before they are tested.
  int reg;
  // Receives the value of the whole expression.
  int a;
  expcontext ec;
  lblabels lb;

  struct task {
    Expr* e;  // null: place `label`
    int t;
    int f;
    bool hasNext;
    int label;
  };
  std::vector<task> tasks;

  // Tasks are taken from the back, so whatever must be emitted first has to be pushed last.
  void operand(Expr* e, int t, int f, bool hasNext) { tasks.push_back({e, t, f, hasNext, 0}); }
  void place(int label) { tasks.push_back({nullptr, 0, 0, false, label}); }

  void run() {
    while (!tasks.empty()) {
      task k = tasks.back();
      tasks.pop_back();
      if (k.e == nullptr) {
        ctx->SetLabelPc(k.label, ctx->Code.LastPC());
      } else {
        one(k.e, k.t, k.f, k.hasNext);
      }
    }
  }

  // The jump carries a label number, not a distance, which is why the end of compileLogicalOpExpr
  // can compare it with E.
  void jump(int label, int line) { ctx->Code.AddASbx(OP_JMP, 0, label, line); }

  // T and E are the labels for a true and a false operand, and H selects the outcome that jumps:
  // with H it goes to T when true, without H to E when false. The other outcome falls through to
  // the operand that comes next. T == E marks the last operand, whose value is the result whatever
  // its truth.
  void one(Expr* e, int T, int E, bool H) {
    const int line = sline(e);
    const int flip = H ? 1 : 0;
    int J = H ? T : E;
    codeStore& code = ctx->Code;
    switch (e->kind) {
      case ExprKind::False:
        // Leaving the expression here makes false the result, but no register holds it yet, so the
        // jump goes to the word that loads it instead of to the end.
        if (E == lb.e) {
          jump(lb.f, line);
          lb.b = true;
        } else {
          jump(E, line);
        }
        return;
      case ExprKind::Nil:
        // The shared pair can load only true or false, so a nil result is loaded in place before
        // the jump to the end.
        if (E == lb.e) {
          compileExpr(ctx, reg, e, ec);
          jump(lb.e, line);
        } else {
          jump(E, line);
        }
        return;
      case ExprKind::True:
        if (T == lb.e) {
          jump(lb.t, line);
          lb.b = true;
        } else {
          jump(T, line);
        }
        return;
      case ExprKind::Number:
      case ExprKind::String:
        if (e->kind == ExprKind::Number) lnumberValue(ctx, e);  // refuses a malformed numeral
        // Numbers and strings are true in Lua, zero and the empty string included, so only T
        // matters. If T is the end, the literal is itself the result and must be loaded first.
        if (T == lb.e) {
          compileExpr(ctx, reg, e, ec);
          jump(lb.e, line);
        } else {
          jump(T, line);
        }
        return;
      case ExprKind::LogicalOp: {
        auto* l = static_cast<LogicalOpExpr*>(e);
        // Marks the point between the two operands. In "x and y" a true x continues at L, in "x or
        // y" a false one does; y inherits the labels and H of the whole node.
        const int L = ctx->NewLabel();
        // Pushed in reverse: x first, then L, then y.
        operand(l->Rhs, T, E, H);
        place(L);
        if (l->Operator == "and") {
          operand(l->Lhs, L, E, false);
        } else {
          operand(l->Lhs, T, L, true);
        }
        return;
      }
      case ExprKind::RelationalOp: {
        int f = flip;
        // As the last operand the comparison jumps to the true word when it holds and otherwise
        // falls into the false word, which follows directly. In the other two cases a result that
        // would leave the expression is sent to the loading word, since a comparison leaves no
        // value in a register.
        if (T == E) {
          J = lb.t;
          f = 1 - flip;
          lb.b = true;
        } else if (T == lb.e) {
          J = lb.t;
          lb.b = true;
        } else if (E == lb.e) {
          J = lb.f;
          lb.b = true;
        }
        compileRelationalOpExprAux(ctx, reg, static_cast<RelationalOpExpr*>(e), f, J);
        return;
      }
      default: break;
    }
    // An operand that may be followed by another one is tested. TESTSET copies it into a on the
    // path that takes the jump; if it was compiled in a already, TEST is enough.
    if (H || T != E) {
      compileExpr(ctx, reg, e, ecnone(0));
      if (a == reg) {
        code.AddABC(OP_TEST, reg, 0, flip, line);
      } else {
        code.AddABC(OP_TESTSET, a, reg, flip, line);
      }
      jump(J, line);
      return;
    }
    // The operand's value is the result.
    compileExpr(ctx, reg, e, expcontext{ec.ctype, std::max(reg, a), ec.varargopt});
    // If the operand ended in a MOVE into reg, that word is pointed at a directly, which saves a
    // second copy.
    const uint32_t last = code.Last();
    if (code.pc > 0 && opGetOpCode(last) == OP_MOVE && opGetArgA(last) == reg) {
      code.SetA(code.LastPC(), a);
    } else {
      code.AddABC(OP_MOVE, a, reg, 0, line);
    }
    jump(J, line);
  }
};

int compileLogicalOpExpr(funcContext* ctx, int reg, LogicalOpExpr* node, const expcontext& ec) {
  const int a = savereg(ec, reg);
  // E is the end, T and F are the words that load true and false, and N lies between the two
  // top-level operands.
  const int E = ctx->NewLabel();
  const int T = ctx->NewLabel();
  const int F = ctx->NewLabel();
  const int N = ctx->NewLabel();
  logicalCompiler lc{ctx, reg, a, ec, {T, F, E, false}, {}};
  // The right operand gets E for both outcomes, which marks it as the last. For "a and b" the
  // result is a test of a that jumps to E when false, followed by the value of b.
  lc.operand(node->Rhs, E, E, false);
  lc.place(N);
  if (node->Operator == "and") {
    lc.operand(node->Lhs, N, E, false);
  } else {
    lc.operand(node->Lhs, E, N, true);
  }
  lc.run();
  codeStore& code = ctx->Code;
  const int line = sline(node);
  // Operands that produced their own value jump to E, past both words. F comes first so that a
  // last comparison that fails can fall into it.
  if (lc.lb.b) {
    ctx->SetLabelPc(F, code.LastPC());
    code.AddABC(OP_LOADBOOL, a, 0, 1, line);
    ctx->SetLabelPc(T, code.LastPC());
    code.AddABC(OP_LOADBOOL, a, 1, 0, line);
  }
  // The last operand ends in a jump to E. When no loading words follow, that jump would only reach
  // the next word, so it is dropped.
  const uint32_t last = code.Last();
  if (code.pc > 0 && opGetOpCode(last) == OP_JMP && opGetArgSbx(last) == E) code.Pop();
  ctx->SetLabelPc(E, code.LastPC());
  return usualCount(a, reg);
}

// ---- table constructors ----

int compileTableExpr(funcContext* ctx, int reg, TableExpr* node, const expcontext& ec) {
  codeStore& code = ctx->Code;
  // The table is built at reg even when ec names another register, because SETLIST reads the items
  // from the registers right after the table. It also lets fields still read the old value of the
  // variable, as in t = {t[1]}.
  code.AddABC(OP_NEWTABLE, reg, 0, 0, sline(node));
  // Remembered so that the size hints can be written into this word once the fields have been
  // counted.
  const int newTable = code.LastPC();
  const int base = reg + 1;
  int r = base;
  int positional = 0;
  int stored = 0;
  const size_t nfields = node->Fields.size();
  for (size_t i = 0; i < nfields; ++i) {
    const Field* field = node->Fields[i];
    const bool last = i + 1 == nfields;
    bool counted = false;
    bool open = false;
    int line = 0;
    if (field->Key != nullptr) {
      const int r0 = r;
      int b = 0;
      int c = 0;
      compileExprWithKMVPropagation(ctx, field->Key, &r, &b);
      compileExprWithKMVPropagation(ctx, field->Value, &r, &c);
      line = sline(field->Key);
      code.AddABC(field->Key->kind == ExprKind::String ? OP_SETTABLEKS : OP_SETTABLE, reg, b, c, line);
      // Gives back the registers of key and value, so that positional items waiting for the next
      // SETLIST stay next to each other.
      r = r0;
    } else if (last && isVarArgReturnExpr(field->Value)) {
      // Only a call or "..." in the last place spreads into many items. Its values run up to the
      // top, and B = 0 below makes SETLIST store everything from base on, including items still
      // pending.
      compileExpr(ctx, r, field->Value, ecnone(-2));
      open = true;
      line = sline(field->Value);
    } else {
      r += compileExpr(ctx, r, field->Value, ecnone(0));
      ++positional;
      counted = true;
      line = sline(field->Value);
    }
    const int pending = positional - stored;
    // With 120 plain items this flushes after 50, 100 and 120, as batches 1, 2 and 3. The test on
    // the last field also covers {1, x = 2}, where a keyed field ends the list while an item is
    // still pending.
    if ((counted && pending == fieldsPerFlush) || (last && pending > 0) || open) {
      r = base;
      const int batch = stored / fieldsPerFlush + 1;
      const int b = open ? 0 : pending;
      // A batch number too large for C goes into the following word as a raw integer, and C = 0
      // tells SETLIST to read it there.
      if (batch > opMaxArgsC) {
        code.AddABC(OP_SETLIST, reg, b, 0, line);
        code.Add(static_cast<uint32_t>(batch), line);
      } else {
        code.AddABC(OP_SETLIST, reg, b, batch, line);
      }
      stored = positional;
    }
  }
  code.SetB(newTable, int2Fb(positional));
  code.SetC(newTable, int2Fb(static_cast<int>(nfields) - positional));
  if (shouldmove(ec, reg)) code.AddABC(OP_MOVE, ec.reg, reg, 0, sline(node));
  return 1;
}

// ---- function literals ----

int compileFunctionLiteral(funcContext* ctx, int reg, FunctionExpr* fn, const expcontext& ec) {
  const int sreg = savereg(ec, reg);
  funcContext child(ctx->Proto->SourceName, ctx, ctx->shared);
  // The child is compiled before CLOSURE is emitted, because its upvalue list is complete only
  // afterwards. ec is passed on so that a method body gets its self parameter.
  compileFunctionExpr(&child, fn, ec);
  FunctionProto& proto = *ctx->Proto;
  proto.FunctionPrototypes.push_back(child.Proto);
  const int n = static_cast<int>(proto.FunctionPrototypes.size()) - 1;
  const int line = sline(fn);
  if (n > opMaxArgBx) ctx->raise(proto.LineDefined, "too many functions");
  ctx->Code.AddABx(OP_CLOSURE, sreg, n, line);
  // Each upvalue takes one word after CLOSURE, in the order of the child's list. MOVE captures a
  // local of this function; GETUPVAL passes on one of its own upvalues. The latter registers the
  // name here as well, so a variable from further out is handed down through every function in
  // between.
  for (const std::string& name : child.Upvalues.Names()) {
    auto [local, block] = ctx->FindLocalVarAndBlock(name);
    if (local >= 0) {
      ctx->Code.AddABC(OP_MOVE, 0, local, 0, line);
      // Notes in the owning block that a closure has captured one of its locals.
      block->RefUpvalue = true;
    } else {
      ctx->Code.AddABC(OP_GETUPVAL, 0, upvalueIndex(ctx, name), 0, line);
    }
  }
  return usualCount(sreg, reg);
}

// ---- calls and index suffixes ----

Expr* objectOf(Expr* e) {
  // Valid only for index and call nodes, as the second cast is unchecked. A call without Func is a
  // method call, whose object is the receiver.
  if (e->kind == ExprKind::AttrGet) return static_cast<AttrGetExpr*>(e)->Object;
  auto* call = static_cast<FuncCallExpr*>(e);
  return call->Func != nullptr ? call->Func : call->Receiver;
}

// One index suffix whose object was just compiled at reg (count cnt).
int indexLevel(funcContext* ctx, int reg, AttrGetExpr* node, const expcontext& ec, Expr* obj, int cnt) {
  int r = reg;
  int b = 0;
  int c = 0;
  // The object has to be a register, while the key compiled next may be a constant.
  finishPropagation(ctx, obj, cnt, &r, &b, false);
  compileExprWithKMVPropagation(ctx, node->Key, &r, &c);
  const int sreg = savereg(ec, reg);
  ctx->Code.AddABC(node->Key->kind == ExprKind::String ? OP_GETTABLEKS : OP_GETTABLE, sreg, b, c, sline(node));
  return usualCount(sreg, reg);
}

// One call suffix whose function or receiver was just compiled at reg.
int callLevel(funcContext* ctx, int reg, FuncCallExpr* node, const expcontext& ec, Expr* obj, int cnt) {
  codeStore& code = ctx->Code;
  const int f = reg;
  const int line = sline(node);
  int nargs = static_cast<int>(node->Args.size());
  int r = 0;
  std::string name;
  if (node->Func != nullptr) {
    // The function must stay in f with the arguments directly after it, so it is not propagated to
    // another register.
    r = f + cnt;
    name = getExprName(node->Func);
  } else {
    r = f;
    int b = 0;
    // The receiver can be read where it already lies, since SELF copies it to f + 1 and puts the
    // method in f.
    finishPropagation(ctx, obj, cnt, &r, &b, false);
    const int k = loadRk(ctx, &r, line, node->Method);
    code.AddABC(OP_SELF, f, b, k, line);
    // Arguments start no lower than f + 2, past the two registers SELF fills, and the receiver
    // counts as the first argument.
    r = std::max(b + 1, f + 2);
    ++nargs;
    name = node->Method;
  }
  bool open = false;
  for (size_t i = 0; i < node->Args.size(); ++i) {
    Expr* arg = node->Args[i];
    if (i + 1 == node->Args.size() && isVarArgReturnExpr(arg)) {
      compileExpr(ctx, r, arg, ecnone(-2));
      open = true;
    } else {
      r += compileExpr(ctx, r, arg, ecnone(0));
    }
  }
  // Both counts are stored plus one. B = 0 means arguments up to the top; C is 2 for one result, 1
  // for none and 0 for all of them.
  code.AddABC(OP_CALL, f, open ? 0 : nargs + 1, ec.varargopt + 2, line);
  ctx->Proto->DbgCalls.push_back(DbgCall{std::move(name), code.LastPC()});
  if (ec.varargopt == 0 && shouldmove(ec, f)) {
    code.AddABC(OP_MOVE, ec.reg, f, 0, line);
    return 1;
  }
  if (ctx->regTop > f + 2 + ec.varargopt || ec.varargopt < -1) return 0;
  return ec.varargopt + 1;
}

// A chain of index and call suffixes: the innermost object first, then each
// suffix outward, all built from the same register.
int compileSuffixExpr(funcContext* ctx, int reg, Expr* e, const expcontext& ec) {
  std::vector<Expr*> spine;
  // Collected from the outside in: a.b.c gives the nodes for c and b, and the loop below runs
  // backwards to emit b first.
  for (Expr* x = e; isSuffix(x); x = objectOf(x)) spine.push_back(x);
  Expr* obj = objectOf(spine.back());
  int cnt = compileExpr(ctx, reg, obj, ecnone(0));
  for (size_t j = spine.size(); j-- > 0;) {
    // Only the outermost suffix delivers the requested result; each inner one yields a single
    // value at reg for the suffix after it.
    const expcontext req = j == 0 ? ec : ecnone(0);
    Expr* node = spine[j];
    cnt = node->kind == ExprKind::AttrGet ? indexLevel(ctx, reg, static_cast<AttrGetExpr*>(node), req, obj, cnt)
                                          : callLevel(ctx, reg, static_cast<FuncCallExpr*>(node), req, obj, cnt);
    obj = node;
  }
  return cnt;
}

}  // namespace

// ---- shared helpers ----

depthGuard::depthGuard(funcContext* c, int line) : ctx(c) {
  compileShared& sh = *ctx->shared;
  // Work is reported in batches of 1024 expressions, and nothing is counted when no callback is
  // set.
  if (sh.meter.report && ++sh.nodes == 1024) {
    sh.nodes = 0;
    sh.meter.report(sh.meter.ctx, 1024, 0);
  }
  // The check comes before the increment: a destructor does not run when its constructor throws,
  // so a level counted earlier would never be given back. The depth is shared, so nested function
  // literals add to the same limit.
  if (sh.depth >= maxCompileDepth) ctx->raise(line, "too many nested syntax levels");
  ++sh.depth;
}

bool isVarArgReturnExpr(const Expr* e) {
  if (e->kind == ExprKind::Comma3) return true;
  return e->kind == ExprKind::FuncCall && !static_cast<const FuncCallExpr*>(e)->AdjustRet;
}

std::pair<double, bool> lnumberValue(const funcContext* ctx, const Expr* e) {
  if (e->kind == ExprKind::Number) return {literalNumber(ctx, static_cast<const NumberExpr*>(e)), true};
  if (e->kind == ExprKind::ConstLValue) return {static_cast<const ConstLValueExpr*>(e)->Value, true};
  return {0, false};
}

// Folds bottom-up with an explicit stack; each node is folded once per
// compilation and its result remembered.
std::pair<double, bool> constFold(funcContext* ctx, Expr* e) {
  if (!isFoldNode(e)) return lnumberValue(ctx, e);
  auto& memo = ctx->shared->folded;
  if (auto it = memo.find(e); it != memo.end()) return {it->second.v, it->second.ok};
  // The flag tells whether a node's children have been pushed. The first visit pushes them, the
  // second combines their stored results, so 2 * (3 + 4) stores 7 before 14.
  std::vector<std::pair<Expr*, bool>> stack{{e, false}};
  while (!stack.empty()) {
    auto [n, expanded] = stack.back();
    if (memo.count(n) != 0) {
      stack.pop_back();
      continue;
    }
    Expr* kids[2] = {nullptr, nullptr};
    if (isArith(n)) {
      kids[0] = static_cast<ArithmeticOpExpr*>(n)->Lhs;
      kids[1] = static_cast<ArithmeticOpExpr*>(n)->Rhs;
    } else {
      kids[0] = static_cast<UnaryOpExpr*>(n)->Operand;
    }
    if (!expanded) {
      stack.back().second = true;
      for (Expr* k : kids) {
        if (k != nullptr && isFoldNode(k) && memo.count(k) == 0) stack.push_back({k, false});
      }
      continue;
    }
    stack.pop_back();
    // Failures are stored too, so a tree containing a variable is not walked again. In x + 2 + 3
    // nothing folds, as the left operand x + 2 is not constant.
    compileShared::foldResult res{false, 0};
    if (isArith(n)) {
      auto [l, lok] = leafValue(ctx, kids[0]);
      auto [r, rok] = leafValue(ctx, kids[1]);
      if (lok && rok) res = {true, arith(static_cast<ArithmeticOpExpr*>(n)->Operator, l, r)};
    } else {
      auto [v, ok] = leafValue(ctx, kids[0]);
      if (ok) res = {true, -v};
    }
    memo.emplace(n, res);
  }
  const auto& res = memo.at(e);
  return {res.v, res.ok};
}

void compileExprWithKMVPropagation(funcContext* ctx, Expr* e, int* reg, int* save) {
  const int cnt = compileExpr(ctx, *reg, e, ecnone(0));
  finishPropagation(ctx, e, cnt, reg, save, true);
}

void compileExprWithMVPropagation(funcContext* ctx, Expr* e, int* reg, int* save) {
  const int cnt = compileExpr(ctx, *reg, e, ecnone(0));
  finishPropagation(ctx, e, cnt, reg, save, false);
}

int loadRk(funcContext* ctx, int* reg, int line, std::string_view key) {
  // A constant index small enough for an operand is encoded in it and uses no register. A larger
  // one is loaded at *reg, which then moves up by one.
  const int idx = ctx->ConstIndexString(key);
  if (idx <= opMaxIndexRk) return opRkAsk(idx);
  ctx->Code.AddABx(OP_LOADK, *reg, idx, line);
  return (*reg)++;
}

expContextType getIdentRefType(const funcContext* ctx, const std::string& name) {
  // The search goes outward and stops at the first function with such a local, so an inner
  // variable hides outer ones. A name found nowhere is a global.
  for (const funcContext* c = ctx; c != nullptr; c = c->Parent) {
    if (c->FindLocalVar(name) >= 0) return c == ctx ? ecLocal : ecUpvalue;
  }
  return ecGlobal;
}

int upvalueIndex(funcContext* ctx, const std::string& name) {
  const int idx = ctx->Upvalues.Find(name);
  if (idx >= 0) return idx;
  // NumUpvalues is one byte and counts the words after each CLOSURE.
  if (ctx->Upvalues.LastIndex() >= 255) ctx->raise(ctx->Proto->LineDefined, "too many upvalues");
  return ctx->Upvalues.Register(name, -1);
}

// Packs a size into one byte: values below 8 stand for themselves, larger ones keep three mantissa
// bits and an exponent. Halving rounds up, so the size is never understated: 50 becomes 25, then
// 13 with e = 2, giving 29, which decodes to 13 * 4 = 52.
int int2Fb(int x) {
  int e = 0;
  while (x >= 16) {
    x = (x + 1) / 2;
    ++e;
  }
  if (x < 8) return x;
  return (e + 1) * 8 + (x - 8);
}

void compileRelationalOpExprAux(funcContext* ctx, int reg, RelationalOpExpr* node, int flip, int label) {
  // Left operands that are comparisons themselves are compiled innermost
  // first, each as a boolean value in reg.
  std::vector<RelationalOpExpr*> spine{node};
  while (spine.back()->Lhs->kind == ExprKind::RelationalOp) {
    spine.push_back(static_cast<RelationalOpExpr*>(spine.back()->Lhs));
  }
  int r = reg;
  int b = 0;
  compileExprWithKMVPropagation(ctx, spine.back()->Lhs, &r, &b);
  for (size_t j = spine.size(); j-- > 0;) {
    RelationalOpExpr* n = spine[j];
    int c = 0;
    compileExprWithKMVPropagation(ctx, n->Rhs, &r, &c);
    // The outermost comparison yields no value. It ends in a jump to label taken when the result
    // equals flip, and the caller must emit what runs otherwise.
    if (j == 0) {
      emitCompare(ctx, n, flip, b, c);
      ctx->Code.AddASbx(OP_JMP, 0, label, sline(n));
      return;
    }
    const int inner = ctx->NewLabel();
    emitCompare(ctx, n, 1, b, c);
    ctx->Code.AddASbx(OP_JMP, 0, inner, sline(n));
    emitBoolPair(ctx, reg, inner, sline(n));
    // The boolean in reg becomes the left operand of the next comparison outward, and registers
    // used by the inner operands are free again.
    r = reg;
    ctx->Code.PropagateKMV(ctx->regTop, &b, &r, 1);
  }
}

int compileFuncCallExpr(funcContext* ctx, int reg, Expr* call, const expcontext& ec) {
  return compileSuffixExpr(ctx, reg, call, ec);
}

int compileExpr(funcContext* ctx, int reg, Expr* e, const expcontext& ec) {
  // Lives until the function returns, so recursion through any kind of operand is counted.
  depthGuard guard(ctx, sline(e));
  const int line = sline(e);
  codeStore& code = ctx->Code;
  switch (e->kind) {
    case ExprKind::String: {
      const int sreg = savereg(ec, reg);
      code.AddABx(OP_LOADK, sreg, ctx->ConstIndexString(static_cast<StringExpr*>(e)->Value), line);
      return usualCount(sreg, reg);
    }
    case ExprKind::Number:
    case ExprKind::ConstLValue: return emitNumber(ctx, reg, lnumberValue(ctx, e).first, line, ec);
    case ExprKind::Nil: {
      const int sreg = savereg(ec, reg);
      code.AddLoadNil(sreg, sreg, line);
      return usualCount(sreg, reg);
    }
    case ExprKind::True:
    case ExprKind::False: {
      const int sreg = savereg(ec, reg);
      code.AddABC(OP_LOADBOOL, sreg, e->kind == ExprKind::True ? 1 : 0, 0, line);
      return usualCount(sreg, reg);
    }
    case ExprKind::Ident: return compileIdent(ctx, reg, static_cast<IdentExpr*>(e), ec);
    case ExprKind::Comma3: return compileVararg(ctx, reg, e, ec);
    case ExprKind::AttrGet:
    case ExprKind::FuncCall: return compileSuffixExpr(ctx, reg, e, ec);
    case ExprKind::Table: return compileTableExpr(ctx, reg, static_cast<TableExpr*>(e), ec);
    case ExprKind::ArithmeticOp: return compileArithmeticOpExpr(ctx, reg, static_cast<ArithmeticOpExpr*>(e), ec);
    case ExprKind::StringConcatOp:
      return compileStringConcatOpExpr(ctx, reg, static_cast<StringConcatOpExpr*>(e), ec);
    case ExprKind::UnaryMinusOp:
    case ExprKind::UnaryNotOp:
    case ExprKind::UnaryLenOp: return compileUnaryOpExpr(ctx, reg, static_cast<UnaryOpExpr*>(e), ec);
    case ExprKind::RelationalOp: return compileRelationalOpExpr(ctx, reg, static_cast<RelationalOpExpr*>(e), ec);
    case ExprKind::LogicalOp: return compileLogicalOpExpr(ctx, reg, static_cast<LogicalOpExpr*>(e), ec);
    case ExprKind::Function: return compileFunctionLiteral(ctx, reg, static_cast<FunctionExpr*>(e), ec);
  }
  return 0;
}

}  // namespace velk::lua
