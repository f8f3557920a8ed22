// Statement compiler: assignments, locals, returns, branches, loops, break
// and function statements.
#include <vector>

#include "lua/compile_impl.h"

namespace velk::lua {

using namespace velk::ast;

namespace {

// The label takes the pc of the last instruction already emitted, so the place it marks is
// whatever is emitted next. A label can be placed again, and the later pc then counts;
// compileRepeatStmt relies on that.
void placeLabel(funcContext* ctx, int label) { ctx->SetLabelPc(label, ctx->Code.LastPC()); }
// The jump carries the label's number, not a distance, because a forward label such as the end of
// a loop has no pc yet. The distance can only be worked out once the labels are placed.
void jumpTo(funcContext* ctx, int label, int line) { ctx->Code.AddASbx(OP_JMP, 0, label, line); }

// ---- assignment ----

struct assigncontext {
  // ctype selects the store instruction; reg is the object's register for a table target, or a
  // local's own register when the value may go straight there.
  expcontext ec;
  int keyrk = 0;
  // Register of the value, or a constant operand if PropagateKMV could use one; read for table
  // targets only.
  int valuerk = 0;
  bool keyks = false;
  // For a local target: the value sits in a temporary register and still has to be moved into the
  // variable.
  bool needmove = false;
};

// Targets: compiles table objects and keys, enters global names as
// constants and registers upvalues.
int compileAssignLeft(funcContext* ctx, const ExprList& lhs, std::vector<assigncontext>* acs) {
  // r is the next free register. Objects and keys are stacked from regTop upwards, and the
  // returned r is where the values begin.
  int r = ctx->regTop;
  const size_t n = lhs.size();
  acs->resize(n);
  for (size_t i = 0; i < n; ++i) {
    Expr* target = lhs[i];
    assigncontext& ac = (*acs)[i];
    if (target->kind == ExprKind::Ident) {
      const std::string& name = static_cast<IdentExpr*>(target)->Value;
      const expContextType kind = getIdentRefType(ctx, name);
      ac.ec = {kind, regNotDefined, 0};
      if (kind == ecGlobal) {
        // Only the entry in the constant table matters here; the index is dropped and
        // compileAssignStore asks for it again by name.
        ctx->ConstIndexString(name);
      } else if (kind == ecUpvalue) {
        upvalueIndex(ctx, name);
      } else if (i + 1 == n) {
        // Only the last target may have its value written directly into its local. An earlier one
        // keeps regNotDefined, since values still to come may read the old contents: in `a, b = b,
        // a` the new a must wait until the old a has been read for b.
        ac.ec.reg = ctx->FindLocalVar(name);
      }
      continue;
    }
    auto* index = static_cast<AttrGetExpr*>(target);
    ac.ec = {ecTable, regNotDefined, 0};
    // The object's register comes back in ac.ec.reg, and r comes back as the register for the key.
    compileExprWithMVPropagation(ctx, index->Object, &r, &ac.ec.reg);
    ac.keyrk = r;
    r += compileExpr(ctx, r, index->Key, ecnone(0));
    // A literal string key selects OP_SETTABLEKS in the store.
    ac.keyks = index->Key->kind == ExprKind::String;
  }
  return r;
}

// Values: returns the register of the last one.
int compileAssignRight(funcContext* ctx, const ExprList& lhs, const ExprList& rhs, int r,
                       std::vector<assigncontext>* acs) {
  const int n = static_cast<int>(lhs.size());
  const int m = static_cast<int>(rhs.size());
  for (int i = 0; i < n; ++i) {
    assigncontext& ac = (*acs)[static_cast<size_t>(i)];
    // Stands in for a value the source leaves out; it lives on the stack, so it must be compiled
    // within this round.
    NilExpr missing;
    Expr* e = nullptr;
    if (i >= m) {
      // The nil borrows the target's lines, as it has no position of its own in the source.
      missing.SetLine(lhs[static_cast<size_t>(i)]->Line());
      missing.SetLastLine(lhs[static_cast<size_t>(i)]->LastLine());
      e = &missing;
    } else if (i == m - 1 && isVarArgReturnExpr(rhs[static_cast<size_t>(i)])) {
      // A last call or `...` fills all remaining targets at once. For `a, b, c = 1, f()` we have n
      // = 3 and i = 1, so one value beyond the first is asked for, and targets 1 and 2 take
      // registers first and first + 1.
      const int first = r;
      const int c = compileExpr(ctx, r, rhs[static_cast<size_t>(i)], ecnone(n - i - 1));
      r += c;
      for (int j = i; j < i + c && j < n; ++j) {
        assigncontext& served = (*acs)[static_cast<size_t>(j)];
        // These values lie side by side in temporaries, so even the last local target needs its
        // move.
        served.needmove = true;
        if (served.ec.ctype == ecTable) served.valuerk = first + (j - i);
      }
      // Every target is served now; going on would compile nils for them.
      break;
    } else {
      e = rhs[static_cast<size_t>(i)];
    }
    const int c = compileExpr(ctx, r, e, ac.ec);
    if (ac.ec.ctype == ecTable) {
      if (e->kind == ExprKind::LogicalOp) {
        // An and/or value may come from either operand, so it keeps register r and does not go
        // through PropagateKMV.
        ac.valuerk = r;
        r += c;
      } else {
        ctx->Code.PropagateKMV(ctx->regTop, &ac.valuerk, &r, c);
      }
    } else {
      // compileExpr returns the number of registers it took from r on; 0 means the value already
      // went into the local itself.
      ac.needmove = c != 0;
      r += c;
    }
  }
  // Fixed before the surplus values are compiled, because the store counts down from the last
  // value that belongs to a target.
  const int last = r - 1;
  // Surplus values are evaluated for their effects alone. r does not advance, so they overwrite
  // one another; -1 asks a final call for no results, as in a call statement.
  for (int i = n; i < m; ++i) compileExpr(ctx, r, rhs[static_cast<size_t>(i)], ecnone(i == m - 1 ? -1 : 0));
  return last;
}

// Stores from the last target to the first.
void compileAssignStore(funcContext* ctx, const ExprList& lhs, const std::vector<assigncontext>& acs, int v) {
  codeStore& code = ctx->Code;
  // v follows the topmost temporary not yet stored. Values were stacked in target order, so
  // walking backwards meets them in turn, and v drops only for a target that used a temporary. In
  // `a, b = b, a` with b written directly, b emits nothing and leaves v alone, then a is moved
  // from v.
  for (size_t i = lhs.size(); i-- > 0;) {
    const assigncontext& ac = acs[i];
    Expr* target = lhs[i];
    const int line = sline(target);
    switch (ac.ec.ctype) {
      case ecGlobal:
        code.AddABx(OP_SETGLOBAL, v, ctx->ConstIndexString(static_cast<IdentExpr*>(target)->Value), line);
        --v;
        break;
      case ecUpvalue:
        code.AddABC(OP_SETUPVAL, v, upvalueIndex(ctx, static_cast<IdentExpr*>(target)->Value), 0, line);
        --v;
        break;
      case ecLocal:
        if (ac.needmove) {
          code.AddABC(OP_MOVE, ctx->FindLocalVar(static_cast<IdentExpr*>(target)->Value), v, 0, line);
          --v;
        }
        break;
      default:
        code.AddABC(ac.keyks ? OP_SETTABLEKS : OP_SETTABLE, ac.ec.reg, ac.keyrk, ac.valuerk, line);
        // A constant, or a value found in some other register, took no temporary at v, so v stays
        // for the next target.
        if (!opIsK(ac.valuerk) && ac.valuerk == v) --v;
        break;
    }
  }
}

// The three steps share one entry of acs per target. The register returned by the first is where
// the values start, and the one returned by the second is where the stores count down from.
void compileAssign(funcContext* ctx, const ExprList& lhs, const ExprList& rhs) {
  std::vector<assigncontext> acs;
  const int r = compileAssignLeft(ctx, lhs, &acs);
  const int last = compileAssignRight(ctx, lhs, rhs, r, &acs);
  compileAssignStore(ctx, lhs, acs, last);
}

// Evaluates expressions straight into the registers r .. r + n - 1.
void compileRegAssignment(funcContext* ctx, int n, const ExprList& exprs, int r, int line) {
  const int m = static_cast<int>(exprs.size());
  bool served = false;
  for (int i = 0; i < n && i < m; ++i) {
    Expr* e = exprs[static_cast<size_t>(i)];
    if (i == m - 1 && isVarArgReturnExpr(e)) {
      // The register is the destination of the first result, and n - i - 1 further ones follow it,
      // which fills the range to its end.
      compileExpr(ctx, r, e, expcontext{ecVararg, r, n - i - 1});
      r += n - i;
      served = true;
      break;
    }
    compileExpr(ctx, r, e, expcontext{ecLocal, r, 0});
    ++r;
  }
  // Fills the names without a value. For `local a, b, c = 1` starting at register 0, the 1 goes to
  // register 0, r is 1, and nil is loaded into 1 .. 2.
  if (!served && m < n) ctx->Code.AddLoadNil(r, r + (n - m) - 1, line);
  // Surplus expressions are still evaluated, in registers above the range, and the last one is
  // asked for no results.
  for (int i = n; i < m; ++i) {
    r += compileExpr(ctx, r, exprs[static_cast<size_t>(i)], expcontext{ecNone, r, i == m - 1 ? -1 : 0});
  }
}

void compileLocalAssignStmt(funcContext* ctx, LocalAssignStmt* s) {
  const int r = ctx->regTop;
  const int n = static_cast<int>(s->Names.size());
  if (n == 1 && s->Exprs.size() == 1 && s->Exprs[0]->kind == ExprKind::Function) {
    // The name is registered before the function body is compiled, so the body can refer to itself
    // through the new local.
    ctx->RegisterLocalVar(s->Names[0]);
    compileRegAssignment(ctx, 1, s->Exprs, r, sline(s));
    return;
  }
  compileRegAssignment(ctx, n, s->Exprs, r, sline(s));
  // Registered after the values, so that in `local x = x` the right-hand x is still the outer
  // variable. The names then take the registers, from regTop on, that the values were written to.
  for (const std::string& name : s->Names) ctx->RegisterLocalVar(name);
}

// ---- return ----

void compileReturnStmt(funcContext* ctx, ReturnStmt* s) {
  codeStore& code = ctx->Code;
  const int a = ctx->regTop;
  int r = a;
  const int line = sline(s);
  if (s->Exprs.size() == 1) {
    Expr* e = s->Exprs[0];
    if (e->kind == ExprKind::Ident) {
      const int local = ctx->FindLocalVar(static_cast<IdentExpr*>(e)->Value);
      if (local >= 0) {
        // A local is returned from its own register without a copy. The operand is the number of
        // values plus one, hence 2.
        code.AddABC(OP_RETURN, local, 2, 0, line);
        return;
      }
    }
    // `return f()` becomes a tail call. All results are requested (-2), and the call must be the
    // last instruction emitted, because its opcode is rewritten in place. A call with AdjustRet
    // set takes the general path below.
    if (e->kind == ExprKind::FuncCall && !static_cast<FuncCallExpr*>(e)->AdjustRet) {
      compileExpr(ctx, r, e, ecnone(-2));
      code.SetOpCode(code.LastPC(), OP_TAILCALL);
      code.AddABC(OP_RETURN, a, 0, 0, line);
      return;
    }
  }
  bool open = false;
  for (size_t i = 0; i < s->Exprs.size(); ++i) {
    Expr* e = s->Exprs[i];
    if (i + 1 == s->Exprs.size() && isVarArgReturnExpr(e)) {
      // A final call or `...` passes on however many values it yields, so the count is left open
      // and OP_RETURN gets 0 instead of a number.
      compileExpr(ctx, r, e, ecnone(-2));
      open = true;
    } else {
      r += compileExpr(ctx, r, e, ecnone(0));
    }
  }
  // Values lie in a .. r - 1. Two plain values with a = 5 leave r = 7 and give the operand 3; no
  // values give 1.
  code.AddABC(OP_RETURN, a, open ? 0 : r - a + 1, 0, line);
}

// ---- branches and loops ----

// An elseif part is compiled in the same loop as the part before it. The
// block its else list would open holds no locals of its own, so it can
// neither close upvalues nor change the register top, and is not opened:
// name lookups then stay short however long the chain is.
void compileIfStmt(funcContext* ctx, IfStmt* s) {
  std::vector<int> exits;
  IfStmt* part = s;
  for (;;) {
    const int T = ctx->NewLabel();
    const int E = ctx->NewLabel();
    const int X = ctx->NewLabel();
    // hasNext is false, so a condition that holds runs on into the Then block and one that fails
    // jumps to E.
    compileBranchCondition(ctx, ctx->regTop, part->Condition, T, E, false);
    placeLabel(ctx, T);
    compileBlock(ctx, part->Then);
    const bool hasElse = part->Else.has_value() && !part->Else->empty();
    // Must come before E is placed: the Then block leaves through this jump, while a failed
    // condition lands behind it. Without an else part nothing jumps to X, and X is never placed.
    if (hasElse) jumpTo(ctx, X, sline(part));
    placeLabel(ctx, E);
    if (!hasElse) break;
    const StmtList& other = *part->Else;
    if (other.size() == 1 && other[0]->kind == StmtKind::If) {
      // The end of the chain is not known yet, so this exit waits in the list.
      exits.push_back(X);
      part = static_cast<IfStmt*>(other[0]);
      continue;
    }
    compileBlock(ctx, other);
    placeLabel(ctx, X);
    break;
  }
  // No code is emitted between these calls, so the exits of all earlier parts meet at the same
  // place.
  for (size_t i = exits.size(); i-- > 0;) placeLabel(ctx, exits[i]);
}

void compileWhileStmt(funcContext* ctx, WhileStmt* s) {
  const int T = ctx->NewLabel();
  const int E = ctx->NewLabel();
  const int C = ctx->NewLabel();
  // Placed ahead of the condition, so that every round tests it again.
  placeLabel(ctx, C);
  compileBranchCondition(ctx, ctx->regTop, s->Condition, T, E, false);
  placeLabel(ctx, T);
  ctx->EnterBlock(E, s->Line(), s->LastLine());
  compileChunk(ctx, s->Stmts);
  // Has to precede the jump back: what LeaveBlock emits after the jump is not reached by the next
  // round, and closures made in one round would go on sharing variables with the next. A break
  // goes to E, past all of this, and emits its own close.
  ctx->CloseUpvalues();
  jumpTo(ctx, C, eline(s));
  ctx->LeaveBlock();
  placeLabel(ctx, E);
}

void compileRepeatStmt(funcContext* ctx, RepeatStmt* s) {
  const int I = ctx->NewLabel();
  const int B = ctx->NewLabel();
  const int K = ctx->NewLabel();
  placeLabel(ctx, I);
  // K is where a failed condition goes. For now that is the start of the loop, which is enough
  // when no local of the body is captured.
  placeLabel(ctx, K);
  ctx->EnterBlock(B, s->Line(), s->LastLine());
  compileChunk(ctx, s->Stmts);
  // Compiled before the block is left, because `until` may use locals declared in the body.
  compileBranchCondition(ctx, ctx->regTop, s->Condition, B, K, false);
  placeLabel(ctx, B);
  // A break also lands at B, ahead of whatever LeaveBlock emits to close upvalues.
  const int closed = ctx->LeaveBlock();
  // -1 means nothing was captured, so a failed condition can jump straight back to I.
  if (closed == -1) return;
  const int X = ctx->NewLabel();
  const int line = eline(s);
  jumpTo(ctx, X, line);
  // With captured locals a failed condition needs its own tail, which closes them and then starts
  // the next round. K is moved here, and the jump to X takes the finished loop around this tail.
  placeLabel(ctx, K);
  ctx->Code.AddABC(OP_CLOSE, closed, 0, 0, line);
  jumpTo(ctx, I, line);
  placeLabel(ctx, X);
}

void compileBreakStmt(funcContext* ctx, BreakStmt* s) {
  bool captured = false;
  codeBlock* loop = ctx->Block;
  // Climbs from the innermost block to the nearest one with a break label, noting whether any
  // block being left, the loop's own included, has a captured local.
  for (; loop != nullptr; loop = loop->Parent) {
    captured = captured || loop->RefUpvalue;
    if (loop->BreakLabel != labelNoJump) break;
  }
  // The code below dereferences loop, so raise must not return.
  if (loop == nullptr) ctx->raise(sline(s), "no loop to break");
  if (captured) {
    // One close starting above the enclosing block's locals covers every block between here and
    // the loop.
    const int a = loop->Parent != nullptr ? loop->Parent->LocalVars.LastIndex() : 0;
    ctx->Code.AddABC(OP_CLOSE, a, 0, 0, sline(s));
  }
  jumpTo(ctx, loop->BreakLabel, sline(s));
}

void compileFuncDefStmt(funcContext* ctx, FuncDefStmt* s) {
  if (s->Name->Func != nullptr) {
    // `function f()` and `function a.b()` are an assignment with one target and one value.
    compileAssign(ctx, ExprList{s->Name->Func}, ExprList{s->Func});
    return;
  }
  int r = ctx->regTop;
  int t = 0;
  // For `function obj:m()`: the receiver's place comes back in t, the method name becomes the key
  // operand k, and the function is built in r before the store.
  compileExprWithKMVPropagation(ctx, s->Name->Receiver, &r, &t);
  const int k = loadRk(ctx, &r, sline(s->Func), s->Name->Method);
  compileExpr(ctx, r, s->Func, ecfuncdef);
  ctx->Code.AddABC(OP_SETTABLE, t, k, r, sline(s->Name->Receiver));
}

void compileNumberForStmt(funcContext* ctx, NumberForStmt* s) {
  codeStore& code = ctx->Code;
  const int line = sline(s);
  const int X = ctx->NewLabel();
  ctx->EnterBlock(X, s->Line(), s->LastLine());
  // The hidden names contain parentheses and spaces, so no Lua variable can match them.
  // Registering the three in a row puts index, limit and step in consecutive registers, with the
  // loop variable next.
  const int i = ctx->RegisterLocalVar("(for index)");
  compileExpr(ctx, i, s->Init, expcontext{ecLocal, i, 0});
  const int l = ctx->RegisterLocalVar("(for limit)");
  compileExpr(ctx, l, s->Limit, expcontext{ecLocal, l, 0});
  const int st = ctx->RegisterLocalVar("(for step)");
  // An omitted step is 1 and takes the line of the initial value.
  NumberExpr one("1");
  one.SetLine(sline(s->Init));
  compileExpr(ctx, st, s->Step != nullptr ? s->Step : &one, expcontext{ecLocal, st, 0});
  // The distance is a placeholder until the length of the body is known.
  code.AddASbx(OP_FORPREP, i, 0, line);
  const int P = code.LastPC();
  // Registered after the three expressions, so that in `for i = i, 9` the second i is the outer
  // one.
  ctx->RegisterLocalVar(s->Name);
  compileChunk(ctx, s->Stmts);
  // Left before OP_FORLOOP is emitted, so that anything LeaveBlock emits runs at the end of each
  // round.
  ctx->LeaveBlock();
  const int F = code.pc;
  // Distances count from the instruction after the jump. With P = 10 and a body at 11 .. 13, F is
  // 14: the loop jumps by 11 - 14 - 1 = -4, from 15 back to 11, and the prepare jump is patched to
  // 14 - 11 = 3, from 11 to 14.
  code.AddASbx(OP_FORLOOP, i, (P + 1) - F - 1, line);
  placeLabel(ctx, X);
  code.SetSbx(P, F - (P + 1));
}

void compileGenericForStmt(funcContext* ctx, GenericForStmt* s) {
  const int line = sline(s);
  const int X = ctx->NewLabel();
  const int Bd = ctx->NewLabel();
  const int F = ctx->NewLabel();
  ctx->EnterBlock(X, s->Line(), s->LastLine());
  const int g = ctx->RegisterLocalVar("(for generator)");
  ctx->RegisterLocalVar("(for state)");
  ctx->RegisterLocalVar("(for control)");
  // Exactly three values are kept, padded with nil if there are fewer. The loop names are not
  // registered yet, so the expressions see outer variables.
  compileRegAssignment(ctx, 3, s->Exprs, g, line);
  // Enters at the bottom, since the generator has to be called before the body runs for the first
  // time.
  jumpTo(ctx, F, line);
  for (const std::string& name : s->Names) ctx->RegisterLocalVar(name);
  placeLabel(ctx, Bd);
  compileChunk(ctx, s->Stmts);
  // Precedes F, so the body's closing code runs after each round but not on the first entry.
  ctx->LeaveBlock();
  placeLabel(ctx, F);
  // While the generator yields a value, execution goes on to the jump back to the body; at the end
  // that jump is skipped and control arrives at X.
  ctx->Code.AddABC(OP_TFORLOOP, g, 0, static_cast<int>(s->Names.size()), line);
  jumpTo(ctx, Bd, line);
  placeLabel(ctx, X);
}

}  // namespace

// Tests the condition and jumps: without hasNext it falls through when the
// condition holds and jumps to elseLabel otherwise; with hasNext it jumps
// to thenLabel when it holds and falls through otherwise. and/or/not are
// expanded on an explicit stack of tasks.
void compileBranchCondition(funcContext* ctx, int reg, Expr* cond, int thenLabel, int elseLabel, bool hasNext) {
  struct task {
    Expr* e;  // null: place `label`
    // t and f are the labels for true and false; h is hasNext for this part of the condition.
    int t;
    int f;
    bool h;
    int label;
  };
  std::vector<task> tasks{{cond, thenLabel, elseLabel, hasNext, 0}};
  while (!tasks.empty()) {
    const task k = tasks.back();
    tasks.pop_back();
    if (k.e == nullptr) {
      placeLabel(ctx, k.label);
      continue;
    }
    Expr* e = k.e;
    const int line = sline(e);
    const int flip = k.h ? 1 : 0;
    // J is the label of the one outcome that jumps, and flip tells which: 1 for true, 0 for false.
    // The other outcome falls through.
    const int J = k.h ? k.t : k.f;
    switch (e->kind) {
      case ExprKind::False:
      case ExprKind::Nil:
        if (!k.h) {
          // Known to fail, so no test is needed. With hasNext set the constant takes the ordinary
          // test below.
          jumpTo(ctx, k.f, line);
          continue;
        }
        break;
      case ExprKind::True:
      case ExprKind::Number:
      case ExprKind::String:
        if (e->kind == ExprKind::Number) lnumberValue(ctx, e);  // refuses a malformed numeral
        // Known to hold, and falling through is what that calls for, so nothing is emitted.
        if (!k.h) continue;
        break;
      case ExprKind::UnaryNotOp:
        // `not e` holds when e fails, so the labels trade places and so does the outcome that
        // jumps.
        tasks.push_back({static_cast<UnaryOpExpr*>(e)->Operand, k.f, k.t, !k.h, 0});
        continue;
      case ExprKind::LogicalOp: {
        auto* l = static_cast<LogicalOpExpr*>(e);
        const int L = ctx->NewLabel();
        // The stack is last in, first out: pushed in reverse, the left operand is compiled first,
        // then L is placed, then the right operand follows.
        tasks.push_back({l->Rhs, k.t, k.f, k.h, 0});
        tasks.push_back({nullptr, 0, 0, false, L});
        if (l->Operator == "and") {
          // For `and` a false left side settles the result and jumps to f, and a true one falls
          // through to L. For `or` a true left side jumps to t and a false one falls through.
          tasks.push_back({l->Lhs, L, k.f, false, 0});
        } else {
          tasks.push_back({l->Lhs, k.t, L, true, 0});
        }
        continue;
      }
      case ExprKind::RelationalOp:
        compileRelationalOpExprAux(ctx, reg, static_cast<RelationalOpExpr*>(e), flip, J);
        continue;
      default: break;
    }
    // Every test starts again at reg, because a value is not needed once it has been tested.
    int r = reg;
    int a = 0;
    compileExprWithMVPropagation(ctx, e, &r, &a);
    // The jump that follows is taken when the truth of the value matches flip and skipped
    // otherwise, so the two instructions must stay adjacent.
    ctx->Code.AddABC(OP_TEST, a, 0, flip, line);
    jumpTo(ctx, J, line);
  }
}

// Opens no block; a caller that needs a scope enters it first.
void compileChunk(funcContext* ctx, const StmtList& stmts) {
  for (Stmt* s : stmts) compileStmt(ctx, s);
}

void compileBlock(funcContext* ctx, const StmtList& stmts) {
  // Also guards front() and back() below, which need at least one statement.
  if (stmts.empty()) return;
  // labelNoJump lets a break inside the block look further out for its loop.
  ctx->EnterBlock(labelNoJump, stmts.front()->Line(), stmts.back()->LastLine());
  compileChunk(ctx, stmts);
  ctx->LeaveBlock();
}

void compileStmt(funcContext* ctx, Stmt* s) {
  if (s == nullptr) return;
  // Held until the statement is finished, so nested statements stack their guards.
  depthGuard guard(ctx, sline(s));
  switch (s->kind) {
    case StmtKind::Assign: {
      auto* a = static_cast<AssignStmt*>(s);
      compileAssign(ctx, a->Lhs, a->Rhs);
      return;
    }
    case StmtKind::LocalAssign: compileLocalAssignStmt(ctx, static_cast<LocalAssignStmt*>(s)); return;
    case StmtKind::FuncCall:
      // A call used as a statement asks for no results.
      compileFuncCallExpr(ctx, ctx->regTop, static_cast<FuncCallStmt*>(s)->Call, ecnone(-1));
      return;
    case StmtKind::DoBlock:
      ctx->EnterBlock(labelNoJump, s->Line(), s->LastLine());
      compileChunk(ctx, static_cast<DoBlockStmt*>(s)->Stmts);
      ctx->LeaveBlock();
      return;
    case StmtKind::While: compileWhileStmt(ctx, static_cast<WhileStmt*>(s)); return;
    case StmtKind::Repeat: compileRepeatStmt(ctx, static_cast<RepeatStmt*>(s)); return;
    case StmtKind::FuncDef: compileFuncDefStmt(ctx, static_cast<FuncDefStmt*>(s)); return;
    case StmtKind::Return: compileReturnStmt(ctx, static_cast<ReturnStmt*>(s)); return;
    case StmtKind::If: compileIfStmt(ctx, static_cast<IfStmt*>(s)); return;
    case StmtKind::Break: compileBreakStmt(ctx, static_cast<BreakStmt*>(s)); return;
    case StmtKind::NumberFor: compileNumberForStmt(ctx, static_cast<NumberForStmt*>(s)); return;
    case StmtKind::GenericFor: compileGenericForStmt(ctx, static_cast<GenericForStmt*>(s)); return;
  }
}

}  // namespace velk::lua
