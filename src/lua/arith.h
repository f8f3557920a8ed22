#pragma once
// Arithmetic, comparison and concatenation of interpreter values, with
// their metamethods.
#include <cstdint>
#include <string_view>

#include "lua/state.h"

namespace velk::lua {

// a - floor(a / b) * b: the sign of b, NaN for b = 0.
double luaModulo(double a, double b);
// ADD..POW on two numbers.
double numberArith(LState* L, int opcode, double a, double b);
// ADD..POW with "__add".."__pow" and number conversion of strings.
LValue objectArith(LState* L, int opcode, const LValue& lhs, const LValue& rhs);
// Joins the `total` stack values ending at slot `last`, right to left.
LValue stringConcat(LState* L, int total, int last);
bool lessThan(LState* L, const LValue& lhs, const LValue& rhs);
bool lessEqual(LState* L, const LValue& lhs, const LValue& rhs);
bool equals(LState* L, const LValue& lhs, const LValue& rhs, bool raw);
// 1 true, 0 false, -1 no usable metamethod.
int objectRational(LState* L, const LValue& lhs, const LValue& rhs, std::string_view event);
bool objectRationalWithError(LState* L, const LValue& lhs, const LValue& rhs,
                             std::string_view event);

}  // namespace velk::lua
