// JSON codec: the encoder and decoder of the cjson module.
#include "lua/cjson.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

#include <algorithm>

#include "lua/libs.h"

namespace velk::lua {

namespace {

// Turns Lua values into JSON text and JSON text back into Lua values, under one process-wide set
// of settings. The encoder writes scalars at once and pushes a frame for a table; its loop then
// draws members from the innermost frame until the stack is empty. The decoder pulls one token at
// a time, attaches each finished value to the innermost open container and closes containers as
// their end tokens arrive. String tokens share one scratch buffer, so a string must be copied out
// before the next token is read. Errors in both directions leave through raiseError on L.
JsonConfig gJsonConfig;

[[noreturn]] void raise(LState* L, const std::string& msg) { L->raiseError(1, msg); }

[[noreturn]] void encodeException(LState* L, LValueType kind, const char* reason) {
  raise(L, std::string("Cannot serialise ") + TypeName(kind) + ": " + reason);
}

// ---- encoder ----

const char* const kEscapes[256] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    nullptr,   nullptr,   "\\\"",    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   "\\/",
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   "\\\\",    nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,
    nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   nullptr,   "\\u007f",
};

// Copies the stretch between two escapes in one append: for a"b that is a, then \", then b. Bytes
// from 0x80 up have null entries in kEscapes, so UTF-8 passes through unchanged.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    // The cast matters because plain char may be signed, and a byte such as 0xE9 would then give a
    // negative index.
    const char* e = kEscapes[static_cast<unsigned char>(s[i])];
    if (!e) continue;
    out.append(s.data() + run, i - run);
    out += e;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Non-finite values follow encodeInvalidNumbers: 0 raises, 1 writes a bare nan, +Inf or -Inf, and
// other values write null.
void appendNumber(LState* L, std::string& out, double d, const JsonConfig& cfg) {
  if (std::isnan(d) || std::isinf(d)) {
    if (cfg.encodeInvalidNumbers == 0) encodeException(L, LTNumber, "must not be NaN or Inf");
    if (cfg.encodeInvalidNumbers != 1) {
      out += "null";
      return;
    }
    if (std::isnan(d)) {
      out += "nan";
      return;
    }
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  AppendJsonNumber(out, d, static_cast<int>(cfg.encodeNumberPrecision));
}

// Array length of t, or -1 when it is written as an object.
int64_t arrayLength(LState* L, const LTable* t, const JsonConfig& cfg) {
  double max = 0;
  int64_t items = 0;
  bool object = false;
  t->ForEach([&](const LValue& k, const LValue&) {
    // The callback cannot stop ForEach, so once a non-numeric key has settled the answer the
    // remaining calls do nothing.
    if (object) return;
    if (!k.IsNumber()) {
      object = true;
      return;
    }
    double d = k.Num();
    // With d at least 1, INT64_MIN cannot be its real truncation. Such a key is left out, which
    // keeps max within the range of the cast at the end.
    if (d >= 1 && std::floor(d) == d && TruncateInt64(d) != INT64_MIN) {
      if (d > max) max = d;
      items++;
    }
  });
  if (object) return -1;
  // Both tests must hold. With ratio 2 and safe 10, keys 1 and 11 give max 11 and items 2; 11
  // exceeds 4 and 10, so the table is too sparse and raises or becomes an object. Key 10 alone
  // passes, as 10 does not exceed 10, and is written with nine nulls before it. A ratio of 0 turns
  // the check off.
  if (cfg.encodeSparseRatio > 0 && max > static_cast<double>(items) * static_cast<double>(cfg.encodeSparseRatio) &&
      max > static_cast<double>(cfg.encodeSparseSafe)) {
    if (!cfg.encodeSparseConvert) encodeException(L, LTTable, "excessively sparse array");
    return -1;
  }
  return static_cast<int64_t>(max);
}

struct EncFrame {
  // Borrowed: the frame points at the table and does not own it.
  const LTable* t;
  int64_t len;   // array length; -1 for an object
  int64_t i = 0;  // array: last index written; object: position in its phase
  int phase = 0;  // object: 0 array part, 1 string keys, 2 other keys
  // Decides the comma in an object; i cannot serve for that, because it also moves over skipped
  // nil entries.
  bool first = true;
};

// A table met by value is only opened there; run pulls its members later, so depth costs a frame
// and not a C++ call. Room is charged before each write, and the real capacities are reported
// after each value.
struct Encoder {
  LState* L;
  const JsonConfig& cfg;
  std::string& out;
  std::vector<EncFrame> st;
  ScratchCharge sc{L};

  // Room for a member's small parts, and its string when it has one.
  void room(const LValue& v) {
    libStep(L);
    // The 64 bytes are for quotes, separator and number text. Escapes can make a string up to six
    // times longer than counted here, which the later track call picks up from the capacity.
    sc.Grow(out, 64 + (v.IsString() ? v.StrView().size() : 0));
  }
  // The text and the frames as they grew by themselves.
  void track() { sc.Track(out.capacity() + st.capacity() * sizeof(EncFrame)); }

  void value(const LValue& v) {
    room(v);
    switch (v.type) {
      case LTNil: out += "null"; return;
      case LTBool: out += v.Bool() ? "true" : "false"; return;
      case LTNumber: appendNumber(L, out, v.Num(), cfg); return;
      case LTString: appendString(out, v.StrView()); return;
      case LTTable: open(v.Table()); return;
      default: encodeException(L, v.type, "type not supported");
    }
  }

  void open(const LTable* t) {
    // Counts the table about to open, so with a limit of 1000 the 1001st level raises. The fixed
    // bound is tested as well because the setting may be far larger.
    int64_t depth = static_cast<int64_t>(st.size()) + 1;
    if (depth > cfg.encodeMaxDepth || depth > kJsonMaxNesting)
      raise(L, "Cannot serialise, excessive nesting (" + std::to_string(depth) + ")");
    int64_t len = arrayLength(L, t, cfg);
    // A length of 0 is written as an object, so an empty table gives {}. The frame stores -1 in
    // that case, which is what makes run close it with the matching brace.
    out.push_back(len > 0 ? '[' : '{');
    st.push_back(EncFrame{t, len > 0 ? len : -1});
  }

  void key(const LValue& k) {
    room(k);
    if (k.IsString()) {
      appendString(out, k.StrView());
    } else if (k.IsNumber()) {
      // JSON member names must be strings, so the key 1 is written as "1".
      out.push_back('"');
      appendNumber(L, out, k.Num(), cfg);
      out.push_back('"');
    } else {
      encodeException(L, k.type, "table key must be a number or string");
    }
    out.push_back(':');
  }

  // The next member of the innermost container, with its separator and
  // key written; false at its end.
  bool nextMember(EncFrame& f, LValue* v) {
    // Here i is the last Lua index written, counted from 1. Holes are fetched like other elements
    // and come out as null: values 5 and 7 at keys 1 and 3 give [5,null,7].
    if (f.len >= 0) {
      if (f.i >= f.len) return false;
      if (f.i > 0) out.push_back(',');
      f.i++;
      *v = f.t->RawGet(LNumber(static_cast<double>(f.i)));
      return true;
    }
    const LTable* t = f.t;
    // Goes through the array part, then the string keys, then the other keys, restarting i at 0
    // for each phase. The keys vector is scanned twice, so string keys come out ahead of the rest.
    for (;;) {
      size_t i = static_cast<size_t>(f.i);
      if (f.phase == 0) {
        if (i >= t->array.size()) {
          f.phase = 1;
          f.i = 0;
          continue;
        }
        f.i++;
        // Counted before the nil test, so skipped slots are charged as work too.
        libStep(L);
        if (t->array[i].IsNil()) continue;
        if (!f.first) out.push_back(',');
        f.first = false;
        // The array part is zero-based while Lua keys start at 1.
        key(LNumber(static_cast<double>(i + 1)));
        *v = t->array[i];
        return true;
      }
      if (i >= t->keys.size()) {
        if (f.phase == 2) return false;
        f.phase = 2;
        f.i = 0;
        continue;
      }
      f.i++;
      libStep(L);
      // Slots holding nil are passed over. The comparison then keeps string keys in phase 1 and
      // the others in phase 2, so no key is written twice.
      if (t->vals[i].IsNil() || t->keys[i].IsString() != (f.phase == 1)) continue;
      if (!f.first) out.push_back(',');
      f.first = false;
      key(t->keys[i]);
      *v = t->vals[i];
      return true;
    }
  }

  void run(const LValue& v) {
    value(v);
    track();
    while (!st.empty()) {
      LValue next;
      if (!nextMember(st.back(), &next)) {
        out.push_back(st.back().len >= 0 ? ']' : '}');
        st.pop_back();
        continue;
      }
      // May push a frame and move the storage of st, so no reference into st may be held across
      // this call.
      value(next);
      track();
    }
  }
};

// ---- decoder ----

enum Tok : uint8_t {
  T_OBJ_BEGIN,
  T_OBJ_END,
  T_ARR_BEGIN,
  T_ARR_END,
  T_STRING,
  T_NUMBER,
  T_BOOLEAN,
  T_NULL,
  T_COLON,
  T_COMMA,
  T_END,
  T_WHITESPACE,
  T_ERROR,
  // Marks a first byte that does not settle the token: next must look further to tell a string, a
  // number or a word.
  T_UNKNOWN,
};

// Indexed by Tok, so the order must follow the enum.
const char* const kTokNames[] = {"T_OBJ_BEGIN", "T_OBJ_END", "T_ARR_BEGIN", "T_ARR_END", "T_STRING",
                                 "T_NUMBER",    "T_BOOLEAN", "T_NULL",      "T_COLON",   "T_COMMA",
                                 "T_END",       "T_WHITESPACE", "T_ERROR",  "T_UNKNOWN"};

// Classifies bytes by lookup. Bytes not listed in the constructor stay T_ERROR as a token start,
// and 0 as an escape letter, which stringToken reads as invalid.
struct TokTable {
  Tok ch2token[256];
  uint8_t escape2char[256];
  TokTable() {
    for (auto& t : ch2token) t = T_ERROR;
    for (auto& e : escape2char) e = 0;
    ch2token[static_cast<unsigned char>('{')] = T_OBJ_BEGIN;
    ch2token[static_cast<unsigned char>('}')] = T_OBJ_END;
    ch2token[static_cast<unsigned char>('[')] = T_ARR_BEGIN;
    ch2token[static_cast<unsigned char>(']')] = T_ARR_END;
    ch2token[static_cast<unsigned char>(',')] = T_COMMA;
    ch2token[static_cast<unsigned char>(':')] = T_COLON;
    // A NUL byte reads as the end of the text, just as running out of input does.
    ch2token[0] = T_END;
    for (char c : std::string_view(" \t\n\r")) ch2token[static_cast<unsigned char>(c)] = T_WHITESPACE;
    // Both cases of n and i are listed but only lower-case t and f. Since words are compared
    // without regard to case, NULL is accepted while TRUE fails on its first byte.
    for (char c : std::string_view("\"+-0123456789fiInNt")) ch2token[static_cast<unsigned char>(c)] = T_UNKNOWN;
    // Read in twos: the letter after the backslash, then the byte it stands for. The u maps to
    // itself as a marker that sends stringToken to unicodeEscape.
    const char* pairs = "\"\"\\\\//b\bt\tn\nf\fr\ruu";
    for (int i = 0; pairs[i]; i += 2) escape2char[static_cast<unsigned char>(pairs[i])] = static_cast<uint8_t>(pairs[i + 1]);
  }
};

const TokTable kTok;

struct Token {
  Tok type = T_END;
  size_t index = 0;
  const char* err = nullptr;  // T_ERROR
  double number = 0;
  bool boolean = false;
};

// Made on first use and then kept. Passing it to strtod_l makes "." the decimal point whatever
// locale the process has set.
locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool matchLower(std::string_view s, size_t p, std::string_view word) {
  // Needs p no greater than s.size(), or the unsigned subtraction wraps. The word must be given in
  // lower case, as only s is folded.
  if (s.size() - p < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++)
    if (lower(s[p + i]) != word[i]) return false;
  return true;
}

// Length of the longest prefix of s[p..] that is a complete number; 0 when none.
size_t numberPrefix(std::string_view s, size_t p) {
  size_t i = p;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  // The longer word goes first; otherwise "infinity" would match as "inf" and leave "inity" behind
  // as the next token.
  if (matchLower(s, i, "infinity")) return i + 8 - p;
  if (matchLower(s, i, "inf")) return i + 3 - p;
  // Taken only without a sign, which is what i == p tests.
  if (i == p && matchLower(s, i, "nan")) return 3;
  // A hex form counts only with a p exponent that has digits: 0x1p4 gives 5. Without one, 0x10
  // falls through to the decimal scan, which stops after the 0 and gives 1.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    size_t j = i + 2, digits = 0;
    while (j < s.size() && isHex(s[j])) j++, digits++;
    if (j < s.size() && s[j] == '.') {
      j++;
      while (j < s.size() && isHex(s[j])) j++, digits++;
    }
    if (digits > 0 && j < s.size() && (s[j] == 'p' || s[j] == 'P')) {
      size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
      size_t e = k;
      while (k < s.size() && isDigit(s[k])) k++;
      if (k > e) return k - p;
    }
  }
  size_t j = i, digits = 0;
  while (j < s.size() && isDigit(s[j])) j++, digits++;
  if (j < s.size() && s[j] == '.') {
    j++;
    while (j < s.size() && isDigit(s[j])) j++, digits++;
  }
  if (digits == 0) return 0;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) k++;
    size_t e = k;
    while (k < s.size() && isDigit(s[k])) k++;
    // An exponent without digits is left out of the number, so 1e+ has length 1.
    if (k > e) j = k;
  }
  return j - p;
}

bool invalidNumber(std::string_view s, size_t p) {
  // Reading past the end yields NUL, so a lone 0 at the end of the text needs no bounds test.
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  char c = at(p);
  if (c == '+') return true;
  if (c == '0') {
    char n = at(p + 1);
    // Leading zeros and hex are refused, as in 012 and 0x1p4, while 0 and 0.5 pass.
    if (n == 'x' || n == 'X' || isDigit(n)) return true;
    return false;
  }
  if (static_cast<unsigned char>(c) <= '9') return false;
  if (s.size() - p < 3) return false;
  return matchLower(s, p, "inf") || matchLower(s, p, "nan");
}

// Returns -1 when fewer than four characters remain or one is not a hex digit. For 00e9 the value
// runs 0, 0, 14, 14 * 16 + 9 = 233.
int hex4(std::string_view s, size_t p) {
  if (s.size() < p + 4) return -1;
  int v = 0;
  for (size_t i = p; i < p + 4; i++) {
    char c = s[i];
    int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The lead byte carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Decoder {
  LState* L;
  std::string_view s;
  const JsonConfig& cfg;
  size_t ptr = 0;
  std::string tmp;

  // Length of the unicode escape at s[p] (the backslash), 0 on failure.
  size_t unicodeEscape(size_t p) {
    int hi = hex4(s, p + 2);
    if (hi < 0) return 0;
    // A low surrogate cannot come first; it is valid only as the second half of a pair.
    if (hi >= 0xDC00 && hi <= 0xDFFF) return 0;
    if (hi >= 0xD800 && hi <= 0xDBFF) {
      if (s.size() < p + 12 || s[p + 6] != '\\' || s[p + 7] != 'u') return 0;
      int lo = hex4(s, p + 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return 0;
      // Each half gives ten bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. A failed hex4 returned -1 and was already caught by the range test on lo.
      appendUtf8(tmp, 0x10000 + ((static_cast<uint32_t>(hi) & 0x3FF) << 10) + (static_cast<uint32_t>(lo) & 0x3FF));
      return 12;
    }
    appendUtf8(tmp, static_cast<uint32_t>(hi));
    return 6;
  }

  // Decodes the string at ptr into tmp, replacing the previous string. Only success moves ptr past
  // the closing quote; a failure records where it happened in t.index.
  void stringToken(Token& t) {
    tmp.clear();
    size_t p = ptr + 1;
    for (;;) {
      if (p >= s.size() || s[p] == '\0') {
        t.type = T_ERROR;
        t.err = "unexpected end of string";
        t.index = p;
        return;
      }
      char c = s[p];
      if (c == '"') {
        ptr = p + 1;
        t.type = T_STRING;
        return;
      }
      if (c != '\\') {
        size_t run = p;
        while (p < s.size() && s[p] != '"' && s[p] != '\\' && s[p] != '\0') p++;
        tmp.append(s.data() + run, p - run);
        continue;
      }
      // A backslash as the last byte has no letter after it and gets 0, so it is reported as an
      // invalid escape code.
      uint8_t e = p + 1 < s.size() ? kTok.escape2char[static_cast<unsigned char>(s[p + 1])] : 0;
      if (e == 'u') {
        size_t n = unicodeEscape(p);
        if (n == 0) {
          t.type = T_ERROR;
          t.err = "invalid unicode escape code";
          t.index = p;
          return;
        }
        p += n;
        continue;
      }
      if (e == 0) {
        t.type = T_ERROR;
        t.err = "invalid escape code";
        t.index = p;
        return;
      }
      tmp.push_back(static_cast<char>(e));
      p += 2;
    }
  }

  void numberToken(Token& t) {
    size_t n = numberPrefix(s, ptr);
    if (n == 0) {
      t.type = T_ERROR;
      t.err = "invalid number";
      return;
    }
    // The copy gives strtod_l its terminating NUL and keeps it from reading past what numberPrefix
    // accepted.
    std::string text(s.substr(ptr, n));
    t.number = strtod_l(text.c_str(), nullptr, cLocale());
    t.type = T_NUMBER;
    ptr += n;
  }

  Token next() {
    Token t;
    while (ptr < s.size() && kTok.ch2token[static_cast<unsigned char>(s[ptr])] == T_WHITESPACE) ptr++;
    // Recorded after the blanks, so errors point at the token itself. A Token starts as T_END,
    // which makes the plain returns below mean the end of the text.
    t.index = ptr;
    if (ptr >= s.size()) return t;
    unsigned char c = static_cast<unsigned char>(s[ptr]);
    Tok type = kTok.ch2token[c];
    switch (type) {
      case T_ERROR:
        t.type = T_ERROR;
        t.err = "invalid token";
        return t;
      case T_END:
        return t;
      case T_UNKNOWN:
        break;
      default:
        t.type = type;
        ptr++;
        return t;
    }
    if (c == '"') {
      stringToken(t);
    } else if (c == '-' || isDigit(static_cast<char>(c))) {
      if (!cfg.decodeInvalidNumbers && invalidNumber(s, ptr)) {
        t.type = T_ERROR;
        t.err = "invalid number";
      } else {
        numberToken(t);
      }
    } else if (matchLower(s, ptr, "true")) {
      t.type = T_BOOLEAN;
      t.boolean = true;
      ptr += 4;
    } else if (matchLower(s, ptr, "false")) {
      t.type = T_BOOLEAN;
      ptr += 5;
    } else if (matchLower(s, ptr, "null")) {
      t.type = T_NULL;
      ptr += 4;
    } else if (cfg.decodeInvalidNumbers && invalidNumber(s, ptr)) {
      numberToken(t);
    } else {
      t.type = T_ERROR;
      t.err = "invalid token";
    }
    return t;
  }

  // Positions are zero-based inside the decoder and reported from 1. An error token supplies its
  // own reason, while others are named from kTokNames.
  [[noreturn]] void parseError(const char* expected, const Token& t) {
    std::string found = t.type == T_ERROR ? t.err : kTokNames[t.type];
    raise(L, std::string("Expected ") + expected + " but found " + found + " at character " +
                 std::to_string(t.index + 1));
  }

  struct Frame {
    LTable* t;
    bool obj;
    int64_t n = 0;
    // Holds the member name while its value, perhaps a whole nested container, is being read.
    LValue key;
  };
  std::vector<Frame> st;

  void descend(const Token& t) {
    int64_t depth = static_cast<int64_t>(st.size()) + 1;
    if (depth > cfg.decodeMaxDepth || depth > kJsonMaxNesting)
      raise(L, "Found too many nested data structures (" + std::to_string(depth) + ") at character " +
                   std::to_string(t.index + 1));
  }

  LTable* newTable() { return L->CreateTable(0, 0); }

  LValue run() {
    // Says what tok must be at the top of the loop, where tok has already been read but not yet
    // used.
    enum { VALUE, KEY } mode = VALUE;
    Token tok = next();
    for (;;) {
      // The values made so far are off the stack: the budget is checked
      // without collecting.
      libStep(L);
      LValue v;
      if (mode == KEY) {
        if (tok.type != T_STRING) parseError("object key string", tok);
        // The key must be taken from tmp before next runs, since another string token would
        // overwrite it.
        st.back().key = L->NewString(tmp);
        tok = next();
        if (tok.type != T_COLON) parseError("colon", tok);
        tok = next();
        mode = VALUE;
        continue;
      }
      switch (tok.type) {
        case T_OBJ_BEGIN:
        case T_ARR_BEGIN: {
          bool obj = tok.type == T_OBJ_BEGIN;
          descend(tok);
          st.push_back(Frame{newTable(), obj, 0, LNil});
          tok = next();
          // The one place where a container may end without a value before it. After a comma a
          // value or key is required, so [1,] raises on the closing bracket.
          if (tok.type == (obj ? T_OBJ_END : T_ARR_END)) {
            v = LObject(LTTable, st.back().t);
            st.pop_back();
            break;
          }
          mode = obj ? KEY : VALUE;
          continue;
        }
        case T_STRING: v = L->NewString(tmp); break;
        case T_NUMBER: v = LNumber(tok.number); break;
        case T_BOOLEAN: v = LBool(tok.boolean); break;
        case T_NULL: break;
        default: parseError("value", tok);
      }
      // Attach v to its container; close the containers that end here.
      for (;;) {
        // With no container open, v is the whole result, and anything but the end of the text
        // after it raises.
        if (st.empty()) {
          tok = next();
          if (tok.type != T_END) parseError("the end", tok);
          return v;
        }
        Frame& f = st.back();
        if (f.obj) {
          f.t->RawSetH(f.key, v);
          tok = next();
          if (tok.type == T_COMMA) {
            tok = next();
            mode = KEY;
            break;
          }
          if (tok.type != T_OBJ_END) parseError("comma or object end", tok);
        } else {
          // The index advances for null too, so [1,null,3] stores 3 at index 3.
          f.t->RawSetInt(++f.n, v);
          tok = next();
          if (tok.type == T_COMMA) {
            tok = next();
            mode = VALUE;
            break;
          }
          if (tok.type != T_ARR_END) parseError("comma or array end", tok);
        }
        // The finished container becomes the value to attach, and the loop goes round for its
        // parent. It is read through f before the pop, which ends the life of that frame.
        v = LObject(LTTable, f.t);
        st.pop_back();
      }
    }
  }
};

}  // namespace

JsonConfig& jsonConfig() { return gJsonConfig; }
void ResetJsonConfig() { gJsonConfig = JsonConfig{}; }

// The general format picks plain or exponent notation by size: at 14 digits 100000 stays as it is
// and 1e15 becomes 1e+15. The longest text at that precision, such as -1.2345678901234e-308, has
// 21 characters and fits the buffer.
void AppendJsonNumber(std::string& out, double d, int precision) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void JsonEncode(LState* L, const LValue& v, const JsonConfig& cfg, std::string& out) {
  Encoder e{L, cfg, out, {}};
  e.run(v);
}

LValue JsonDecode(LState* L, std::string_view text, const JsonConfig& cfg) {
  // JSON text starts with ASCII, so a NUL among the first two bytes points to a wider encoding: {}
  // in little-endian UTF-16 begins 7B 00.
  if (text.size() >= 2 && (text[0] == '\0' || text[1] == '\0'))
    raise(L, "JSON parser does not support UTF-16 or UTF-32");
  Decoder d{L, text, cfg, 0, {}, {}};
  ScratchCharge sc(L, false);
  // Charged once for the whole run, because a decoded string is never longer than its source: a
  // six-byte escape yields at most three bytes and a twelve-byte pair yields four.
  sc.Grow(d.tmp, text.size() + 1);
  return d.run();
}

}  // namespace velk::lua
