#pragma once
// Compiler bookkeeping shared by the statement, expression and function
// compilers: the code store, name pools, blocks, the function context, the
// register limit, compile errors and the final pass over a finished function.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lua/opcode.h"
#include "lua/proto.h"

namespace velk::lua {

inline constexpr int labelNoJump = 0;
inline constexpr int regNotDefined = opBitRk;  // 256

// Process-wide register limit per function; 500 at start.
void SetMaxRegister(int n);
int MaxRegisters();
// The limit in force: the smaller of maxRegisters and 255.
int RegisterLimit();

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
  void SetBx(int idx, int v);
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

  funcContext(const std::string& sourceName, funcContext* parent);
  funcContext(const funcContext&) = delete;
  funcContext& operator=(const funcContext&) = delete;

  int NewLabel();
  void SetLabelPc(int label, int pc);
  int GetLabelPc(int label) const;

  int ConstIndex(const Constant& value);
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
};

// Final pass over a finished function: resolves and threads jumps, turns
// runs of moves into MOVEN, counts the registers and enforces the limits.
void patchCode(funcContext* ctx);

}  // namespace velk::lua
