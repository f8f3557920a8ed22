#pragma once
// Source positions and tokens produced by the lexer.
#include <string>
#include <string_view>

namespace velk::ast {

// Token codes of the multi-character tokens; single characters use their byte.
enum TokenType : int {
  TEOF = -1,  // end of input inside the scanner (the parser sees 0)
  TAnd = 57346,
  TBreak,
  TDo,
  TElse,
  TElseIf,
  TEnd,
  TFalse,
  TFor,
  TFunction,
  TIf,
  TIn,
  TLocal,
  TNil,
  TNot,
  TOr,
  TReturn,
  TRepeat,
  TThen,
  TTrue,
  TUntil,
  TWhile,
  TEqeq,
  TNeq,
  TLte,
  TGte,
  T2Comma,
  T3Comma,
  TIdent,
  TNumber,
  TString,
  UNARY,  // precedence marker only; never scanned
};

struct Position {
  std::string_view Source;  // the chunk name; owned by the scanner
  int Line = 0;             // from 1; -1 once the input is exhausted
  int Column = 0;           // from 1; 0 before the first byte of a line
};

struct Token {
  int Type = 0;      // a character code or one of the token codes
  std::string Str;   // the text: name, numeral, string contents or operator
  Position Pos;      // position of the first character
};

// Printable name of a token type: "TAnd".."TString" for the token codes, else
// the one-byte string of the type's low byte.
std::string TokenName(int type);

}  // namespace velk::ast
