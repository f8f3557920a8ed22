/*
 * Turns a token type into printable text: codes from TAnd to UNARY index a name table that must
 * keep the enum's order, and any other value becomes a single byte.
 */
#include "lua/ast/token.h"

namespace velk::ast {

namespace {
constexpr const char* kTokenNames[] = {
    "TAnd",   "TBreak",  "TDo",    "TElse",  "TElseIf", "TEnd",   "TFalse", "TFor",
    "TFunction", "TIf",  "TIn",    "TLocal", "TNil",    "TNot",   "TOr",    "TReturn",
    "TRepeat", "TThen",  "TTrue",  "TUntil", "TWhile",  "TEqeq",  "TNeq",   "TLte",
    "TGte",   "T2Comma", "T3Comma", "TIdent", "TNumber", "TString", "UNARY",
};
}  // namespace

std::string TokenName(int type) {
  if (type >= TAnd && type <= UNARY) return kTokenNames[type - TAnd];
  return std::string(1, static_cast<char>(type & 0xff));
}

}  // namespace velk::ast
