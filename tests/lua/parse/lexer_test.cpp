/*
 * Feeds short Lua sources through a ByteReader into Scanner and Lexer and flattens the tokens into
 * one string, so that kind, text and position are compared together. Error cases go through Parse
 * instead, which hands failures back as a result with a message rather than as an exception. The
 * reader's chunk size controls where the input is split between reads, which must not change the
 * tokens.
 */
#include "lua/parse/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::parse {
namespace {

// s is the unread rest of the source and shrinks with each read, so a View serves a single pass.
// The reader keeps a pointer to it, so it must outlive the lexer.
struct View {
  std::string_view s;
  size_t chunk;  // bytes handed out per read
};

// Returns 0 once the view is used up, which ends the input; a chunk of 0 would look the same and
// hide the source. A negative return would mean a failed read.
long readView(void* ctx, char* buf, size_t n) {
  auto* v = static_cast<View*>(ctx);
  size_t k = std::min({n, v->s.size(), v->chunk});
  v->s.copy(buf, k);
  v->s.remove_prefix(k);
  return static_cast<long>(k);
}

// Tokens of src as "Name:Str@line:col" joined by blanks, or the error text.
std::string tokens(std::string_view src, size_t chunk = 4096) {
  View v{src, chunk};
  Scanner sc(ByteReader{&v, readView}, "t");
  Lexer lx(sc);
  std::string out;
  try {
    for (;;) {
      int t = lx.Lex();
      // Token 0 marks the end of input and is not written to the output.
      if (t == 0) break;
      if (!out.empty()) out += ' ';
      // A token with a one-character name prints that character as its name, so ':' at column 17
      // becomes ":::@1:17".
      out += ast::TokenName(t) + ":" + lx.Token.Str + "@" + std::to_string(lx.Token.Pos.Line) +
             ":" + std::to_string(lx.Token.Pos.Column);
    }
  } catch (...) {
    // Errors are checked through Parse below.
    return "raised";
  }
  return out;
}

// Gives "ok" for a source that parses, so valid and invalid inputs can share one table.
std::string parseError(std::string_view src) {
  auto r = Parse(src, "t");
  if (!r.err) return "ok";
  return r.err->Text();
}

struct TokCase {
  const char* src;
  const char* want;
};

TEST(Lexer, TokenStreams) {
  // In "\0677" the escape takes three digits, 067 or 'C', and the 7 stays a plain character. An
  // unknown escape such as \z just loses its backslash. "0x1p4" ends the number at 0x1, because p
  // is no hexadecimal digit.
  const TokCase cases[] = {
      {"x = 1", "TIdent:x@1:1 =:=@1:3 TNumber:1@1:5"},
      {"and break do else elseif end false for function if in local nil not or return "
       "repeat then true until while",
       "TAnd:and@1:1 TBreak:break@1:5 TDo:do@1:11 TElse:else@1:14 TElseIf:elseif@1:19 "
       "TEnd:end@1:26 TFalse:false@1:30 TFor:for@1:36 TFunction:function@1:40 TIf:if@1:49 "
       "TIn:in@1:52 TLocal:local@1:55 TNil:nil@1:61 TNot:not@1:65 TOr:or@1:69 "
       "TReturn:return@1:72 TRepeat:repeat@1:79 TThen:then@1:86 TTrue:true@1:91 "
       "TUntil:until@1:96 TWhile:while@1:102"},
      {"== ~= <= >= .. ... < > = .", "TEqeq:==@1:1 TNeq:~=@1:4 TLte:<=@1:7 TGte:>=@1:10 "
                                     "T2Comma:..@1:13 T3Comma:...@1:16 <:<@1:20 >:>@1:22 "
                                     "=:=@1:24 .:@1:26"},
      {"# % ( ) * + , / : ; ] ^ { } [ -",
       "#:#@1:1 %:%@1:3 (:(@1:5 ):)@1:7 *:*@1:9 +:+@1:11 ,:,@1:13 /:/@1:15 :::@1:17 ;:;@1:19 "
       "]:]@1:21 ^:^@1:23 {:{@1:25 }:}@1:27 [:[@1:29 -:-@1:31"},
      // Numerals keep their text; leading zeros are dropped.
      {"0x1F 0123 00123 .5 3e+2 1.5e3 0 00 3.", "TNumber:0x1F@1:1 TNumber:123@1:6 "
                                                "TNumber:123@1:11 TNumber:.5@1:17 "
                                                "TNumber:3e+2@1:20 TNumber:1.5e3@1:25 "
                                                "TNumber:0@1:31 TNumber:0@1:33 TNumber:3.@1:36"},
      {"0x1p4", "TNumber:0x1@1:1 TIdent:p4@1:4"},
      // Line breaks of every form.
      {"a\r\nb\n\rc\r\rd\n\ne", "TIdent:a@1:1 TIdent:b@2:1 TIdent:c@3:1 TIdent:d@5:1 "
                                "TIdent:e@7:1"},
      {"a -- comment\nb --[[ long\ncomment ]] c --[ line\nd",
       "TIdent:a@1:1 TIdent:b@2:1 TIdent:c@3:12 TIdent:d@4:1"},
      {"--[==[\n]]\n]==] x", "TIdent:x@3:6"},
      // Escapes, decimal escapes of at most three digits.
      {R"("\65\066\0677" 'a\tb\'' "\z\\")", "TString:ABC7@1:1 TString:a\tb'@1:16 TString:z\\@1:25"},
      {"\"a\\\nb\"", "TString:a\nb@1:1"},
      {"[==[ a ]] ]=] ]==]", "TString: a ]] ]=] @1:1"},
      {"[[\nx]] [=[]]]=]", "TString:x@1:1 TString:]]@2:5"},
      {"", ""},
      {"  -- only a comment", ""},
  };
  // With one-byte reads, pairs such as "\r\n" or "~=" and the long brackets straddle two reads.
  for (const auto& c : cases) {
    EXPECT_EQ(tokens(c.src), c.want) << c.src;
    // The same stream arrives when the source is read one byte at a time.
    EXPECT_EQ(tokens(c.src, 1), c.want) << c.src;
  }
}

TEST(Lexer, ZeroAndHighBytesInStrings) {
  // The zero byte is appended as a char, since inside a literal it would end the string early.
  std::string src = std::string("'a") + '\0' + "\xff'";
  View v{src, 4096};
  Scanner sc(ByteReader{&v, readView}, "t");
  Lexer lx(sc);
  ASSERT_EQ(lx.Lex(), ast::TString);
  // The explicit length 3 is needed for the same reason: without it the expected string would stop
  // after 'a'.
  EXPECT_EQ(lx.Token.Str, std::string("a\0\xff", 3));
}

TEST(Lexer, Errors) {
  const TokCase cases[] = {
      {"x = 0x", "t line:1(column:6) near '0x':   illegal hexadecimal number"},
      {"x = ~ 1", "t line:1(column:5) near '~':   Invalid '~' token"},
      {"x = !", "t line:1(column:5) near '!':   Invalid token"},
      {"x = 1 \f", "t line:1(column:7) near '\f':   Invalid token"},
      {"x = 1 \v", "t line:1(column:7) near '\v':   Invalid token"},
      {"x = '\xc3'", "ok"},
      {"x = \xc3", "t line:1(column:5) near '\xc3':   Invalid token"},
      {"\n\nx = 'abc\ny'", "t line:4(column:0) near 'abc':   unterminated string"},
      {"x = 'abc", "t at EOF:   unterminated string"},
      {"x = [==x", "t line:1(column:8) near 'x':   invalid multiline string"},
      {"x = [[abc", "t at EOF:   unterminated multiline string"},
      {"--[=x\n", "t line:1(column:5) near '':   invalid multiline comment"},
      {"--[[ abc", "t at EOF:   invalid multiline comment"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.src), c.want) << c.src;
}

TEST(Lexer, ParenOnNewLineAfterCloseParen) {
  View v{"f()\n(g)", 4096};
  Scanner sc(ByteReader{&v, readView}, "t");
  Lexer lx(sc);
  std::vector<bool> flags;
  while (lx.Lex() != 0) flags.push_back(lx.PNewLine);
  // One flag per token of f ( ) ( g ): only the second "(" is set, as it follows a ")" across a
  // line break. The parser tests expect an ambiguity error for such a call.
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, false, false}));
}

TEST(Lexer, ReadFailureIsAnError) {
  // The callback ignores its context, so a null one will do. Its -1 must surface as an error and
  // not pass for an empty source.
  ByteReader r{nullptr, [](void*, char*, size_t) -> long { return -1; }};
  auto res = Parse(r, "t");
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->Message, "read error");
}

}  // namespace
}  // namespace velk::parse
