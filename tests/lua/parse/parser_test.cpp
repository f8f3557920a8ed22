/*
 * Parses Lua sources and checks the resulting tree by printing it as compact nested text that
 * carries line numbers. The overloads of dump call each other along the tree, and parsed returns
 * either that text or the error text, so one string comparison covers both outcomes. Further tests
 * check the depth of very long and very deep inputs, empty chunks, and sources damaged at random
 * but repeatably.
 */
#include <gtest/gtest.h>

#include <string>

#include "lua/parse/lexer.h"

namespace velk::parse {
namespace {

using namespace velk::ast;

// Declared ahead because the printers are mutually recursive: lists hold expressions, function
// expressions hold statements, and statements hold both.
std::string dump(const Expr* e);
std::string dump(const StmtList& l);

// An empty list prints as "[]", which keeps "return" without values apart from one that returns
// nil, printed as "[nil@1]".
std::string dumpList(const ExprList& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); i++) s += (i ? " " : "") + dump(l[i]);
  return s + "]";
}

// Joined by commas without blanks, so that a name list stays one word in the output; an empty list
// adds nothing.
std::string names(const NameList& l) {
  std::string s;
  for (size_t i = 0; i < l.size(); i++) s += (i ? "," : "") + l[i];
  return s;
}

std::string at(const Node* n) { return "@" + std::to_string(n->Line()); }

// The static casts trust the kind tag, so each kind must be paired with its own node type. A null
// pointer is legal input and prints "null"; it stands for an omitted loop step or for the key of a
// positional table field.
std::string dump(const Expr* e) {
  if (!e) return "null";
  switch (e->kind) {
    case ExprKind::Nil: return "nil" + at(e);
    case ExprKind::True: return "true" + at(e);
    case ExprKind::False: return "false" + at(e);
    case ExprKind::Number: return "N:" + static_cast<const NumberExpr*>(e)->Value + at(e);
    case ExprKind::String: return "S:" + static_cast<const StringExpr*>(e)->Value + at(e);
    case ExprKind::Comma3: return "..." + at(e);
    case ExprKind::Ident: return static_cast<const IdentExpr*>(e)->Value + at(e);
    case ExprKind::AttrGet: {
      auto* a = static_cast<const AttrGetExpr*>(e);
      return "(idx " + dump(a->Object) + " " + dump(a->Key) + ")" + at(e);
    }
    case ExprKind::Table: {
      auto* t = static_cast<const TableExpr*>(e);
      std::string s = "{";
      // {1} prints as {null=N:1@1}@1. In {a=1} the key is the string S:a@1, while in {[b]=2} it is
      // the expression b@1, so the two key forms can't be confused.
      for (size_t i = 0; i < t->Fields.size(); i++)
        s += (i ? " " : "") + dump(t->Fields[i]->Key) + "=" + dump(t->Fields[i]->Value);
      return s + "}" + at(e);
    }
    case ExprKind::FuncCall: {
      auto* c = static_cast<const FuncCallExpr*>(e);
      std::string s = "(call ";
      // A method call has no Func but a Receiver and a Method, so o:m 'x' prints as (call o@1:m
      // [S:x@1]).
      s += c->Func ? dump(c->Func) : dump(c->Receiver) + ":" + c->Method;
      // "adj" marks a call in parentheses, which is cut down to one result: "x = (f())" has it and
      // "x = f()" does not.
      s += " " + dumpList(c->Args) + (c->AdjustRet ? " adj" : "") + ")";
      return s + at(e);
    }
    case ExprKind::LogicalOp: {
      auto* b = static_cast<const LogicalOpExpr*>(e);
      return "(" + std::string(b->Operator) + " " + dump(b->Lhs) + " " + dump(b->Rhs) + ")" + at(e);
    }
    case ExprKind::RelationalOp: {
      auto* b = static_cast<const RelationalOpExpr*>(e);
      return "(" + std::string(b->Operator) + " " + dump(b->Lhs) + " " + dump(b->Rhs) + ")" + at(e);
    }
    case ExprKind::ArithmeticOp: {
      auto* b = static_cast<const ArithmeticOpExpr*>(e);
      return "(" + std::string(b->Operator) + " " + dump(b->Lhs) + " " + dump(b->Rhs) + ")" + at(e);
    }
    case ExprKind::StringConcatOp: {
      auto* b = static_cast<const StringConcatOpExpr*>(e);
      return "(.. " + dump(b->Lhs) + " " + dump(b->Rhs) + ")" + at(e);
    }
    case ExprKind::UnaryMinusOp:
      return "(neg " + dump(static_cast<const UnaryOpExpr*>(e)->Operand) + ")" + at(e);
    case ExprKind::UnaryNotOp:
      return "(not " + dump(static_cast<const UnaryOpExpr*>(e)->Operand) + ")" + at(e);
    case ExprKind::UnaryLenOp:
      return "(len " + dump(static_cast<const UnaryOpExpr*>(e)->Operand) + ")" + at(e);
    case ExprKind::Function: {
      auto* f = static_cast<const FunctionExpr*>(e);
      // A function carries its first and last line, "@1-2" when its end stands on the next line.
      // With varargs alone the parameter list prints as "( ...)", since the blank belongs to the
      // varargs mark.
      return "(fn (" + names(f->Params->Names) + (f->Params->HasVargs ? " ..." : "") + ") " +
             dump(f->Stmts) + ")" + at(e) + "-" + std::to_string(f->LastLine());
    }
    case ExprKind::ConstLValue: return "const";
  }
  return "?";
}

std::string dump(const Stmt* s) {
  // A last line of 0 counts as not set and is left out. Simple statements therefore print "@1",
  // while those closed by their own end or until print a range such as "@1-4".
  std::string tail = at(s) + (s->LastLine() ? "-" + std::to_string(s->LastLine()) : "");
  switch (s->kind) {
    case StmtKind::Assign: {
      auto* a = static_cast<const AssignStmt*>(s);
      return "(set " + dumpList(a->Lhs) + " " + dumpList(a->Rhs) + ")" + tail;
    }
    case StmtKind::LocalAssign: {
      auto* a = static_cast<const LocalAssignStmt*>(s);
      return "(local " + names(a->Names) + " " + dumpList(a->Exprs) + ")" + tail;
    }
    case StmtKind::FuncCall:
      return "(do " + dump(static_cast<const FuncCallStmt*>(s)->Call) + ")" + tail;
    case StmtKind::DoBlock:
      return "(block " + dump(static_cast<const DoBlockStmt*>(s)->Stmts) + ")" + tail;
    case StmtKind::While: {
      auto* w = static_cast<const WhileStmt*>(s);
      return "(while " + dump(w->Condition) + " " + dump(w->Stmts) + ")" + tail;
    }
    case StmtKind::Repeat: {
      auto* w = static_cast<const RepeatStmt*>(s);
      return "(repeat " + dump(w->Stmts) + " " + dump(w->Condition) + ")" + tail;
    }
    case StmtKind::If: {
      auto* i = static_cast<const IfStmt*>(s);
      // Else is tested for presence and not for content: an empty else prints " else {}", a
      // missing one prints nothing. An elseif is an If nested in Else, and it has no last line of
      // its own because the single end belongs to the outermost If.
      return "(if " + dump(i->Condition) + " " + dump(i->Then) +
             (i->Else ? " else " + dump(*i->Else) : "") + ")" + tail;
    }
    case StmtKind::NumberFor: {
      auto* f = static_cast<const NumberForStmt*>(s);
      // The step stays null when the source leaves it out; the parser does not fill in 1.
      return "(for " + f->Name + " " + dump(f->Init) + " " + dump(f->Limit) + " " +
             dump(f->Step) + " " + dump(f->Stmts) + ")" + tail;
    }
    case StmtKind::GenericFor: {
      auto* f = static_cast<const GenericForStmt*>(s);
      return "(forin " + names(f->Names) + " " + dumpList(f->Exprs) + " " + dump(f->Stmts) + ")" +
             tail;
    }
    case StmtKind::FuncDef: {
      auto* f = static_cast<const FuncDefStmt*>(s);
      // "function a.b:m" keeps the receiver a.b and the method m apart, with Func null, while
      // "function a.b.c" is a plain index chain in Func.
      std::string n = f->Name->Func ? dump(f->Name->Func)
                                    : dump(f->Name->Receiver) + ":" + f->Name->Method;
      return "(function " + n + " " + dump(f->Func) + ")" + tail;
    }
    case StmtKind::Return:
      return "(return " + dumpList(static_cast<const ReturnStmt*>(s)->Exprs) + ")" + tail;
    case StmtKind::Break: return "break" + tail;
  }
  return "?";
}

std::string dump(const StmtList& l) {
  std::string s = "{";
  for (size_t i = 0; i < l.size(); i++) s += (i ? " " : "") + dump(l[i]);
  return s + "}";
}

// Only a failed parse leaves the dump unused; the tree is read only after the error has been ruled
// out.
std::string parsed(std::string_view src) {
  auto r = Parse(src, "t");
  if (r.err) return r.err->Text();
  return dump(r.chunk->Stmts);
}

struct Case {
  const char* src;
  const char* want;
};

TEST(Parser, Statements) {
  const Case cases[] = {
      {"x, t.y, t[1] = 1", "{(set [x@1 (idx t@1 S:y@1)@1 (idx t@1 N:1@1)@1] [N:1@1])@1}"},
      {"local a", "{(local a [])@1}"},
      {"local a, b = 1, 2", "{(local a,b [N:1@1 N:2@1])@1}"},
      {"if a then elseif b then else end",
       "{(if a@1 {} else {(if b@1 {} else {})@1})@1-1}"},
      {"if a then x() end", "{(if a@1 {(do (call x@1 [])@1)@1})@1-1}"},
      {"if a then\nelseif b then\nelseif c then\nend",
       "{(if a@1 {} else {(if b@2 {} else {(if c@3 {})@3})@2})@1-4}"},
      {"for i = 1, 10 do end", "{(for i N:1@1 N:10@1 null {})@1-1}"},
      {"for i = 1, 10, 2 do\nend", "{(for i N:1@1 N:10@1 N:2@1 {})@1-2}"},
      {"for k, v in pairs(t) do end", "{(forin k,v [(call pairs@1 [t@1])@1] {})@1-1}"},
      {"while x do break end", "{(while x@1 {break@1})@1-1}"},
      {"repeat\nx()\nuntil\ny", "{(repeat {(do (call x@2 [])@2)@2} y@4)@1-4}"},
      {"do\nreturn\nend", "{(block {(return [])@2})@1-3}"},
      {"return 1, 2;", "{(return [N:1@1 N:2@1])@1}"},
      {"function a.b.c(x)\nend", "{(function (idx (idx a@1 S:b@1)@1 S:c@1)@1 (fn (x) {})@1-2)@1-2}"},
      {"function a.b:m(...) end", "{(function (idx a@1 S:b@1)@1:m (fn ( ...) {})@1-1)@1-1}"},
      {"local function f(a, b, ...)\nend",
       "{(local f [(fn (a,b ...) {})@1-2])@1-2}"},
      {"f = function() end", "{(set [f@1] [(fn () {})@1-1])@1}"},
      {"o:m 'x' f{1} g\"s\"",
       "{(do (call o@1:m [S:x@1])@1)@1 (do (call f@1 [{null=N:1@1}@1])@1)@1 "
       "(do (call g@1 [S:s@1])@1)@1}"},
      {";;", "{}"},
      {"; x = 1 ;; y = 2", "{(set [x@1] [N:1@1])@1 (set [y@1] [N:2@1])@1}"},
      {"(a).b = 1", "{(set [(idx a@1 S:b@1)@1] [N:1@1])@1}"},
      {"f\n(g)", "{(do (call f@1 [g@2])@1)@1}"},
      {"x = {1,,2}", "{(set [x@1] [{null=N:1@1 null=N:2@1}@1])@1}"},
      {"x = {a=1;;[b]=2, c}", "{(set [x@1] [{S:a@1=N:1@1 b@1=N:2@1 null=c@1}@1])@1}"},
      {"x = {a, a.b, a + 1}",
       "{(set [x@1] [{null=a@1 null=(idx a@1 S:b@1)@1 null=(+ a@1 N:1@1)@1}@1])@1}"},
      {"x = (f())", "{(set [x@1] [(call f@1 [] adj)@1])@1}"},
      {"x = \n((\nf()))", "{(set [x@1] [(call f@3 [] adj)@2])@1}"},
      {"x = (...)", "{(set [x@1] [...@1])@1}"},
      {"x = (\na)", "{(set [x@1] [a@1])@1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.src), c.want) << c.src;
}

TEST(Parser, OperatorPrecedence) {
  const Case cases[] = {
      {"x = -a^b", "(neg (^ a@1 b@1)@1)@1"},
      {"x = 2^-3^2", "(^ N:2@1 (neg (^ N:3@1 N:2@1)@1)@1)@1"},
      {"x = a..b..c", "(.. a@1 (.. b@1 c@1)@1)@1"},
      {"x = not a == b", "(== (not a@1)@1 b@1)@1"},
      {"x = a + b * c - d", "(- (+ a@1 (* b@1 c@1)@1)@1 d@1)@1"},
      {"x = a or b and c", "(or a@1 (and b@1 c@1)@1)@1"},
      {"x = a < b .. c + 1", "(< a@1 (.. b@1 (+ c@1 N:1@1)@1)@1)@1"},
      {"x = #t % 2 / -y", "(/ (% (len t@1)@1 N:2@1)@1 (neg y@1)@1)@1"},
      {"x = a ~= b >= c <= d > e", "(> (<= (>= (~= a@1 b@1)@1 c@1)@1 d@1)@1 e@1)@1"},
      {"x = 1 ..\n2", "(.. N:1@1 N:2@2)@1"},
      {"x = \na\n+ b", "(+ a@2 b@3)@2"},
      {"x = - - not #a", "(neg (neg (not (len a@1)@1)@1)@1)@1"},
      {"x = (a + b) * c", "(* (+ a@1 b@1)@1 c@1)@1"},
  };
  for (const auto& c : cases) {
    // Each case gives only the right-hand side; the assignment around it is the same for all.
    std::string want = std::string("{(set [x@1] [") + c.want + "])@1}";
    EXPECT_EQ(parsed(c.src), want) << c.src;
  }
}

// The position is that of the token that could not be accepted, often the one after the mistake:
// "x\ny = 1" fails at y, since only there is it clear that x begins no statement. A final return
// or break takes one semicolon, so in "return 1;;" the second one, at column 10, is refused.
TEST(Parser, Errors) {
  const Case cases[] = {
      {"f() = 1", "t line:1(column:5) near '=':   syntax error"},
      {"(a) = 1", "t line:1(column:5) near '=':   syntax error"},
      {"x = y = 1", "t line:1(column:7) near '=':   syntax error"},
      {"return 1;;", "t line:1(column:10) near ';':   syntax error"},
      {"return; x = 1", "t line:1(column:9) near 'x':   syntax error"},
      {"x\ny = 1", "t line:2(column:1) near 'y':   parse error"},
      {"x", "t at EOF:   parse error"},
      {"x.y", "t at EOF:   parse error"},
      {"f()\n(g)()", "t line:2(column:1) near '(':   ambiguous syntax (function call x new statement)"},
      {"x = {,}", "t line:1(column:6) near ',':   syntax error"},
      {"f(", "t at EOF:   syntax error"},
      {"local function", "t at EOF:   syntax error"},
      {"x = 1 2", "t line:1(column:7) near '2':   syntax error"},
      {"if x then else elseif", "t line:1(column:21) near 'elseif':   syntax error"},
      {"a, f() = 1", "t line:1(column:8) near '=':   syntax error"},
      {"for i do end", "t line:1(column:8) near 'do':   syntax error"},
      {"x = function(a, 1) end", "t line:1(column:17) near '1':   syntax error"},
      {"goto x", "t line:1(column:6) near 'x':   parse error"},
      {"x = a // b", "t line:1(column:8) near '/':   syntax error"},
      {"x = 1 & 2", "t line:1(column:7) near '&':   Invalid token"},
      {"x = o:m", "t at EOF:   syntax error"},
      {"x = o:m + 1", "t line:1(column:9) near '+':   syntax error"},
      {"return return", "t line:1(column:13) near 'return':   syntax error"},
      {"break;;", "t line:1(column:7) near ';':   syntax error"},
      {"function t:m.x() end", "t line:1(column:13) near '':   syntax error"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.src), c.want) << c.src;
  // A method call's "(" on a new line after a name is no ambiguity.
  EXPECT_EQ(parsed("x = o:m\n(1)"), "{(set [x@1] [(call o@1:m [N:1@2])@1])@1}");
}

// Long chains parse without recursion; real nesting has a clean limit.
TEST(Parser, DepthLimits) {
  // Large enough that one level of recursion or of counted depth per element would show up
  // clearly.
  const int n = 20000;
  struct Chain {
    const char* op;
  };
  // The operators cover both groupings, since ".." and "^" nest to the right, as well as logical,
  // comparison and arithmetic nodes.
  for (const char* op : {"+", "..", "^", "or", "==", "-"}) {
    std::string src = "x = a";
    for (int i = 0; i < n; i++) src += std::string(" ") + op + " a";
    auto r = Parse(src, "t");
    // The streamed text is evaluated only when the assertion fails, so the null err of a good
    // parse is not dereferenced.
    ASSERT_FALSE(r.err) << op << ": " << r.err->Text();
    // 20000 operands must not raise the depth above 3: a chain at one rank does not count as
    // nesting.
    EXPECT_LE(r.chunk->Stmts[0]->Depth(), 3) << op;
  }
  // Every elseif sits inside the Else of the one before it, yet the chain must be measured as flat
  // too.
  std::string elseifs = "if a then";
  for (int i = 0; i < n; i++) elseifs += " elseif a then";
  elseifs += " end";
  auto r = Parse(elseifs, "t");
  ASSERT_FALSE(r.err);
  EXPECT_LE(r.chunk->Stmts[0]->Depth(), 3);

  // Each round adds a field access, a method call and an index, giving 60000 links on one prefix
  // expression.
  std::string calls = "x = a";
  for (int i = 0; i < n; i++) calls += ".b:c()[1]";
  r = Parse(calls, "t");
  ASSERT_FALSE(r.err);
  EXPECT_LE(r.chunk->Stmts[0]->Depth(), 3);

  // For k = 2 and parentheses this builds "x = ((1))". Prefix operators pass an empty close.
  auto nested = [](int k, const char* open, const char* close) {
    std::string s = "x = ";
    for (int i = 0; i < k; i++) s += open;
    s += "1";
    for (int i = 0; i < k; i++) s += close;
    return s;
  };
  // Only the start of the message is fixed, because the column where the limit strikes depends on
  // the length of the opener.
  const char* kTooDeep = "t line:1(column:";
  // The first entry names std::pair so that the bare braces after it take the same type.
  for (auto [open, close] : {std::pair{"(", ")"}, {"{", "}"}, {"- ", ""}, {"not ", ""},
                             {"f(", ")"}, {"t[", "]"}, {"function() return ", " end"}}) {
    // 50 levels must parse and 20000 must not; the exact limit between them is left open.
    EXPECT_FALSE(Parse(nested(50, open, close), "t").err) << open;
    auto deep = Parse(nested(n, open, close), "t");
    ASSERT_TRUE(deep.err) << open;
    EXPECT_EQ(deep.err->Message, "chunk has too many syntax levels") << open;
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(deep.err->Text().rfind(kTooDeep, 0), 0u) << deep.err->Text();
  }
  // The blocks are never closed, so the depth limit has to strike before the parser can complain
  // about the end of input.
  std::string blocks;
  for (int i = 0; i < n; i++) blocks += "do ";
  auto deep = Parse(blocks, "t");
  ASSERT_TRUE(deep.err);
  EXPECT_EQ(deep.err->Message, "chunk has too many syntax levels");
}

// Blanks, comments and lone semicolons still give a chunk, just one without statements, so callers
// need not expect a null chunk for empty input.
TEST(Parser, EmptyChunks) {
  for (const char* src : {"", " \n\t", "-- c\n--[[ x ]]", ";;"}) {
    auto r = Parse(src, "t");
    ASSERT_FALSE(r.err) << src;
    EXPECT_TRUE(r.chunk->Stmts.empty()) << src;
  }
}

}  // namespace
}  // namespace velk::parse

namespace velk::parse {
namespace {

// Damaged sources end in an error or a tree, never in a crash or a hang.
TEST(Parser, DamagedSourcesFailCleanly) {
  // The undamaged sample mixes tables, methods, loops, long brackets and numerals, so that edits
  // can land in many different constructs.
  const std::string sample =
      "local t = {1, 2, [3] = 'x', y = {z = \"w\\n\"}}\n"
      "function t.a.b:c(p, ...) return p .. #t, -p ^ 2 end\n"
      "for i = 1, 10, 2 do if i % 2 == 0 then break elseif i > 3 then t[i] = nil else end end\n"
      "while not x do repeat x = f(x)(t):m 'k' until x ~= nil or y and z <= 3 end\n"
      "--[==[ long\ncomment ]==] local s = [[a\n]] .. 0x1F .. 1e-3\n";
  // The fixed seed makes every run produce the same sources, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32, as this generator needs. The result comes from the
    // upper bits, 0 to 32767, because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) & 0x7fff;
  };
  const char alphabet[] = "()[]{}=.,;:'\"-+*/%^#<>~\\\n abxz019eE_\r\t";
  int parsedOk = 0;
  for (int round = 0; round < 3000; round++) {
    std::string src = sample;
    int edits = 1 + static_cast<int>(rnd() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = rnd() % src.size();
      switch (rnd() % 3) {
        // The - 1 leaves out the terminating zero of the array.
        case 0: src[at] = alphabet[rnd() % (sizeof alphabet - 1)]; break;
        // Removes 1 to 8 bytes; erase stops at the end of the string, so a count that reaches past
        // it is harmless.
        case 1: src.erase(at, 1 + rnd() % 8); break;
        default: src.insert(at, 1, alphabet[rnd() % (sizeof alphabet - 1)]);
      }
      // An empty source would make the next edit compute a remainder by zero.
      if (src.empty()) src = "x";
    }
    auto r = Parse(src, "t");
    // Exactly one of tree and error must be set: both or neither breaks the contract of Parse.
    ASSERT_NE(static_cast<bool>(r.chunk), static_cast<bool>(r.err));
    if (r.chunk) parsedOk++;
    if (r.err) {
      ASSERT_FALSE(r.err->Text().empty());
    }
  }
  // Both outcomes have to occur, otherwise the edits would exercise only one side of the parser.
  EXPECT_GT(parsedOk, 0);
  EXPECT_LT(parsedOk, 3000);
}

}  // namespace
}  // namespace velk::parse
