// The bit library: bitwise operations on 32-bit values.
#include <algorithm>
#include <cstdint>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

// The argument as a number (a numeric string converts); it rounds through
// 2^52 + 2^51.
uint32_t barg(LState* L, int n) {
  // At this magnitude a double has no fraction bits, so the addition rounds to a whole number. The
  // constant's low 32 bits are zero, so for arguments well within 2^51 the low word is the value
  // modulo 2^32: -1 gives 0xffffffff.
  double d = CheckNumber(L, n) + 6755399441055744.0;
  return static_cast<uint32_t>(TruncateInt64(d));
}

int bret(LState* L, uint32_t b) {
  // Results are signed, so 0xffffffff comes back as -1.
  L->Push(LNumber(static_cast<double>(static_cast<int32_t>(b))));
  return 1;
}

int bitToBit(LState* L) { return bret(L, barg(L, 1)); }
int bitNot(LState* L) { return bret(L, ~barg(L, 1)); }

template <class Op>
int fold(LState* L, Op op) {
  int n = L->GetTop();
  // The first argument is required and is the result when it stands alone; the others are folded
  // in from left to right.
  uint32_t b = barg(L, 1);
  for (int i = 2; i <= n; i++) b = op(b, barg(L, i));
  return bret(L, b);
}

int bitAnd(LState* L) { return fold(L, [](uint32_t a, uint32_t b) { return a & b; }); }
int bitOr(LState* L) { return fold(L, [](uint32_t a, uint32_t b) { return a | b; }); }
int bitXor(LState* L) { return fold(L, [](uint32_t a, uint32_t b) { return a ^ b; }); }

// Only the low five bits of the count matter, so 33 shifts by 1. A shift by the full width would
// be undefined.
int bitLShift(LState* L) { return bret(L, barg(L, 1) << (barg(L, 2) & 31)); }
int bitRShift(LState* L) { return bret(L, barg(L, 1) >> (barg(L, 2) & 31)); }
int bitARShift(LState* L) {
  int32_t x = static_cast<int32_t>(barg(L, 1));
  // The signed operand copies the sign bit in from the left: -8 shifted by 1 gives -4.
  return bret(L, static_cast<uint32_t>(x >> (barg(L, 2) & 31)));
}

uint32_t rotl(uint32_t x, uint32_t n) {
  n &= 31;
  // Zero is handled apart because x >> 32 is undefined.
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

int bitRol(LState* L) { return bret(L, rotl(barg(L, 1), barg(L, 2))); }
// Right by n equals left by 32 - n; for n = 0 rotl masks the 32 back to 0.
int bitRor(LState* L) { return bret(L, rotl(barg(L, 1), 32 - (barg(L, 2) & 31))); }

int bitSwap(LState* L) {
  uint32_t b = barg(L, 1);
  // Reverses the four bytes: 0x11223344 becomes 0x44332211.
  b = (b >> 24) | ((b >> 8) & 0xff00) | ((b & 0xff00) << 8) | (b << 24);
  return bret(L, b);
}

int bitToHex(LState* L) {
  uint32_t b = barg(L, 1);
  // Held in 64 bits so that negating the smallest int32 below does not overflow.
  int64_t n = L->Get(2).IsNil() ? 8 : static_cast<int32_t>(barg(L, 2));
  const char* digits = "0123456789abcdef";
  if (n < 0) {
    n = -n;
    digits = "0123456789ABCDEF";
  }
  if (n > 8) n = 8;
  char buf[8];
  // Fills from the right, so a short width keeps the low digits: 0x1234 with n = 2 gives "34".
  for (int i = n - 1; i >= 0; i--) {
    buf[i] = digits[b & 15];
    b >>= 4;
  }
  L->PushString(std::string_view(buf, static_cast<size_t>(n)));
  return 1;
}

}  // namespace

int OpenBit(LState* L) {
  static const LuaReg kFuncs[] = {{"tobit", bitToBit},
                                   {"bnot", bitNot},
                                   {"band", bitAnd},
                                   {"bor", bitOr},
                                   {"bxor", bitXor},
                                   {"lshift", bitLShift},
                                   {"rshift", bitRShift},
                                   {"arshift", bitARShift},
                                   {"rol", bitRol},
                                   {"ror", bitRor},
                                   {"bswap", bitSwap},
                                   {"tohex", bitToHex}};
  LTable* t = RegisterModule(L, "bit", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
