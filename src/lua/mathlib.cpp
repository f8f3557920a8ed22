// The math library.
#include <algorithm>
#include <cmath>

#include "lua/arith.h"
#include "lua/libs.h"
#include "lua/argapi.h"
#include "util/util.h"

namespace velk::lua {

namespace {


// Returns 1, the count of results, so that a function with one result can end with a plain return
// push(...).
int push(LState* L, double d) {
  L->Push(LNumber2I(d));
  return 1;
}

// Makes a library function out of a plain double function at compile time; each F gets its own
// instantiation, whose address goes into the table in OpenMath.
template <double (*F)(double)>
int unary(LState* L) {
  return push(L, F(CheckNumber(L, 1)));
}

// The std functions are overloaded for several floating types. These wrappers give each one a
// single double signature that can be named as a template argument.
double fabs_(double x) { return std::fabs(x); }
double asin_(double x) { return std::asin(x); }
double atan_(double x) { return std::atan(x); }
double ceil_(double x) { return std::ceil(x); }
double cos_(double x) { return std::cos(x); }
double cosh_(double x) { return std::cosh(x); }
double exp_(double x) { return std::exp(x); }
double floor_(double x) { return std::floor(x); }
double log10_(double x) { return std::log10(x); }
double sin_(double x) { return std::sin(x); }
double sinh_(double x) { return std::sinh(x); }
double sqrt_(double x) { return std::sqrt(x); }
double tan_(double x) { return std::tan(x); }
double tanh_(double x) { return std::tanh(x); }
// Uses the identity acos x = pi/2 - asin x; 1 gives 0, and an x outside -1 to 1 gives NaN.
double acos_(double x) { return M_PI / 2 - std::asin(x); }
double deg_(double x) { return x * 180 / M_PI; }
double rad_(double x) { return x * M_PI / 180; }
double log_(double x) { return std::log(x); }

int mAtan2(LState* L) { return push(L, std::atan2(CheckNumber(L, 1), CheckNumber(L, 2))); }
// The result takes the sign of the first argument: fmod(-5, 3) is -2.
int mFmod(LState* L) { return push(L, std::fmod(CheckNumber(L, 1), CheckNumber(L, 2))); }
int mMod(LState* L) { return push(L, luaModulo(CheckNumber(L, 1), CheckNumber(L, 2))); }
int mPow(LState* L) { return push(L, std::pow(CheckNumber(L, 1), CheckNumber(L, 2))); }
int mLdexp(LState* L) {
  int64_t e = CheckInt(L, 2);
  // Clamping comes before the cast so that the exponent fits an int. It does not change the
  // result: the exponents of a double lie within about -1074 to 1023, so a shift of 100000 already
  // gives infinity or zero for finite, nonzero input.
  e = std::clamp<int64_t>(e, -100000, 100000);
  return push(L, std::ldexp(CheckNumber(L, 1), static_cast<int>(e)));
}

// Pushes the fraction first, then the exponent: 8 gives 0.5 and 4, as 0.5 * 2^4 = 8.
int mFrexp(LState* L) {
  int e = 0;
  double m = std::frexp(CheckNumber(L, 1), &e);
  push(L, m);
  push(L, e);
  return 2;
}

// Pushes the whole part, then the fraction, both with the sign of the input: -3.5 gives -3 and
// -0.5.
int mModf(LState* L) {
  double ip = 0;
  double f = std::modf(CheckNumber(L, 1), &ip);
  push(L, ip);
  L->Push(LNumber(f));
  return 2;
}

int extreme(LState* L, bool max) {
  int n = L->GetTop();
  if (n == 0) L->raiseError(1, "wrong number of arguments");
  double r = CheckNumber(L, 1);
  for (int i = 2; i <= n; i++) {
    double d = CheckNumber(L, i);
    // On a tie the earlier value stays. Comparisons with NaN are false, so a NaN in first place is
    // kept and a later one is passed over.
    if (max ? d > r : d < r) r = d;
  }
  return push(L, r);
}

int mMax(LState* L) { return extreme(L, true); }
int mMin(LState* L) { return extreme(L, false); }

int mRandom(LState* L) {
  switch (L->GetTop()) {
    case 0: return push(L, util::RandFloat64());
    case 1: {
      int64_t m = CheckInt(L, 1);
      // Checked first so that RandInt63n gets a positive bound.
      if (m < 1) ArgError(L, 1, "interval is empty");
      return push(L, static_cast<double>(1 + util::RandInt63n(m)));
    }
    // With more than two arguments the rest are ignored.
    default: {
      int64_t m = CheckInt(L, 1);
      int64_t n = CheckInt(L, 2);
      if (n < m) ArgError(L, 2, "interval is empty");
      // Subtracts as unsigned because n - m can exceed the int64_t range; -5 and 5 give a span of
      // 10.
      uint64_t span = static_cast<uint64_t>(n) - static_cast<uint64_t>(m);
      uint64_t r = span >= static_cast<uint64_t>(INT64_MAX) ? util::RandUint64() % (span + 1)
                                                              : static_cast<uint64_t>(util::RandInt63n(static_cast<int64_t>(span) + 1));
      // The unsigned sum wraps back to the right signed value: m = -5 and r = 7 give 2.
      return push(L, static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(m) + r)));
    }
  }
}

int mRandomSeed(LState* L) {
  util::RandSeed(CheckInt(L, 1));
  return 0;
}

}  // namespace

int OpenMath(LState* L) {
  static const LuaReg kFuncs[] = {{"abs", unary<fabs_>},   {"acos", unary<acos_>},   {"asin", unary<asin_>},
                                   {"atan", unary<atan_>},  {"atan2", mAtan2},        {"ceil", unary<ceil_>},
                                   {"cos", unary<cos_>},    {"cosh", unary<cosh_>},   {"deg", unary<deg_>},
                                   {"exp", unary<exp_>},    {"floor", unary<floor_>}, {"fmod", mFmod},
                                   {"frexp", mFrexp},       {"ldexp", mLdexp},        {"log", unary<log_>},
                                   {"log10", unary<log10_>}, {"max", mMax},           {"min", mMin},
                                   {"mod", mMod},           {"modf", mModf},          {"pow", mPow},
                                   {"rad", unary<rad_>},    {"random", mRandom},      {"randomseed", mRandomSeed},
                                   {"sin", unary<sin_>},    {"sinh", unary<sinh_>},   {"sqrt", unary<sqrt_>},
                                   {"tan", unary<tan_>},    {"tanh", unary<tanh_>}};
  LTable* t = RegisterModule(L, "math", kFuncs);
  t->RawSetString("pi", LNumber(M_PI));
  // The largest finite double, not infinity, so 1/0 still compares greater.
  t->RawSetString("huge", LNumber(1.7976931348623157e308));
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
