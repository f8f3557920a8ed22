// Hand-written parser for Lua 5.1 chunks. Binary operator chains, statement
// lists, elseif chains, suffix chains, field and argument lists are parsed
// with loops; only true nesting (parentheses, blocks, function bodies, table
// constructors, brackets, call arguments) recurses, and that is bounded by
// ast::MaxSyntaxDepth.
#include <algorithm>
#include <string>
#include <vector>

#include "lua/parse/lexer.h"

namespace velk::parse {

namespace {

using namespace velk::ast;

// Builds the syntax tree of a chunk by recursive descent, looking one token ahead: tok_ is the
// type of the current token and lx_.Token holds its text and line. run reads a block, block reads
// statements, and those call expr, which settles operator precedence with two stacks and gets its
// operands from simple and suffixed. Nodes are made in the chunk's arena. Nesting is limited
// twice: level_ counts the blocks and expressions being parsed at the moment, and the depth stored
// in nodes measures the tree built. An error is thrown through the lexer and ends the parse.
constexpr const char* kTooDeep = "chunk has too many syntax levels";

struct BinOp {
  int prec;  // 0: not a binary operator
  // For equal precedence, true groups from the right: a..b..c is a..(b..c).
  bool right;
};

BinOp binop(int t) {
  switch (t) {
    case TOr: return {1, false};
    case TAnd: return {2, false};
    case '<': case '>': case TLte: case TGte: case TEqeq: case TNeq: return {3, false};
    case T2Comma: return {4, true};
    case '+': case '-': return {5, false};
    case '*': case '/': case '%': return {6, false};
    case '^': return {8, true};
    default: return {0, false};
  }
}

// Above '*' and below '^': -x^2 becomes -(x^2), because 7 does not exceed 8 and the minus waits,
// while -a*b becomes (-a)*b, because 7 exceeds 6 and the minus is reduced first.
constexpr int kUnaryPrec = 7;

// Operator text stored in the nodes. ".." has no entry because its node type takes no operator,
// and reduce compares the stored text with "^" to tell that operator from the other arithmetic
// ones.
std::string_view opText(int t) {
  switch (t) {
    case TOr: return "or";
    case TAnd: return "and";
    case '<': return "<";
    case '>': return ">";
    case TLte: return "<=";
    case TGte: return ">=";
    case TEqeq: return "==";
    case TNeq: return "~=";
    case '+': return "+";
    case '-': return "-";
    case '*': return "*";
    case '/': return "/";
    case '%': return "%";
    case '^': return "^";
    default: return "";
  }
}

class Parser {
 public:
  Parser(Lexer& lx, Chunk& chunk) : lx_(lx), arena_(chunk.arena) {}

  void run(Chunk& chunk) {
    next();
    int depth = 0;
    chunk.Stmts = block(depth);
    // The block stops at any block ender, so a stray "end" or "else" is still the current token
    // here and is refused.
    if (tok_ != 0) syntaxError();
  }

 private:
  // ---- tokens ----
  void next() { tok_ = lx_.Lex(); }
  // At the end of input this is the line of the last real token, since Lex leaves Token unchanged
  // there.
  int line() const { return lx_.Token.Pos.Line; }
  [[noreturn]] void syntaxError() { lx_.Error("syntax error"); }
  void expect(int t) {
    if (tok_ != t) syntaxError();
    next();
  }
  std::string name() {
    if (tok_ != TIdent) syntaxError();
    // Copied before next(), which replaces lx_.Token.
    std::string s = lx_.Token.Str;
    next();
    return s;
  }

  // ---- depth bookkeeping ----
  struct Level {
    Parser& p;
    // Taken by block and expr only. That is enough, because every recursive path in this parser
    // passes through one of them, for example table to field to expr or funcBody to block. The
    // destructor gives the level back on return.
    explicit Level(Parser& pp) : p(pp) {
      if (++p.level_ > MaxSyntaxDepth) p.lx_.Error(kTooDeep);
    }
    ~Level() { p.level_--; }
  };
  // Checked apart from level_, because loops can build a deep tree without deep recursion: a run
  // of unary operators nests one node per operator.
  void setDepth(Node* n, int d) {
    if (d > MaxSyntaxDepth) lx_.Error(kTooDeep);
    n->depth = d;
  }
  // A missing child, such as the step of a for loop or the key of a table field, adds nothing.
  static int below(const Node* child) { return child ? child->depth + 1 : 0; }
  static int belowList(const ExprList& l) {
    int d = 0;
    for (auto* e : l) d = std::max(d, below(e));
    return d;
  }
  static int belowList(const StmtList& l) {
    int d = 0;
    for (auto* s : l) d = std::max(d, below(s));
    return d;
  }
  // A chain such as a.b(c).d counts as one level: with leaves at depth 0, a.b has depth 1, and
  // each later suffix keeps the depth of what it extends unless a key or argument is deeper.
  static bool isSuffix(const Expr* e) {
    return e->kind == ExprKind::AttrGet || e->kind == ExprKind::FuncCall;
  }

  template <class T, class... A>
  T* make(A&&... a) {
    return arena_.make<T>(std::forward<A>(a)...);
  }

  // ---- blocks and statements ----
  static bool blockEnd(int t) {
    return t == 0 || t == TEnd || t == TElse || t == TElseIf || t == TUntil;
  }

  // statlist [laststat [";"]]; `depth` receives the deepest statement + 1.
  StmtList block(int& depth) {
    Level lv(*this);
    StmtList out;
    for (;;) {
      if (tok_ == ';') {
        next();
        continue;
      }
      if (blockEnd(tok_)) break;
      // Nothing may follow return or break but one ';'. The loop ends here, so a further statement
      // is left to the caller, whose check for the closing token refuses it.
      if (tok_ == TReturn || tok_ == TBreak) {
        out.push_back(lastStatement());
        if (tok_ == ';') next();
        break;
      }
      out.push_back(statement());
    }
    depth = belowList(out);
    return out;
  }

  Stmt* lastStatement() {
    int ln = line();
    if (tok_ == TBreak) {
      next();
      auto* s = make<BreakStmt>();
      s->SetLine(ln);
      return s;
    }
    next();
    auto* s = make<ReturnStmt>();
    s->SetLine(ln);
    if (startsExpr(tok_)) s->Exprs = exprList();
    setDepth(s, belowList(s->Exprs));
    return s;
  }

  // Must agree with the tokens expr and simple accept: one missing here would make "return" leave
  // that expression unread and fail.
  static bool startsExpr(int t) {
    switch (t) {
      case TNil: case TFalse: case TTrue: case TNumber: case TString: case T3Comma:
      case TFunction: case TIdent: case '(': case '{': case '-': case TNot: case '#':
        return true;
      default:
        return false;
    }
  }

  Stmt* statement() {
    switch (tok_) {
      case TDo: return doStatement();
      case TWhile: return whileStatement();
      case TRepeat: return repeatStatement();
      case TIf: return ifStatement();
      case TFor: return forStatement();
      case TFunction: return funcStatement();
      case TLocal: return localStatement();
      case TIdent: case '(': return exprStatement();
      default: syntaxError();
    }
  }

  Stmt* doStatement() {
    auto* s = make<DoBlockStmt>();
    s->SetLine(line());
    next();
    int d = 0;
    s->Stmts = block(d);
    // Read before expect consumes "end", so it is that keyword's line.
    s->SetLastLine(line());
    expect(TEnd);
    setDepth(s, d);
    return s;
  }

  Stmt* whileStatement() {
    auto* s = make<WhileStmt>();
    s->SetLine(line());
    next();
    s->Condition = expr();
    expect(TDo);
    int d = 0;
    s->Stmts = block(d);
    s->SetLastLine(line());
    expect(TEnd);
    setDepth(s, std::max(d, below(s->Condition)));
    return s;
  }

  Stmt* repeatStatement() {
    auto* s = make<RepeatStmt>();
    s->SetLine(line());
    next();
    int d = 0;
    s->Stmts = block(d);
    expect(TUntil);
    s->Condition = expr();
    // No keyword closes this loop, so its last line is the one stored in the condition, which for
    // a binary operator is the line of its left operand.
    s->SetLastLine(s->Condition->Line());
    setDepth(s, std::max(d, below(s->Condition)));
    return s;
  }

  // if ... elseif ... else ... end: each elseif part is an IfStmt alone in
  // the Else list of the part before it.
  Stmt* ifStatement() {
    std::vector<IfStmt*> parts;
    std::vector<int> depths;
    do {
      auto* s = make<IfStmt>();
      s->SetLine(line());
      next();
      s->Condition = expr();
      expect(TThen);
      int d = 0;
      s->Then = block(d);
      depths.push_back(std::max(d, below(s->Condition)));
      if (!parts.empty()) parts.back()->Else = StmtList{s};
      parts.push_back(s);
    } while (tok_ == TElseIf);
    int elseDepth = 0;
    if (tok_ == TElse) {
      next();
      parts.back()->Else = block(elseDepth);
    }
    parts.front()->SetLastLine(line());
    expect(TEnd);
    int d = elseDepth;
    // Goes from the last part to the first, as each part contains those after it. A part takes the
    // larger of its own depth and the following one's without adding 1, so a long chain costs no
    // levels: own depths 2 and 5 with an else of 1 give 5 for both.
    for (size_t i = parts.size(); i-- > 0;) {
      d = std::max(d, depths[i]);
      setDepth(parts[i], d);
    }
    return parts.front();
  }

  Stmt* forStatement() {
    int ln = line();
    next();
    std::string first = name();
    if (tok_ == '=') {
      next();
      auto* s = make<NumberForStmt>();
      s->SetLine(ln);
      s->Name = std::move(first);
      s->Init = expr();
      expect(',');
      s->Limit = expr();
      if (tok_ == ',') {
        next();
        s->Step = expr();
      }
      expect(TDo);
      int d = 0;
      s->Stmts = block(d);
      s->SetLastLine(line());
      expect(TEnd);
      d = std::max({d, below(s->Init), below(s->Limit), below(s->Step)});
      setDepth(s, d);
      return s;
    }
    auto* s = make<GenericForStmt>();
    s->SetLine(ln);
    s->Names.push_back(std::move(first));
    while (tok_ == ',') {
      next();
      s->Names.push_back(name());
    }
    expect(TIn);
    s->Exprs = exprList();
    expect(TDo);
    int d = 0;
    s->Stmts = block(d);
    s->SetLastLine(line());
    expect(TEnd);
    setDepth(s, std::max(d, belowList(s->Exprs)));
    return s;
  }

  Stmt* funcStatement() {
    auto* s = make<FuncDefStmt>();
    s->SetLine(line());
    next();
    auto* fn = make<FuncName>();
    int nl = line();
    Expr* e = make<IdentExpr>(name());
    e->SetLine(nl);
    while (tok_ == '.') {
      next();
      nl = line();
      auto* key = make<StringExpr>(name());
      key->SetLine(nl);
      auto* ag = make<AttrGetExpr>(e, key);
      ag->SetLine(nl);
      // Uses e->depth rather than below(e), so the dots in a long name do not add levels.
      setDepth(ag, std::max(e->depth, below(key)));
      e = ag;
    }
    if (tok_ == ':') {
      next();
      // For "function a.b:m()" the Receiver is a.b and the Method m; no self is added to the
      // parameter list here.
      fn->Receiver = e;
      fn->Method = name();
    } else {
      fn->Func = e;
    }
    s->Name = fn;
    s->Func = funcBody();
    s->SetLastLine(s->Func->LastLine());
    setDepth(s, std::max(e->depth + 1, below(s->Func)));
    return s;
  }

  Stmt* localStatement() {
    auto* s = make<LocalAssignStmt>();
    s->SetLine(line());
    next();
    if (tok_ == TFunction) {
      next();
      s->Names.push_back(name());
      FunctionExpr* f = funcBody();
      s->Exprs.push_back(f);
      s->SetLastLine(f->LastLine());
      setDepth(s, below(f));
      return s;
    }
    s->Names.push_back(name());
    while (tok_ == ',') {
      next();
      s->Names.push_back(name());
    }
    if (tok_ == '=') {
      next();
      s->Exprs = exprList();
    }
    setDepth(s, belowList(s->Exprs));
    return s;
  }

  Stmt* exprStatement() {
    bool isVar = false;
    // The first part is read before the kind of statement is known: a following '=' or ',' makes
    // it an assignment, otherwise it must be a call.
    Expr* e = suffixed(nullptr, isVar);
    if (tok_ == '=' || tok_ == ',') {
      auto* s = make<AssignStmt>();
      s->SetLine(e->Line());
      s->Lhs.push_back(e);
      for (;;) {
        // Tests the target read last. In "a, f() = 1" the second pass finds isVar false after the
        // call and refuses it.
        if (!isVar) syntaxError();
        if (tok_ == '=') break;
        if (tok_ != ',') syntaxError();
        next();
        s->Lhs.push_back(suffixed(nullptr, isVar));
      }
      next();
      s->Rhs = exprList();
      setDepth(s, std::max(belowList(s->Lhs), belowList(s->Rhs)));
      return s;
    }
    if (e->kind != ExprKind::FuncCall) lx_.Error("parse error");
    auto* s = make<FuncCallStmt>(static_cast<FuncCallExpr*>(e));
    s->SetLine(e->Line());
    setDepth(s, below(e));
    return s;
  }

  // ---- expressions ----
  ExprList exprList() {
    ExprList out;
    out.push_back(expr());
    while (tok_ == ',') {
      next();
      out.push_back(expr());
    }
    return out;
  }

  struct PendingOp {
    int type;  // token type; for unary operators '-', TNot or '#'
    int prec;
    bool unary;
  };

  Expr* reduce(PendingOp op, std::vector<Expr*>& vals) {
    // An operator replaces its operands on vals by one node: a unary one swaps the top in place, a
    // binary one pops the right operand and overwrites the left.
    if (op.unary) {
      Expr* e = vals.back();
      ExprKind k = op.type == '-'   ? ExprKind::UnaryMinusOp
                   : op.type == '#' ? ExprKind::UnaryLenOp
                                    : ExprKind::UnaryNotOp;
      auto* u = make<UnaryOpExpr>(k, e);
      u->SetLine(e->Line());
      setDepth(u, below(e));
      vals.back() = u;
      return u;
    }
    Expr* r = vals.back();
    vals.pop_back();
    Expr* l = vals.back();
    Expr* n = nullptr;
    int d = 0;
    switch (op.type) {
      case TOr:
      case TAnd:
        n = make<LogicalOpExpr>(opText(op.type), l, r);
        // A left operand of the same kind passes on its depth unchanged, so a chain stays flat: in
        // a or b or c, with leaves at 0, both nodes have depth 1.
        d = std::max(l->kind == ExprKind::LogicalOp ? l->depth : below(l), below(r));
        break;
      case T2Comma:
        n = make<StringConcatOpExpr>(l, r);
        // ".." groups from the right, so here the chain continues in the right operand.
        d = std::max(below(l), r->kind == ExprKind::StringConcatOp ? r->depth : below(r));
        break;
      case '+': case '-': case '*': case '/': case '%':
        n = make<ArithmeticOpExpr>(opText(op.type), l, r);
        d = std::max(l->kind == ExprKind::ArithmeticOp ? l->depth : below(l), below(r));
        break;
      case '^': {
        n = make<ArithmeticOpExpr>(opText(op.type), l, r);
        // '^' shares its node type with the left-grouping operators, so the kind alone is not
        // enough: in a^b^c the right side continues the chain, in a^(b+c) it is one level down.
        bool chain = r->kind == ExprKind::ArithmeticOp &&
                     static_cast<ArithmeticOpExpr*>(r)->Operator == "^";
        d = std::max(below(l), chain ? r->depth : below(r));
        break;
      }
      default:
        n = make<RelationalOpExpr>(opText(op.type), l, r);
        d = std::max(l->kind == ExprKind::RelationalOp ? l->depth : below(l), below(r));
        break;
    }
    n->SetLine(l->Line());
    setDepth(n, d);
    vals.back() = n;
    return n;
  }

  // Operator precedence with explicit stacks, so operator chains of any
  // length need no recursion. `first`, when given, is an already consumed
  // name that starts the expression.
  Expr* expr(Expr* first = nullptr) {
    Level lv(*this);
    std::vector<Expr*> vals;
    std::vector<PendingOp> ops;
    for (;;) {
      if (!first) {
        for (int run = 0; tok_ == '-' || tok_ == TNot || tok_ == '#'; run++) {
          // Stops the run before ops grows without limit; the nodes themselves are only made
          // later, in reduce.
          if (run >= MaxSyntaxDepth) lx_.Error(kTooDeep);
          ops.push_back({tok_, kUnaryPrec, true});
          next();
        }
      }
      vals.push_back(simple(first));
      first = nullptr;
      BinOp b = binop(tok_);
      if (b.prec == 0) break;
      // Reduces what binds tighter, or equally when grouping from the left, before the new
      // operator is stacked. In a-b-c the second '-' finds 5 == 5 and a-b is built first; in a+b*c
      // the '*' finds 5 below 6 and the '+' waits.
      while (!ops.empty() &&
             (ops.back().prec > b.prec || (ops.back().prec == b.prec && !b.right))) {
        reduce(ops.back(), vals);
        ops.pop_back();
      }
      ops.push_back({tok_, b.prec, false});
      next();
    }
    while (!ops.empty()) {
      reduce(ops.back(), vals);
      ops.pop_back();
    }
    return vals.back();
  }

  Expr* simple(Expr* first) {
    if (first) {
      bool isVar = false;
      return suffixed(first, isVar);
    }
    int ln = line();
    Expr* e = nullptr;
    switch (tok_) {
      case TNil: e = make<NilExpr>(); break;
      case TFalse: e = make<FalseExpr>(); break;
      case TTrue: e = make<TrueExpr>(); break;
      case TNumber: e = make<NumberExpr>(lx_.Token.Str); break;
      case TString: e = make<StringExpr>(lx_.Token.Str); break;
      case T3Comma: e = make<Comma3Expr>(); break;
      // Returns directly, as table() has consumed its last token; the next() after the switch
      // would skip one more.
      case '{': return table();
      case TFunction: {
        next();
        FunctionExpr* f = funcBody();
        // funcBody stored the line of its "("; an anonymous function reports that of its
        // "function" keyword.
        f->SetLine(ln);
        return f;
      }
      default: {
        bool isVar = false;
        return suffixed(nullptr, isVar);
      }
    }
    e->SetLine(ln);
    next();
    return e;
  }

  // prefixexp with its suffixes; isVar tells whether it can be assigned to.
  Expr* suffixed(Expr* first, bool& isVar) {
    Expr* e = first;
    if (!e) {
      int ln = line();
      if (tok_ == TIdent) {
        e = make<IdentExpr>(lx_.Token.Str);
        e->SetLine(ln);
        next();
        isVar = true;
      } else if (tok_ == '(') {
        next();
        e = expr();
        expect(')');
        // Parentheses get no node. Around a call they set AdjustRet, which records that the call
        // is cut to one result; otherwise the expression just takes the line of the "(".
        if (e->kind == ExprKind::FuncCall && !static_cast<FuncCallExpr*>(e)->AdjustRet) {
          static_cast<FuncCallExpr*>(e)->AdjustRet = true;
        } else {
          e->SetLine(ln);
        }
        isVar = false;
      } else {
        syntaxError();
      }
    } else {
      isVar = true;
    }
    for (;;) {
      // Each node of the chain takes the line of the expression it extends, so a chain spread over
      // several lines reports where it began.
      int ln = e->Line();
      int base = isSuffix(e) ? e->depth : below(e);
      switch (tok_) {
        case '.': {
          next();
          int kl = line();
          auto* key = make<StringExpr>(name());
          key->SetLine(kl);
          auto* ag = make<AttrGetExpr>(e, key);
          ag->SetLine(ln);
          setDepth(ag, std::max(base, 1));
          e = ag;
          isVar = true;
          break;
        }
        case '[': {
          next();
          Expr* k = expr();
          expect(']');
          auto* ag = make<AttrGetExpr>(e, k);
          ag->SetLine(ln);
          setDepth(ag, std::max(base, below(k)));
          e = ag;
          isVar = true;
          break;
        }
        case ':': {
          next();
          auto* c = make<FuncCallExpr>();
          c->Receiver = e;
          c->Method = name();
          c->Args = args();
          c->SetLine(ln);
          setDepth(c, std::max(base, belowList(c->Args)));
          e = c;
          isVar = false;
          break;
        }
        case '(': case '{': case TString: {
          auto* c = make<FuncCallExpr>();
          c->Func = e;
          c->Args = args();
          c->SetLine(ln);
          setDepth(c, std::max(base, belowList(c->Args)));
          e = c;
          isVar = false;
          break;
        }
        default:
          return e;
      }
    }
  }

  ExprList args() {
    ExprList out;
    if (tok_ == TString) {
      auto* s = make<StringExpr>(lx_.Token.Str);
      s->SetLine(line());
      next();
      out.push_back(s);
      return out;
    }
    if (tok_ == '{') {
      out.push_back(table());
      return out;
    }
    if (tok_ != '(') syntaxError();
    // Refuse a call whose "(" starts a new line right after a ")".
    if (lx_.PNewLine) lx_.TokenError(lx_.Token, "ambiguous syntax (function call x new statement)");
    // PNewLine had to be tested before this call, since Lex rewrites it for each token.
    next();
    if (tok_ != ')') out = exprList();
    expect(')');
    return out;
  }

  Expr* table() {
    auto* t = make<TableExpr>();
    t->SetLine(line());
    next();
    int d = 0;
    if (tok_ != '}') {
      for (;;) {
        Field* f = field();
        d = std::max({d, below(f->Key), below(f->Value)});
        t->Fields.push_back(f);
        if (tok_ == ',' || tok_ == ';') {
          while (tok_ == ',' || tok_ == ';') next();
          if (tok_ == '}') break;
          continue;
        }
        break;
      }
    }
    expect('}');
    setDepth(t, d);
    return t;
  }

  Field* field() {
    auto* f = make<Field>();
    if (tok_ == '[') {
      next();
      f->Key = expr();
      expect(']');
      expect('=');
      f->Value = expr();
      return f;
    }
    if (tok_ == TIdent) {
      int ln = line();
      std::string nm = lx_.Token.Str;
      // One token of lookahead cannot tell "x = 1" from the expression "x + 1", so the name is
      // consumed first. If no '=' follows, it is handed to expr as an operand already read.
      next();
      if (tok_ == '=') {
        next();
        auto* k = make<StringExpr>(std::move(nm));
        k->SetLine(ln);
        f->Key = k;
        f->Value = expr();
        return f;
      }
      auto* id = make<IdentExpr>(std::move(nm));
      id->SetLine(ln);
      f->Value = expr(id);
      return f;
    }
    f->Value = expr();
    return f;
  }

  // "(" parlist ")" block "end"
  FunctionExpr* funcBody() {
    auto* f = make<FunctionExpr>();
    f->Params = make<ParList>();
    f->SetLine(line());
    expect('(');
    if (tok_ == T3Comma) {
      f->Params->HasVargs = true;
      next();
    } else if (tok_ == TIdent) {
      f->Params->Names.push_back(name());
      while (tok_ == ',') {
        next();
        if (tok_ == T3Comma) {
          f->Params->HasVargs = true;
          next();
          // Three dots must come last, so the loop ends and only ")" is accepted.
          break;
        }
        f->Params->Names.push_back(name());
      }
    }
    expect(')');
    int d = 0;
    f->Stmts = block(d);
    f->SetLastLine(line());
    expect(TEnd);
    setDepth(f, d);
    return f;
  }

  Lexer& lx_;
  Arena& arena_;
  // Type of the current token; 0 means end of input.
  int tok_ = 0;
  int level_ = 0;
};

}  // namespace

void runParser(Lexer& lx, ast::Chunk& chunk) {
  Parser p(lx, chunk);
  p.run(chunk);
}

}  // namespace velk::parse
