/*
 * Gathers one function's instructions, constants, locals and labels while it is compiled, then
 * turns them into a finished prototype. A funcContext ties these together: it appends words to its
 * codeStore, puts constants in the pool of its FunctionProto, and hands out registers through a
 * stack of blocks whose name pools continue from regTop. Jumps are emitted with a label number in
 * their sBx field, and patchCode later replaces it with a distance. It must therefore run once,
 * after the labels are placed, since a second run would read distances as labels. Limits that are
 * exceeded end the compilation by throwing a CompileError.
 */
#include "lua/compile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace velk::lua {

std::atomic<bool> CompatVarArg{true};

namespace {
std::atomic<int> maxRegisters{500};

bool fitsSbx(int d) { return d >= -opMaxArgSbx && d <= opMaxArgSbx; }
}  // namespace

void SetMaxRegister(int n) { maxRegisters.store(n, std::memory_order_relaxed); }
int MaxRegisters() { return maxRegisters.load(std::memory_order_relaxed); }
// The A field caps the setting, so the starting value of 500 gives 255. Lower settings take effect
// as they are.
int RegisterLimit() { return std::min(MaxRegisters(), opMaxArgsA); }

std::string CompileError::Error() const {
  return "compile error near line(" + std::to_string(Line) + ") " + SourceName + ": " + Message;
}

void raiseCompileError(const FunctionProto& proto, int line, std::string message) {
  throw CompileError{proto.SourceName, line, std::move(message)};
}

// ---- codeStore ----

// Most functions are a few dozen instructions; longer ones grow by doubling.
codeStore::codeStore(const FunctionProto* proto) : owner(proto) {
  codes.reserve(64);
  lines.reserve(64);
}

// The vectors don't shrink on Pop, so pc and not their size is the length of the code. A stale
// word at pc is overwritten before the vectors grow again.
void codeStore::Add(uint32_t inst, int line) {
  const auto at = static_cast<size_t>(pc);
  if (at < codes.size()) {
    codes[at] = inst;
    lines[at] = line;
  } else {
    codes.push_back(inst);
    lines.push_back(line);
  }
  ++pc;
}

void codeStore::overflow() const {
  raiseCompileError(*owner, owner->LineDefined, "register overflow(too many local variables)");
}

void codeStore::checkOperand(int op, int value, int max, opArgMode mode) const {
  (void)op;
  if (value < 0 || value > max) overflow();
  // A register operand at or above 256 would read as a constant.
  if (mode == opArgModeR && value >= opBitRk) overflow();
}

void codeStore::AddABC(int op, int a, int b, int c, int line) {
  const opProp& prop = opProps[static_cast<size_t>(op)];
  checkOperand(op, a, opMaxArgsA, opArgModeU);
  checkOperand(op, b, opMaxArgsB, prop.ModeArgB);
  checkOperand(op, c, opMaxArgsC, prop.ModeArgC);
  Add(opCreateABC(op, a, b, c), line);
}

void codeStore::AddABx(int op, int a, int bx, int line) {
  checkOperand(op, a, opMaxArgsA, opArgModeU);
  // The text depends on what Bx indexes: the constant pool for the three opcodes named here,
  // nested functions for the rest.
  if (bx < 0 || bx > opMaxArgBx) {
    raiseCompileError(*owner, owner->LineDefined,
                      op == OP_LOADK || op == OP_GETGLOBAL || op == OP_SETGLOBAL ? "too many constants"
                                                                                   : "too many functions");
  }
  Add(opCreateABx(op, a, bx), line);
}

void codeStore::AddASbx(int op, int a, int sbx, int line) {
  checkOperand(op, a, opMaxArgsA, opArgModeU);
  if (sbx < -opMaxArgSbx || sbx > opMaxArgSbx + 1) {
    raiseCompileError(*owner, owner->LineDefined, "too long to jump.");
  }
  Add(opCreateASbx(op, a, sbx), line);
}

// Widens a preceding LOADNIL when the new range starts right after it: LOADNIL 2 3 followed by a
// request for 4 to 5 becomes LOADNIL 2 5.
void codeStore::AddLoadNil(int a, int b, int line) {
  const uint32_t last = Last();
  // A label recorded at pc - 1 sends its jumps to pc, because targetOf adds one. Such a jump would
  // skip a widened LOADNIL at pc - 1 and miss the new nils, so a separate instruction is emitted.
  if (pc > 0 && opGetOpCode(last) == OP_LOADNIL && opGetArgB(last) + 1 == a &&
      labelled.count(pc - 1) == 0) {
    checkOperand(OP_LOADNIL, b, opMaxArgsB, opArgModeR);
    SetB(pc - 1, b);
    return;
  }
  AddABC(OP_LOADNIL, a, b, 0, line);
}

// Tries to use an operand where it already is. If the last instruction only filled a temporary (A
// at or above top), it is removed and its source is returned instead: with top 3, MOVE 3 1 is
// popped, *save becomes 1 and *reg stays. Otherwise the value is taken from *reg, which then
// advances by inc.
void codeStore::propagate(int top, int* save, int* reg, int inc, bool loadk) {
  const uint32_t last = Last();
  if (opGetArgA(last) >= top) {
    const int op = opGetOpCode(last);
    if (op == OP_MOVE) {
      Pop();
      *save = opGetArgB(last);
      return;
    }
    // Only constants up to opMaxIndexRk can be named directly in an operand; a higher one keeps
    // its LOADK and its register.
    if (loadk && op == OP_LOADK && opGetArgBx(last) <= opMaxIndexRk) {
      Pop();
      *save = opRkAsk(opGetArgBx(last));
      return;
    }
  }
  *save = *reg;
  *reg += inc;
}

void codeStore::PropagateKMV(int top, int* save, int* reg, int inc) { propagate(top, save, reg, inc, true); }
void codeStore::PropagateMV(int top, int* save, int* reg, int inc) { propagate(top, save, reg, inc, false); }

void codeStore::SetOpCode(int idx, int v) { opSetOpCode(&codes[static_cast<size_t>(idx)], v); }

void codeStore::SetA(int idx, int v) {
  checkOperand(opGetOpCode(At(idx)), v, opMaxArgsA, opArgModeU);
  opSetArgA(&codes[static_cast<size_t>(idx)], v);
}

void codeStore::SetB(int idx, int v) {
  const int op = opGetOpCode(At(idx));
  // The test against opCodeMax keeps the opProps lookup in range; other words are checked for
  // field width alone.
  checkOperand(op, v, opMaxArgsB, op <= opCodeMax ? opProps[static_cast<size_t>(op)].ModeArgB : opArgModeU);
  opSetArgB(&codes[static_cast<size_t>(idx)], v);
}

void codeStore::SetC(int idx, int v) {
  const int op = opGetOpCode(At(idx));
  checkOperand(op, v, opMaxArgsC, op <= opCodeMax ? opProps[static_cast<size_t>(op)].ModeArgC : opArgModeU);
  opSetArgC(&codes[static_cast<size_t>(idx)], v);
}

void codeStore::SetSbx(int idx, int v) {
  if (v < -opMaxArgSbx || v > opMaxArgSbx + 1) {
    raiseCompileError(*owner, owner->LineDefined, "too long to jump.");
  }
  opSetArgSbx(&codes[static_cast<size_t>(idx)], v);
}

// ---- varNamePool ----

std::vector<varNamePoolValue> varNamePool::List() const {
  std::vector<varNamePoolValue> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.push_back({offset + static_cast<int>(i), names[i]});
  return out;
}

// Pairs names with their positions in DbgLocals, where List pairs them with offset-based indexes.
std::vector<varNamePoolValue> varNamePool::ListGlobalIndex() const {
  std::vector<varNamePoolValue> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) out.push_back({globalIndex[i], names[i]});
  return out;
}

int varNamePool::Find(const std::string& name) const {
  // Searching backwards lets a redeclared local win: after two declarations of x in one block, the
  // later register is found.
  for (size_t i = names.size(); i-- > 0;) {
    if (names[i] == name) return offset + static_cast<int>(i);
  }
  return -1;
}

int varNamePool::Register(const std::string& name, int globalIdx) {
  names.push_back(name);
  globalIndex.push_back(globalIdx);
  return offset + static_cast<int>(names.size()) - 1;
}

int varNamePool::RegisterUnique(const std::string& name) {
  const int idx = Find(name);
  if (idx >= 0) return idx;
  // Names added this way have no DbgLocals entry, hence -1. EndScope uses that index directly, so
  // locals of a block have to come from Register.
  return Register(name, -1);
}

// ---- funcContext ----

namespace {
std::shared_ptr<FunctionProto> newProto(const std::string& sourceName) {
  auto p = std::make_shared<FunctionProto>();
  p->SourceName = sourceName;
  // Holds until patchCode stores the real count, which is never below 2 either.
  p->NumUsedRegisters = 2;
  return p;
}
}  // namespace

// Code takes the raw pointer from Proto, which works because Proto is declared before it and so is
// initialized first. The outermost block starts at register 0.
funcContext::funcContext(const std::string& sourceName, funcContext* parent, compileShared* sh)
    : Proto(newProto(sourceName)), Code(Proto.get()), Parent(parent), shared(sh) {
  auto outer = std::make_unique<codeBlock>(codeBlock{varNamePool(0), labelNoJump, nullptr, false, 0, 0});
  Block = outer.get();
  blocks.push_back(std::move(outer));
}

void funcContext::raise(int line, std::string message) const { raiseCompileError(*Proto, line, std::move(message)); }

// Numbering starts at 1, which leaves 0 for labelNoJump.
int funcContext::NewLabel() { return labelId++; }

void funcContext::SetLabelPc(int label, int pc) {
  if (label < 0) return;
  // Labels may be placed out of order, so gaps are filled with -2. The value -1 is not free for
  // this: it is what LastPC gives before the first instruction.
  if (static_cast<size_t>(label) >= labelPc.size()) labelPc.resize(static_cast<size_t>(label) + 1, -2);
  labelPc[static_cast<size_t>(label)] = pc;
  Code.labelled.insert(pc);
}

int funcContext::GetLabelPc(int label) const {
  if (label < 0 || static_cast<size_t>(label) >= labelPc.size()) return 0;
  const int pc = labelPc[static_cast<size_t>(label)];
  return pc == -2 ? 0 : pc;
}

namespace {
// Key of a number in the lookup map: 0 and -0 share one key.
uint64_t numberKey(double v) {
  if (v == 0) v = 0;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
}  // namespace

int funcContext::ConstIndex(const LValue& value) {
  switch (value.Type()) {
    case LTNumber: return ConstIndexNumber(value.Num());
    case LTString: return ConstIndexString(value.StrView());
    default: break;
  }
  // Nil and booleans have no lookup map, so the pool is scanned. For nil the type alone decides.
  std::vector<LValue>& pool = Proto->Constants;
  for (size_t i = 0; i < pool.size(); ++i) {
    if (pool[i].Type() == value.Type() && (value.IsNil() || pool[i].Bool() == value.Bool())) {
      return static_cast<int>(i);
    }
  }
  return appendConstant(value);
}

int funcContext::appendConstant(const LValue& value) {
  std::vector<LValue>& pool = Proto->Constants;
  // Tested before the push, so the highest index handed out is exactly opMaxArgBx, the last one
  // that an instruction can hold.
  if (pool.size() > static_cast<size_t>(opMaxArgBx)) raise(Proto->LineDefined, "too many constants");
  pool.push_back(value);
  return static_cast<int>(pool.size()) - 1;
}

int funcContext::ConstIndexNumber(double v) {
  // A NaN never equals an entry, so each one gets its own.
  if (v != v) return appendConstant(LNumber(v));
  const uint64_t key = numberKey(v);
  auto it = numberConsts.find(key);
  if (it != numberConsts.end()) return it->second;
  const int idx = appendConstant(LNumber(v));
  numberConsts.emplace(key, idx);
  return idx;
}

int funcContext::ConstIndexString(std::string_view s) {
  auto it = stringConsts.find(s);
  if (it != stringConsts.end()) return it->second;
  if (shared == nullptr || shared->heap == nullptr) {
    raise(Proto->LineDefined, "no heap for string constants");
  }
  // Checked ahead of appendConstant so that a full pool fails before a string is allocated.
  if (Proto->Constants.size() > static_cast<size_t>(opMaxArgBx)) raise(Proto->LineDefined, "too many constants");
  LString* str = shared->heap->NewString(s);
  const int idx = appendConstant(LStr(str));
  // The key views the heap string and not the argument, whose buffer may not outlive the call. The
  // map doesn't own it, so the string has to stay alive as long as lookups go on.
  stringConsts.emplace(str->view(), idx);
  return idx;
}

int funcContext::RegisterLocalVar(const std::string& name) {
  // The debug index is read before the push below, so it names the entry about to be added. That
  // entry's end stays 0 until EndScope.
  const int reg = Block->LocalVars.Register(name, static_cast<int>(Proto->DbgLocals.size()));
  Proto->DbgLocals.push_back(DbgLocalInfo{name, Code.pc, 0});
  SetRegTop(regTop + 1);
  return reg;
}

// Walks from the innermost block outwards within this function only; Parent contexts are not
// searched.
std::pair<int, codeBlock*> funcContext::FindLocalVarAndBlock(const std::string& name) const {
  for (codeBlock* b = Block; b != nullptr; b = b->Parent) {
    const int idx = b->LocalVars.Find(name);
    if (idx >= 0) return {idx, b};
  }
  return {-1, nullptr};
}

int funcContext::FindLocalVar(const std::string& name) const { return FindLocalVarAndBlock(name).first; }

void funcContext::EnterBlock(int breakLabel, int line, int lastLine) {
  // The pool starts at regTop, so with three registers in use the block's first local gets
  // register 3.
  auto b = std::make_unique<codeBlock>(codeBlock{varNamePool(regTop), breakLabel, Block, false, line, lastLine});
  Block = b.get();
  blocks.push_back(std::move(b));
}

int funcContext::CloseUpvalues() {
  if (!Block->RefUpvalue) return -1;
  // The parent's LastIndex is one past its last local, which is where this block's registers
  // begin. With parent locals in 0 to 2, CLOSE gets 3.
  const int a = Block->Parent != nullptr ? Block->Parent->LocalVars.LastIndex() : 0;
  Code.AddABC(OP_CLOSE, a, 0, 0, Block->LastLine);
  return a;
}

void funcContext::EndScope() {
  for (const varNamePoolValue& v : Block->LocalVars.ListGlobalIndex()) {
    Proto->DbgLocals[static_cast<size_t>(v.Index)].EndPc = Code.LastPC();
  }
}

int funcContext::LeaveBlock() {
  // CLOSE is emitted first so that the locals' debug range, which ends at LastPC, includes it.
  // Both calls need the block, which pop_back destroys.
  const int closed = CloseUpvalues();
  EndScope();
  // The outermost block is never popped, so Block stays valid.
  if (blocks.size() > 1) {
    blocks.pop_back();
    Block = blocks.back().get();
  }
  SetRegTop(Block->LocalVars.LastIndex());
  return closed;
}

void funcContext::SetRegTop(int top) {
  if (top > RegisterLimit()) raise(Proto->LineDefined, "too many local variables");
  regTop = top;
}

// ---- final pass ----

namespace {

struct jumpPatcher {
  funcContext* ctx;
  int i;  // index of the JMP being resolved

  // Target of the JMP at `at`: resolved ones carry their distance, the others
  // still carry their label number.
  int targetOf(int at) const {
    // patchCode works upwards, so words below i hold distances while i and those above hold
    // labels. A label at 9 means target 10; from a JMP at 4 that is distance 5.
    const int sbx = opGetArgSbx(ctx->Code.At(at));
    if (at < i) return at + 1 + sbx;
    return ctx->GetLabelPc(sbx) + 1;
  }

  void resolve() {
    codeStore& code = ctx->Code;
    int target = targetOf(i);
    int d = target - (i + 1);
    if (!fitsSbx(d)) ctx->raise(ctx->Proto->LineDefined, "too long to jump.");
    // Follows at most four further jumps, which also ends the walk when jumps form a loop.
    for (int followed = 1; followed < 5; ++followed) {
      if (target < 0 || target >= code.pc || opGetOpCode(code.At(target)) != OP_JMP) break;
      const int next = targetOf(target);
      // A hop out of range is not taken; the last target that fits is kept.
      if (!fitsSbx(next - (i + 1))) break;
      target = next;
      d = target - (i + 1);
    }
    if (d == 0) {
      // A jump to the next instruction does nothing. It is replaced and not removed, since removal
      // would shift the other targets.
      code.SetOpCode(i, OP_NOP);
    } else {
      code.SetSbx(i, d);
    }
  }
};

// maxreg after the word at `inst`.
int countRegisters(uint32_t inst, int maxreg) {
  const int a = opGetArgA(inst);
  switch (opGetOpCode(inst)) {
    case OP_LOADNIL: return std::max(maxreg, opGetArgB(inst));
    case OP_SELF: return std::max(maxreg, a + 1);
    // C - 1 results land from A on: A 4 and C 3 fill registers 4 and 5. With C 0 the count is open
    // and maxreg is unchanged.
    case OP_CALL: return std::max(maxreg, a + opGetArgC(inst) - 2);
    case OP_VARARG: return std::max(maxreg, a + opGetArgB(inst) - 1);
    case OP_SETGLOBAL:
    case OP_SETUPVAL:
    case OP_EQ:
    case OP_LT:
    case OP_LE:
    case OP_TEST:
    case OP_TAILCALL:
    case OP_RETURN:
    case OP_FORLOOP:
    case OP_FORPREP:
    case OP_TFORLOOP:
    case OP_SETLIST:
    case OP_CLOSE:
    case OP_JMP:
    case OP_CLOSURE: return maxreg;
    default: return std::max(maxreg, a);
  }
}

}  // namespace

void patchCode(funcContext* ctx) {
  codeStore& code = ctx->Code;
  FunctionProto& proto = *ctx->Proto;
  int maxreg = std::max<int>(proto.NumParameters, 1);
  int run = 0;
  auto endRun = [&](int i) {
    if (run >= 2) {
      const int first = i - run;
      code.SetOpCode(first, OP_MOVEN);
      // C counts the moves after the first: for moves at 10 to 12, word 10 becomes MOVEN with C 2.
      // The later words stay MOVE, so those beyond the cap still run by themselves.
      opSetArgC(&code.codes[static_cast<size_t>(first)], std::min(run - 1, opMaxArgsC));
    }
    run = 0;
  };
  for (int i = 0; i < code.pc; ++i) {
    const uint32_t inst = code.At(i);
    const int op = opGetOpCode(inst);
    maxreg = countRegisters(inst, maxreg);
    if (op == OP_CLOSURE) {
      const auto bx = static_cast<size_t>(opGetArgBx(inst));
      // The words after CLOSURE describe its captured variables, one per upvalue. They are skipped
      // so that they are not counted or merged as ordinary moves.
      if (bx < proto.FunctionPrototypes.size()) i += proto.FunctionPrototypes[bx]->NumUpvalues;
      run = 0;
      continue;
    }
    if (op == OP_JMP) jumpPatcher{ctx, i}.resolve();
    if (op == OP_MOVE) {
      ++run;
    } else {
      endRun(i);
    }
    // With C 0 the next word is a raw number belonging to SETLIST and must not be read as an
    // instruction.
    if (op == OP_SETLIST && opGetArgC(inst) == 0) ++i;
  }
  // Closes a run that reaches the end of the code.
  endRun(code.pc);
  // Has to precede the cast below: RegisterLimit is at most 255, so the count then fits in
  // uint8_t.
  if (maxreg + 1 > RegisterLimit()) {
    ctx->raise(proto.LineDefined, "register overflow(too many local variables)");
  }
  proto.NumUsedRegisters = static_cast<uint8_t>(maxreg + 1);
  // Copied last, after the patches, and only up to pc, which leaves out stale words.
  proto.Code = code.List();
}

}  // namespace velk::lua
