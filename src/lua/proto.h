#pragma once
// Compiled functions: FunctionProto with its debugging records, the listing
// text of a prototype, and the lookup of a local variable's name.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lua/value.h"

namespace velk::lua {

// Text form of a constant: "nil", "true"/"false", the number text, or the
// string itself (no quotes).
std::string ConstantText(const LValue& k);

// Bits of FunctionProto::IsVarArg.
inline constexpr uint8_t VarArgHasArg = 1;
inline constexpr uint8_t VarArgIsVarArg = 2;
inline constexpr uint8_t VarArgNeedsArg = 4;

struct DbgLocalInfo {
  std::string Name;
  int32_t StartPc = 0;
  int32_t EndPc = 0;  // index of the last instruction emitted while in scope
};

struct DbgCall {
  std::string Name;  // name at the call site, or "?"
  int32_t Pc = 0;    // index of the CALL instruction
};

struct FunctionProto {
  std::string SourceName;
  int32_t LineDefined = 0;
  int32_t LastLineDefined = 0;
  uint8_t NumUpvalues = 0;
  uint8_t NumParameters = 0;
  uint8_t IsVarArg = 0;
  uint8_t NumUsedRegisters = 0;
  std::vector<uint32_t> Code;
  std::vector<LValue> Constants;  // nil, booleans, numbers, strings
  std::vector<std::shared_ptr<FunctionProto>> FunctionPrototypes;
  std::vector<int32_t> DbgSourcePositions;
  std::vector<DbgLocalInfo> DbgLocals;
  std::vector<DbgCall> DbgCalls;
  std::vector<std::string> DbgUpvalues;
  // Parallel to Constants: the text of each string constant, "" for others.
  std::vector<std::string> stringConstants;

  // Releases the room the compiler reserved beyond what each part holds.
  void ShrinkToFit();
  // Bytes the prototype holds in its own allocations, without its nested
  // prototypes and without the heap strings its constants refer to.
  size_t Bytes() const;

  // Listing of this prototype and, recursively, of its nested prototypes.
  std::string String() const;
  // Listing at `level` (from 1) under prototype number `count`.
  std::string str(int level, int count) const;
};

// Name of the `n`-th (from 1) local live at instruction index `pc`.
// Returns {name, true}, or {"", false} when there is none.
std::pair<std::string, bool> LocalName(const FunctionProto& proto, int n, int pc);

}  // namespace velk::lua
