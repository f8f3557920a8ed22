#pragma once
// Compiler bookkeeping shared by the statement, expression and function
// compilers: the code store, name pools, blocks, the function context, the
// register limit, compile errors and the final pass over a finished function.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lua/ast/ast.h"
#include "lua/parse/lexer.h"
#include "lua/opcode.h"
#include "lua/proto.h"
#include "lua/value.h"

namespace velk::lua {

inline constexpr int labelNoJump = 0;
inline constexpr int regNotDefined = opBitRk;  // 256

// Process-wide register limit per function; 500 at start.
void SetMaxRegister(int n);
int MaxRegisters();
// The limit in force: the smaller of maxRegisters and 255.
int RegisterLimit();

// A function with "..." in its parameter list also gets the table `arg`
// built at call time. True at start.
extern std::atomic<bool> CompatVarArg;

struct CompileError {
  std::string SourceName;  // chunk name of the function being compiled
  int Line = 0;
  std::string Message;

  // "compile error near line(L) source: message"
  std::string Error() const;
};

// Ends the compilation: throws a CompileError, which Compile catches.
[[noreturn]] void raiseCompileError(const FunctionProto& proto, int line, std::string message);

// Instructions of one function. Words at `pc` and beyond are stale.
struct codeStore {
  const FunctionProto* owner = nullptr;  // for errors: source name and LineDefined
  std::vector<uint32_t> codes;
  std::vector<int> lines;
  int pc = 0;
  std::set<int> labelled;  // indexes that a label has been placed at

  explicit codeStore(const FunctionProto* proto);

  void Add(uint32_t inst, int line);
  // Operands are checked against their field widths; one that does not fit
  // fails the compilation instead of being cut.
  void AddABC(int op, int a, int b, int c, int line);
  void AddABx(int op, int a, int bx, int line);
  void AddASbx(int op, int a, int sbx, int line);
  void AddLoadNil(int a, int b, int line);
  void PropagateKMV(int top, int* save, int* reg, int inc);
  void PropagateMV(int top, int* save, int* reg, int inc);

  void SetOpCode(int idx, int v);
  void SetA(int idx, int v);
  void SetB(int idx, int v);
  void SetC(int idx, int v);
  void SetSbx(int idx, int v);

  uint32_t At(int idx) const { return codes[static_cast<size_t>(idx)]; }
  std::vector<uint32_t> List() const { return {codes.begin(), codes.begin() + pc}; }
  std::vector<int> PosList() const { return {lines.begin(), lines.begin() + pc}; }
  int LastPC() const { return pc - 1; }
  uint32_t Last() const { return pc == 0 ? opInvalidInstruction : codes[static_cast<size_t>(pc - 1)]; }
  void Pop() { --pc; }

 private:
  void propagate(int top, int* save, int* reg, int inc, bool loadk);
  [[noreturn]] void overflow() const;
  void checkOperand(int op, int value, int max, opArgMode mode) const;
};

struct varNamePoolValue {
  int Index;
  std::string Name;
};

struct varNamePool {
  std::vector<std::string> names;
  std::vector<int> globalIndex;
  int offset = 0;

  explicit varNamePool(int off) : offset(off) {
    names.reserve(16);
    globalIndex.reserve(16);
  }

  const std::vector<std::string>& Names() const { return names; }
  std::vector<varNamePoolValue> List() const;
  std::vector<varNamePoolValue> ListGlobalIndex() const;
  int LastIndex() const { return offset + static_cast<int>(names.size()); }
  int Find(const std::string& name) const;
  int Register(const std::string& name, int globalIdx);
  int RegisterUnique(const std::string& name);
};

struct codeBlock {
  varNamePool LocalVars;
  int BreakLabel = labelNoJump;
  codeBlock* Parent = nullptr;
  bool RefUpvalue = false;
  int LineStart = 0;
  int LastLine = 0;
};

// Where an expression's value goes.
enum expContextType : uint8_t {
  ecGlobal = 0,
  ecUpvalue = 1,
  ecLocal = 2,
  ecTable = 3,
  ecVararg = 4,
  ecMethod = 5,
  ecNone = 6,
};

struct expcontext {
  expContextType ctype = ecNone;
  int reg = regNotDefined;  // destination register for ecLocal
  int varargopt = 0;        // values wanted minus one: -1 none, -2 all
};

constexpr expcontext ecnone(int n) { return {ecNone, regNotDefined, n}; }
// A function literal that is a method body (implicit parameter "self").
inline constexpr expcontext ecfuncdef{ecMethod, regNotDefined, 0};

// The value goes to ec's register when ec is a local with a register.
constexpr int savereg(const expcontext& ec, int reg) {
  return ec.ctype == ecLocal && ec.reg != regNotDefined ? ec.reg : reg;
}
// The value was built in reg but belongs in ec's local register.
constexpr bool shouldmove(const expcontext& ec, int reg) {
  return ec.ctype == ecLocal && ec.reg != regNotDefined && ec.reg != reg;
}

// Shared by every function context of one compilation.
struct compileShared {
  Heap* heap = nullptr;  // string constants are allocated here
  // Constant folding result of each arithmetic and unary-minus node seen.
  struct foldResult {
    bool ok;
    double v;
  };
  std::unordered_map<const ast::Expr*, foldResult> folded;
  int depth = 0;  // nesting of the compiler's own recursion
  // Hears of every 1024 nodes compiled (as tokens, no text).
  parse::Meter meter;
  size_t nodes = 0;
};

struct funcContext {
  std::shared_ptr<FunctionProto> Proto;
  codeStore Code;
  funcContext* Parent = nullptr;
  varNamePool Upvalues{0};
  std::vector<std::unique_ptr<codeBlock>> blocks;  // open blocks, outermost first
  codeBlock* Block = nullptr;
  int regTop = 0;
  int labelId = 1;
  std::vector<int> labelPc;  // by label number; -2 when not placed
  compileShared* shared = nullptr;
  // Constant lookup by content: first index of each string and number.
  std::unordered_map<std::string_view, int> stringConsts;
  std::unordered_map<uint64_t, int> numberConsts;

  funcContext(const std::string& sourceName, funcContext* parent, compileShared* sh = nullptr);
  funcContext(const funcContext&) = delete;
  funcContext& operator=(const funcContext&) = delete;

  int NewLabel();
  void SetLabelPc(int label, int pc);
  int GetLabelPc(int label) const;

  int ConstIndex(const LValue& value);
  int ConstIndexNumber(double v);
  // Allocates the string in the shared heap when it is new to the pool.
  int ConstIndexString(std::string_view s);
  int RegisterLocalVar(const std::string& name);
  int FindLocalVar(const std::string& name) const;
  std::pair<int, codeBlock*> FindLocalVarAndBlock(const std::string& name) const;

  // Line range of the position holder the block belongs to; 0, 0 for none.
  void EnterBlock(int breakLabel, int line, int lastLine);
  int LeaveBlock();
  int CloseUpvalues();
  void EndScope();

  void SetRegTop(int top);
  int RegTop() const { return regTop; }

  [[noreturn]] void raise(int line, std::string message) const;

 private:
  int appendConstant(const LValue& value);
};

// Final pass over a finished function: resolves and threads jumps, turns
// runs of moves into MOVEN, counts the registers and enforces the limits.
void patchCode(funcContext* ctx);

// ---- entry ----

struct CompileResult {
  std::shared_ptr<FunctionProto> proto;  // set on success
  std::unique_ptr<CompileError> err;     // set on failure
};

// Compiles a parsed chunk into its prototype tree. The chunk is compiled as
// a vararg function with no parameters. String constants are allocated in
// `heap`; they stay alive only while the interpreter marks them (the
// prototype object a state makes of it marks its constants). Exactly one of the result's fields is set.
// The meter may throw to stop the compilation; its exception passes.
CompileResult Compile(const ast::StmtList& stmts, std::string_view name, Heap& heap, parse::Meter meter = {});

}  // namespace velk::lua
