#include "lua/proto.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lua/opcode.h"

namespace velk::lua {

namespace {

// Number text: integral values in the 64-bit range print as integers; others
// print with the shortest round-trip digits, plain for decimal exponents -4..5,
// else in exponent form ("1e-05", "1.0000005e+06").
std::string numberText(double v) {
  int64_t i = std::numeric_limits<int64_t>::min();
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) i = static_cast<int64_t>(v);
  if (static_cast<double>(i) == v) return std::to_string(i);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t epos = sci.find('e');
  const int exp = std::atoi(sci.c_str() + epos + 1);
  if (exp < -4 || exp > 5) return sci;

  std::string out;
  size_t p = 0;
  if (sci[0] == '-') {
    out += '-';
    p = 1;
  }
  std::string digits;
  for (size_t k = p; k < epos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, intLen);
  out += '.';
  out.append(digits, intLen, std::string::npos);
  return out;
}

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

std::string ConstantText(const Constant& k) {
  switch (k.kind) {
    case Constant::Nil: return "nil";
    case Constant::Bool: return k.b ? "true" : "false";
    case Constant::Number: return numberText(k.n);
    case Constant::String: return k.s;
  }
  return {};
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
    if (local.StartPc > pc) break;
    if (pc < local.EndPc) {
      if (n == 1) return {local.Name, true};
      --n;
    }
  }
  return {std::string(), false};
}

}  // namespace velk::lua
