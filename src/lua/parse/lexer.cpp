/*
 * Turns a byte source into Lua tokens and holds the entry points that run the parser over them.
 * Parse puts a Scanner on the reader and a Lexer on the Scanner; the parser pulls tokens through
 * Lexer::Lex, which calls Scan, which reads with Peek and Next from a refillable buffer. Pos
 * serves both token positions and error messages, so bytes must be consumed through Next to keep
 * it right. Lexical and syntax errors travel as a thrown Raised, which Parse turns into the error
 * field of its result.
 */
#include "lua/parse/lexer.h"

#include <string>
#include <unordered_map>

namespace velk::parse {

using ast::Token;

namespace {

const std::unordered_map<std::string_view, int>& reservedWords() {
  static const std::unordered_map<std::string_view, int> words = {
      {"and", ast::TAnd},         {"break", ast::TBreak}, {"do", ast::TDo},
      {"else", ast::TElse},       {"elseif", ast::TElseIf}, {"end", ast::TEnd},
      {"false", ast::TFalse},     {"for", ast::TFor},     {"function", ast::TFunction},
      {"if", ast::TIf},           {"in", ast::TIn},       {"local", ast::TLocal},
      {"nil", ast::TNil},         {"not", ast::TNot},     {"or", ast::TOr},
      {"return", ast::TReturn},   {"repeat", ast::TRepeat}, {"then", ast::TThen},
      {"true", ast::TTrue},       {"until", ast::TUntil}, {"while", ast::TWhile},
  };
  return words;
}

// Plain ASCII ranges, so the answer does not depend on the locale, and TEOF, being negative, never
// matches.
bool isDecimal(int c) { return c >= '0' && c <= '9'; }
bool isHex(int c) {
  return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIdentStart(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdent(int c) { return isIdentStart(c) || isDecimal(c); }

// Thrown inside lexing and parsing; caught by Parse.
struct Raised {
  parse::Error err;
};

}  // namespace

std::string Error::Text() const {
  if (Line == ast::TEOF) return Source + " at EOF:   " + Message;
  return Source + " line:" + std::to_string(Line) + "(column:" + std::to_string(Column) +
         ") near '" + Token + "':   " + Message;
}

Scanner::Scanner(ByteReader r, std::string_view name) : reader_(r), name_(name) {
  Pos.Source = name_;
  Pos.Line = 1;
  Pos.Column = 0;
}

bool Scanner::fill() {
  if (eof_) return false;
  long n = reader_.read(reader_.ctx, buf_, sizeof buf_);
  if (n < 0) Fail("", "read error");
  if (n == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return true;
}

int Scanner::rawNext() {
  if (pos_ == len_ && !fill()) return ast::TEOF;
  // The cast keeps a byte of 0xFF at 255, apart from the negative TEOF.
  return static_cast<unsigned char>(buf_[pos_++]);
}

int Scanner::Peek() {
  if (pos_ == len_ && !fill()) return ast::TEOF;
  return static_cast<unsigned char>(buf_[pos_]);
}

void Scanner::Newline(int c) {
  if (c < 0) return;
  Pos.Line++;
  Pos.Column = 0;
  int d = Peek();
  // The second byte of a pair is taken with rawNext so it is not counted as another line: "\r\n"
  // adds one line, "\n\n" adds two. Peek refills the buffer if needed, so a pair split across two
  // reads still matches.
  if ((c == '\n' && d == '\r') || (c == '\r' && d == '\n')) rawNext();
}

int Scanner::Next() {
  int c = rawNext();
  if (c == ast::TEOF) {
    Pos.Line = ast::TEOF;
    Pos.Column = 0;
    return c;
  }
  if (c == '\n' || c == '\r') {
    Newline(c);
    return '\n';
  }
  Pos.Column++;
  return c;
}

void Scanner::Fail(std::string_view tok, std::string_view msg) const {
  // Reports the scanner's current position, which may lie past the start of the token; TokenFail
  // uses the token's own start instead.
  throw Raised{parse::Error{name_, Pos.Line, Pos.Column, std::string(msg), std::string(tok)}};
}

void Scanner::TokenFail(const Token& tok, std::string_view msg) const {
  throw Raised{
      parse::Error{name_, tok.Pos.Line, tok.Pos.Column, std::string(msg), tok.Str}};
}

// After "--". Returns after the comment's last byte.
bool Scanner::skipComment() {
  if (Peek() == '[') {
    Next();
    int c = Peek();
    if (c == '[' || c == '=') {
      std::string buf;
      int bad = 0;
      if (!scanMultiline(buf, &bad, true)) Fail(buf, "invalid multiline comment");
      return true;
    }
  }
  for (;;) {
    int c = Next();
    if (c == '\n' || c == ast::TEOF) return true;
  }
}

bool Scanner::scanMultiline(std::string& buf, int* bad, bool comment) {
  // The number of '=' signs in the opening; the closer must have the same number, so "[==[" ends
  // only at "]==]".
  int level = 0;
  while (Peek() == '=') {
    Next();
    level++;
  }
  int c = Next();
  if (c != '[') {
    *bad = c;
    return false;
  }
  c = Next();
  // A line break directly after the opening bracket is not part of the text.
  if (c == '\n') c = Next();
  for (;;) {
    if (c == ast::TEOF)
      Fail(buf, comment ? "invalid multiline comment" : "unterminated multiline string");
    if (c != ']') {
      buf.push_back(static_cast<char>(c));
      c = Next();
      continue;
    }
    // A possible closer is copied into buf as it is read and cut off again at mark if it proves
    // real. The byte that ends a failed try is looked at again, as it may start the closer: at
    // level 1, "a]]=]" fails from the first ']', matches from the second and leaves "a]".
    size_t mark = buf.size();
    buf.push_back(']');
    int n = 0;
    c = Next();
    while (c == '=') {
      buf.push_back('=');
      n++;
      c = Next();
    }
    if (n == level && c == ']') {
      buf.resize(mark);
      return true;
    }
    // Not a closer: keep what was read and go on with the byte that stopped it.
  }
}

void Scanner::scanEscape(std::string& buf) {
  int c = Next();
  switch (c) {
    case 'a': buf.push_back('\a'); return;
    case 'b': buf.push_back('\b'); return;
    case 'f': buf.push_back('\f'); return;
    case 'n': buf.push_back('\n'); return;
    case 'r': buf.push_back('\r'); return;
    case 't': buf.push_back('\t'); return;
    case 'v': buf.push_back('\v'); return;
    case '\n': buf.push_back('\n'); return;
    case ast::TEOF: Fail(buf, "unterminated string");
    default: break;
  }
  if (isDecimal(c)) {
    int v = c - '0';
    // At most three digits are read, so "\0651" is byte 65, 'A', followed by '1'. A value above
    // 255 wraps: "\300" gives 300 % 256 = 44.
    for (int i = 0; i < 2 && isDecimal(Peek()); i++) v = v * 10 + (Next() - '0');
    buf.push_back(static_cast<char>(v % 256));
    return;
  }
  // Another byte stands for itself, which is how an escaped quote or backslash gets into the text.
  buf.push_back(static_cast<char>(c));
}

void Scanner::scanString(int quote, std::string& buf) {
  for (;;) {
    int c = Next();
    if (c == quote) return;
    if (c == '\n' || c == ast::TEOF) Fail(buf, "unterminated string");
    if (c == '\\') {
      scanEscape(buf);
    } else {
      buf.push_back(static_cast<char>(c));
    }
  }
}

void Scanner::scanNumber(int c, std::string& buf) {
  if (c == '0' && (Peek() == 'x' || Peek() == 'X')) {
    buf.push_back('0');
    buf.push_back(static_cast<char>(Next()));
    while (isHex(Peek())) buf.push_back(static_cast<char>(Next()));
    // buf must be empty on entry, as Scan ensures: a size of 2 then means no digit followed "0x".
    if (buf.size() == 2) Fail(buf, "illegal hexadecimal number");
    return;
  }
  // Leading zeros are dropped so the text always reads as decimal.
  while (c == '0' && isDecimal(Peek())) c = Next();
  // For "007" c is now '7'; for "0.5" it is still '0', since a zero before a '.' is kept. It is
  // '.' itself when Scan met a number such as ".5".
  buf.push_back(static_cast<char>(c));
  while (isDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  if (Peek() == '.') {
    buf.push_back(static_cast<char>(Next()));
    while (isDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  }
  if (Peek() == 'e' || Peek() == 'E') {
    buf.push_back(static_cast<char>(Next()));
    if (Peek() == '+' || Peek() == '-') buf.push_back(static_cast<char>(Next()));
    int d = Next();
    if (d != ast::TEOF) buf.push_back(static_cast<char>(d));
    while (isDecimal(Peek())) buf.push_back(static_cast<char>(Next()));
  }
}

void Scanner::Scan(Token& tok, int prevType, bool& pnewline) {
  tok.Str.clear();
  for (;;) {
    bool sawNewline = false;
    int c = Peek();
    while (c == ' ' || c == '\t') {
      Next();
      c = Peek();
    }
    if (c == '\n' || c == '\r') {
      sawNewline = true;
      while (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        Next();
        c = Peek();
      }
    }
    c = Next();
    // Set only for a '(' that follows a ')' with a line break in the white space between them;
    // Parser::args uses it to refuse an ambiguous call.
    pnewline = c == '(' && prevType == ')' && sawNewline;
    tok.Pos = Pos;
    tok.Type = c;
    switch (c) {
      case ast::TEOF:
        return;
      case '"':
      case '\'':
        tok.Type = ast::TString;
        scanString(c, tok.Str);
        return;
      case '#': case '%': case '(': case ')': case '*': case '+': case ',':
      case '/': case ':': case ';': case ']': case '^': case '{': case '}':
        tok.Str.push_back(static_cast<char>(c));
        return;
      case '-':
        if (Peek() == '-') {
          Next();
          skipComment();
          // Starts over, with tok.Str still empty, to look for the token after the comment.
          continue;
        }
        tok.Str.assign(1, '-');
        return;
      case '.':
        if (isDecimal(Peek())) {
          tok.Type = ast::TNumber;
          scanNumber(c, tok.Str);
        } else if (Peek() == '.') {
          Next();
          if (Peek() == '.') {
            Next();
            tok.Type = ast::T3Comma;
            tok.Str = "...";
          } else {
            tok.Type = ast::T2Comma;
            tok.Str = "..";
          }
        }
        return;
      case '<':
      case '=':
      case '>':
        if (Peek() == '=') {
          Next();
          tok.Type = c == '<' ? ast::TLte : c == '=' ? ast::TEqeq : ast::TGte;
          tok.Str.push_back(static_cast<char>(c));
          tok.Str.push_back('=');
        } else {
          tok.Str.push_back(static_cast<char>(c));
        }
        return;
      case '[':
        if (Peek() == '[' || Peek() == '=') {
          tok.Type = ast::TString;
          int bad = 0;
          if (!scanMultiline(tok.Str, &bad, false)) {
            Fail(bad == ast::TEOF ? std::string() : std::string(1, static_cast<char>(bad)),
                 "invalid multiline string");
          }
        } else {
          tok.Str.assign(1, '[');
        }
        return;
      case '~':
        if (Peek() == '=') {
          Next();
          tok.Type = ast::TNeq;
          tok.Str = "~=";
          return;
        }
        Fail("~", "Invalid '~' token");
      default:
        break;
    }
    if (isDecimal(c)) {
      tok.Type = ast::TNumber;
      scanNumber(c, tok.Str);
      return;
    }
    if (isIdentStart(c)) {
      tok.Str.push_back(static_cast<char>(c));
      while (isIdent(Peek())) tok.Str.push_back(static_cast<char>(Next()));
      auto it = reservedWords().find(tok.Str);
      tok.Type = it == reservedWords().end() ? ast::TIdent : it->second;
      return;
    }
    Fail(std::string(1, static_cast<char>(c)), "Invalid token");
  }
}

int Lexer::Lex() {
  PrevTokenType = Token.Type;
  scanner_.Scan(scratch_, PrevTokenType, PNewLine);
  // At the end of input Token is left as the last real token, so the parser can still take a line
  // number from it. Scanning into scratch_ and swapping makes this possible and lets the two
  // strings reuse their storage.
  if (scratch_.Type == ast::TEOF) return 0;
  std::swap(Token, scratch_);
  if (meter_.report) count();
  return Token.Type;
}

void Lexer::count() {
  constexpr size_t kTokensPerReport = 1024, kTextPerReport = 64 << 10;
  tokens_++;
  text_ += Token.Str.size();
  if (tokens_ < kTokensPerReport && text_ < kTextPerReport) return;
  size_t tokens = tokens_, text = text_;
  // Cleared before the call because report may throw. A single token of 65536 text bytes is enough
  // to get here.
  tokens_ = text_ = 0;
  meter_.report(meter_.ctx, tokens, text);
}

void Lexer::Error(std::string_view msg) const { scanner_.Fail(Token.Str, msg); }

void Lexer::TokenError(const ast::Token& tok, std::string_view msg) const {
  scanner_.TokenFail(tok, msg);
}

// Defined in parser.cpp.
void runParser(Lexer& lx, ast::Chunk& chunk);

ParseResult Parse(ByteReader r, std::string_view name, Meter meter) {
  ParseResult res;
  Scanner sc(r, name);
  Lexer lx(sc, meter);
  auto chunk = std::make_unique<ast::Chunk>();
  // Raised alone is caught; an exception from the meter passes through, and the unique_ptr frees
  // the unfinished chunk on either path.
  try {
    runParser(lx, *chunk);
  } catch (Raised& e) {
    res.err = std::make_unique<parse::Error>(std::move(e.err));
    return res;
  }
  res.chunk = std::move(chunk);
  return res;
}

ParseResult Parse(std::string_view src, std::string_view name, Meter meter) {
  struct View {
    std::string_view s;
  } v{src};
  // Hands out the view bit by bit and shrinks it: with the 4096-byte buffer a source of 5000 bytes
  // gives 4096, then 904, then 0, which ends the input. v may live in this stack frame because the
  // parse is over when Parse returns.
  ByteReader r{&v, [](void* ctx, char* buf, size_t n) -> long {
                 auto* vv = static_cast<View*>(ctx);
                 size_t k = std::min(n, vv->s.size());
                 vv->s.copy(buf, k);
                 vv->s.remove_prefix(k);
                 return static_cast<long>(k);
               }};
  return Parse(r, name, meter);
}

}  // namespace velk::parse
