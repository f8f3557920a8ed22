/*
 * Renders a compiled prototype as a readable listing, measures and trims the memory it owns, and
 * finds the name of a live local. The listing starts at level 1 and recurses: each closure
 * instruction pulls in the next nested prototype, one level deeper, at the point where the closure
 * is made. The size adds up the record, the capacity of the vectors and the heap part of the
 * strings, so trimming the vectors first can lower it.
 */
#include "lua/proto.h"

#include <cstdio>

#include "lua/opcode.h"

namespace velk::lua {

namespace {

// Level 1 adds nothing and each further level two spaces, so level 3 gives four.
void appendIndent(std::string* out, int level) {
  for (int i = 1; i < level; ++i) *out += "  ";
}

// "%03d" of a non-negative number.
std::string pad3(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", v);
  return buf;
}

}  // namespace

std::string ConstantText(const LValue& k) { return lua::String(k); }

void FunctionProto::ShrinkToFit() {
  Code.shrink_to_fit();
  Constants.shrink_to_fit();
  FunctionPrototypes.shrink_to_fit();
  DbgSourcePositions.shrink_to_fit();
  DbgLocals.shrink_to_fit();
  DbgCalls.shrink_to_fit();
  DbgUpvalues.shrink_to_fit();
  stringConstants.shrink_to_fit();
}

namespace {

// Bytes a string holds beyond its own record (none while it fits inline).
size_t heldBytes(const std::string& s) {
  // A capacity above that of an empty string means a heap block; the added byte is the terminator.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

template <class T>
size_t vectorBytes(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

size_t FunctionProto::Bytes() const {
  // Nested prototypes count only as pointers here, since newProto charges each of them separately.
  size_t n = sizeof(FunctionProto) + heldBytes(SourceName) + vectorBytes(Code) + vectorBytes(Constants) +
             vectorBytes(FunctionPrototypes) + vectorBytes(DbgSourcePositions) + vectorBytes(DbgLocals) +
             vectorBytes(DbgCalls) + vectorBytes(DbgUpvalues) + vectorBytes(stringConstants);
  for (const auto& l : DbgLocals) n += heldBytes(l.Name);
  for (const auto& c : DbgCalls) n += heldBytes(c.Name);
  for (const auto& u : DbgUpvalues) n += heldBytes(u);
  for (const auto& k : stringConstants) n += heldBytes(k);
  return n;
}

std::string FunctionProto::String() const { return str(1, 0); }

std::string FunctionProto::str(int level, int count) const {
  std::string indent;
  appendIndent(&indent, level);
  std::string out;
  out += indent + "; function [" + std::to_string(count) + "] definition (level " +
         std::to_string(level) + ")\n";
  out += indent + "; " + std::to_string(NumUpvalues) + " upvalues, " + std::to_string(NumParameters) +
         " params, " + std::to_string(NumUsedRegisters) + " stacks\n";
  for (size_t i = 0; i < DbgLocals.size(); ++i) {
    out += indent + ".local " + DbgLocals[i].Name + " ; " + std::to_string(i) + "\n";
  }
  for (size_t i = 0; i < DbgUpvalues.size(); ++i) {
    out += indent + ".upvalue " + DbgUpvalues[i] + " ; " + std::to_string(i) + "\n";
  }
  for (size_t i = 0; i < Constants.size(); ++i) {
    out += indent + ".const " + ConstantText(Constants[i]) + " ; " + std::to_string(i) + "\n";
  }
  out += "\n";
  size_t protoNo = 0;
  for (size_t pc = 0; pc < Code.size(); ++pc) {
    const uint32_t inst = Code[pc];
    // The closures are paired with the nested prototypes by order, not by operand. The counter
    // advances even when there is nothing to print, so later closures keep their pairing.
    if (opGetOpCode(inst) == OP_CLOSURE) {
      out += "\n";
      // A hand-built prototype may name more closures than it holds.
      if (protoNo < FunctionPrototypes.size() && FunctionPrototypes[protoNo]) {
        out += FunctionPrototypes[protoNo]->str(level + 1, static_cast<int>(protoNo));
      }
      ++protoNo;
      out += "\n";
    }
    const std::string line =
        pc < DbgSourcePositions.size() ? std::to_string(DbgSourcePositions[pc]) : std::string("0");
    out += indent + "[" + pad3(static_cast<int>(pc) + 1) + "] " + opToString(inst) + " (line:" + line + ")\n";
  }
  out += indent + "; end of function\n";
  return out;
}

std::pair<std::string, bool> LocalName(const FunctionProto& proto, int n, int pc) {
  for (const DbgLocalInfo& local : proto.DbgLocals) {
    // Relies on DbgLocals being in order of StartPc.
    if (local.StartPc > pc) break;
    if (pc < local.EndPc) {
      // n counts down over live locals only. With ranges [0,9), [2,4) and [5,9), n = 2 at pc 6
      // passes over the second and returns the third.
      if (n == 1) return {local.Name, true};
      --n;
    }
  }
  return {std::string(), false};
}

}  // namespace velk::lua
