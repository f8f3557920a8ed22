#pragma once
// Lexer and entry point of the Lua parser.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lua/ast/ast.h"
#include "lua/ast/token.h"

namespace velk::parse {

// A byte source: `read` fills up to n bytes and returns how many it wrote,
// 0 at the end of input, or -1 on a read failure.
struct ByteReader {
  void* ctx = nullptr;
  long (*read)(void* ctx, char* buf, size_t n) = nullptr;
};

// A lexical or syntax error; the value Parse returns on failure.
struct Error {
  std::string Source;  // chunk name
  int Line = 0;        // -1 at end of input
  int Column = 0;
  std::string Message;
  std::string Token;  // the text shown after "near"

  // "name line:L(column:C) near 'tok':   msg" or "name at EOF:   msg".
  std::string Text() const;
};

// Reads bytes through a 4096-byte buffer and tracks the position.
class Scanner {
 public:
  Scanner(ByteReader r, std::string_view name);

  // Consumes one byte; a line break of any form comes back as '\n'.
  int Next();
  // The next raw byte without consuming it, or TEOF.
  int Peek();
  // Counts the line break started by c, consuming the second byte of a
  // CR LF or LF CR pair.
  void Newline(int c);

  [[noreturn]] void Fail(std::string_view tok, std::string_view msg) const;
  [[noreturn]] void TokenFail(const ast::Token& tok, std::string_view msg) const;

  // Scans the next token into tok (type TEOF at the end of input).
  void Scan(ast::Token& tok, int prevType, bool& pnewline);

  ast::Position Pos;

 private:
  bool fill();
  int rawNext();
  bool skipComment();
  void scanString(int quote, std::string& buf);
  void scanEscape(std::string& buf);
  void scanNumber(int c, std::string& buf);
  // Reads a long bracket after its first "["; false with *bad set when the
  // opening is malformed; raises on end of input.
  bool scanMultiline(std::string& buf, int* bad, bool comment);

  ByteReader reader_;
  std::string name_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Hears how far the parser got: tokens scanned and bytes of token text
// since the last report. It may throw to stop the parse; the exception
// leaves Parse unchanged.
struct Meter {
  void* ctx = nullptr;
  void (*report)(void* ctx, size_t tokens, size_t textBytes) = nullptr;
};

// The parser's token source.
class Lexer {
 public:
  explicit Lexer(Scanner& s, Meter meter = {}) : scanner_(s), meter_(meter) {}

  // Scans the next token; returns its type, 0 at end of input.
  int Lex();
  [[noreturn]] void Error(std::string_view msg) const;
  [[noreturn]] void TokenError(const ast::Token& tok, std::string_view msg) const;

  ast::Token Token;  // the token handed over last
  int PrevTokenType = 0;
  bool PNewLine = false;

 private:
  void count();

  Scanner& scanner_;
  ast::Token scratch_;
  Meter meter_;
  size_t tokens_ = 0, text_ = 0;  // not reported yet
};

struct ParseResult {
  std::unique_ptr<ast::Chunk> chunk;  // set on success
  std::unique_ptr<parse::Error> err;  // set on failure
};

// Parses one chunk. Exactly one of the result's fields is set.
ParseResult Parse(ByteReader r, std::string_view name, Meter meter = {});
ParseResult Parse(std::string_view src, std::string_view name, Meter meter = {});

}  // namespace velk::parse
