// The string library and the metatable shared by all strings.
#include <algorithm>
#include <cwctype>
#include <locale.h>

#include "lua/format.h"
#include "lua/libs.h"
#include "lua/argapi.h"
#include "lua/pm/pm.h"

namespace velk::lua {

namespace {



// 0-based offset of a start position i in a string of length l.
int64_t startOffset(int64_t i, int64_t l) {
  // With l = 5, i = -2 gives 3 and i = -9 is held at 0. A positive i is not capped: i = 9 gives 8,
  // so callers compare the offset with the length themselves.
  if (i > 0) return i - 1;
  if (i == 0) return 0;
  return std::max<int64_t>(l + i, 0);
}

// Exclusive end offset of an end position j.
int64_t endOffset(int64_t j, int64_t l) {
  // With l = 5, j = -1 becomes 5 and j = 9 is cut to 5, while j = 0 or j = -6 gives 0, an empty
  // range.
  if (j < 0) j = l + j + 1;
  return std::clamp<int64_t>(j, 0, l);
}

// Returns an empty callback when no check is installed. Otherwise the hook is read from the group
// record at each call, not captured here.
pm::CheckFunc patternCheck(LState* L) {
  if (!L->G->libCheck) return nullptr;
  return [L] { L->G->libCheck(L); };
}

// Turns a matcher error, such as a malformed pattern, into a raised Lua error, so callers only
// have to tell a match from an empty result.
pm::FindResult find(LState* L, std::string_view pat, std::string_view s, int64_t off, int64_t limit) {
  pm::FindResult r = pm::Find(pat, s, off, limit, patternCheck(L));
  if (r.err) L->raiseError(1, r.err->Text());
  return r;
}

// A plain search in windows of about a megabyte of comparisons each, every
// window counted as library work: a long search still meets the time check.
size_t plainFind(LState* L, std::string_view s, std::string_view pat, size_t off) {
  constexpr size_t kWindowWork = size_t{1} << 20;
  // Number of start positions tried per window: a 1024-byte pattern gets 1024 of them, and one
  // longer than the window work still gets one. The division needs a non-empty pattern, which
  // strFind ensures.
  size_t starts = std::max<size_t>(1, kWindowWork / pat.size());
  // The first test keeps the subtraction from wrapping below zero; the second stops once the rest
  // is shorter than the pattern.
  for (size_t from = off; from < s.size() && s.size() - from >= pat.size(); from += starts) {
    libBytes(L, kWindowWork);
    // Windows overlap by pat.size() - 1 bytes, so a match beginning at the last start position of
    // a window still lies wholly inside it.
    size_t len = std::min(s.size() - from, starts + pat.size() - 1);
    size_t at = s.substr(from, len).find(pat);
    if (at != std::string_view::npos) return from + at;
  }
  return std::string_view::npos;
}

// Slots 0 and 1 bound the whole match and each capture adds two more, so a length of 6 means two
// captures.
size_t captureCount(const pm::MatchData& m) { return (m.CaptureLength() - 2) / 2; }

// k counts from 0, so capture 0 sits in slots 2 and 3. A position capture is pushed as the number
// stored; the others are offsets into s, which must be the subject the match was made on.
LValue capture(LState* L, std::string_view s, const pm::MatchData& m, size_t k) {
  size_t i = 2 + 2 * k;
  if (m.IsPosCapture(i)) return LNumber(m.Capture(i));
  return L->NewString(s.substr(m.Capture(i), m.Capture(i + 1) - m.Capture(i)));
}

// Pushes every capture, or the whole match when there is none.
int pushCaptures(LState* L, std::string_view s, const pm::MatchData& m) {
  size_t n = captureCount(m);
  if (n == 0) {
    L->PushString(s.substr(m.Capture(0), m.Capture(1) - m.Capture(0)));
    return 1;
  }
  for (size_t k = 0; k < n; k++) L->Push(capture(L, s, m, k));
  // Host functions return this count as their number of results, and strGsub passes it to Call as
  // the number of arguments.
  return static_cast<int>(n);
}

int strByte(LState* L) {
  std::string_view s = CheckString(L, 1);
  auto l = static_cast<int64_t>(s.size());
  int64_t i = OptInt(L, 2, 1);
  int64_t j = OptInt(L, 3, -1);
  // In a 3-byte string -1 gives offset 2. Position 0 gives l, one past the last byte, and so
  // yields no values.
  int64_t start = i >= 1 ? i - 1 : l + i;
  if (L->GetTop() == 2) {
    if (start < 0 || start >= l) return 0;
    L->Push(LNumber(static_cast<unsigned char>(s[static_cast<size_t>(start)])));
    return 1;
  }
  // Only the range form clamps: a start before the string begins at its first byte here, whereas
  // the two-argument form above returns nothing for it.
  start = std::max<int64_t>(start, 0);
  int64_t end = endOffset(j, l);
  int n = 0;
  for (int64_t k = start; k < end; k++, n++) L->Push(LNumber(static_cast<unsigned char>(s[static_cast<size_t>(k)])));
  return n;
}

int strChar(LState* L) {
  int n = L->GetTop();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  // Only the low eight bits are kept: 256 becomes byte 0 and -1 becomes 255.
  for (int i = 1; i <= n; i++) out.push_back(static_cast<char>(CheckInt(L, i) & 0xff));
  L->PushString(out);
  return 1;
}

int strDump(LState* L) { L->raiseError(1, "TamrilLua does not support the string.dump"); }

int strFind(LState* L) {
  std::string_view s = CheckString(L, 1);
  std::string_view pat = CheckString(L, 2);
  // Answering the empty pattern here also keeps a zero length away from plainFind, which divides
  // by it.
  if (pat.empty()) {
    L->Push(LNumber(1));
    L->Push(LNumber(0));
    return 2;
  }
  int64_t off = startOffset(OptInt(L, 3, 1), static_cast<int64_t>(s.size()));
  if (L->GetTop() == 4 && L->Get(4).Truthy()) {
    if (off > static_cast<int64_t>(s.size())) {
      L->Push(LNil);
      return 1;
    }
    size_t at = plainFind(L, s, pat, static_cast<size_t>(off));
    if (at == std::string_view::npos) {
      L->Push(LNil);
      return 1;
    }
    // Offsets become 1-based inclusive positions: a 3-byte pattern found at offset 2 gives 3 and
    // 5.
    L->Push(LNumber(static_cast<double>(at + 1)));
    L->Push(LNumber(static_cast<double>(at + pat.size())));
    return 2;
  }
  pm::FindResult r = find(L, pat, s, off, 1);
  if (r.matches.empty()) {
    L->Push(LNil);
    return 1;
  }
  const pm::MatchData& m = r.matches[0];
  // The stored start is 0-based and gains one. The stored end is exclusive, which already equals
  // the 1-based last position: "lo" in "hello" is stored as 3 and 5 and returned as 4 and 5.
  L->Push(LNumber(m.Capture(0) + 1));
  L->Push(LNumber(m.Capture(1)));
  size_t n = captureCount(m);
  for (size_t k = 0; k < n; k++) L->Push(capture(L, s, m, k));
  return 2 + static_cast<int>(n);
}

int strMatch(LState* L) {
  std::string_view s = CheckString(L, 1);
  std::string_view pat = CheckString(L, 2);
  int64_t init = OptInt(L, 3, 1);
  // Same result as startOffset: with 5 bytes, -2 becomes 4 here and offset 3 below, while 0 and
  // positions before the string end at 0.
  if (init < 0) init = static_cast<int64_t>(s.size()) + init + 1;
  init = std::max<int64_t>(init - 1, 0);
  pm::FindResult r = find(L, pat, s, init, 1);
  if (r.matches.empty()) {
    L->Push(LNil);
    return 1;
  }
  return pushCaptures(L, s, r.matches[0]);
}

// Progress of one gmatch loop, kept inside a userdata. The matches hold offsets into str, so
// owning a copy keeps them usable whatever happens to the script's string.
struct strMatchData {
  std::string str;
  size_t pos = 0;
  std::vector<pm::MatchData> matches;
};

int strGmatchIter(LState* L) {
  LValue v = L->Get(1);
  if (v.type != LTUserData) TypeError(L, 1, LTUserData);
  // The pointer form of any_cast gives null for a userdata holding another type, which becomes an
  // argument error instead of a C++ exception.
  auto* md = std::any_cast<strMatchData>(&v.UserData()->Value);
  if (!md) ArgError(L, 1, "string match data expected");
  // Returning no values gives the generic for a nil first variable, which ends the loop.
  if (md->pos >= md->matches.size()) return 0;
  return pushCaptures(L, md->str, md->matches[md->pos++]);
}

// Finds all matches before the loop starts and returns the iterator with the userdata as its
// state; strGmatchIter then only walks the stored list.
int strGmatch(LState* L) {
  std::string_view s = CheckString(L, 1);
  std::string_view pat = CheckString(L, 2);
  // The iterator keeps a copy of the subject and every match: both count
  // against the budget as they are made, and stay charged to it.
  ScratchCharge sc(L);
  size_t bytes = s.size();
  sc.Track(bytes);
  std::vector<pm::MatchData> matches;
  auto err = pm::FindEach(
      pat, s, 0, -1,
      [&](const pm::MatchData& m) {
        matches.push_back(m);
        // Counts the match record plus the heap block behind its capture slots. Track takes a
        // total rather than an increment, hence the running sum.
        bytes += sizeof(pm::MatchData) + m.captures.capacity() * sizeof(uint32_t);
        sc.Track(bytes);
        libStep(L);
        return true;
      },
      patternCheck(L));
  if (err) L->raiseError(1, err->Text());
  // Room is secured before the userdata exists, so a spent budget raises before anything is handed
  // over.
  gcReserve(L, bytes);
  LUserData* ud = L->NewUserData();
  ud->Value = strMatchData{std::string(s), 0, std::move(matches)};
  // The scratch charge ends when sc is destroyed on return; from then on this charge on the
  // userdata accounts for the copy and the matches.
  L->G->heap.Charge(ud, static_cast<ptrdiff_t>(bytes));
  // Upvalue 0 is strGmatchIter, bound in OpenString, so every call returns the same iterator
  // function.
  L->Push(L->Get(UpvalueIndex(0)));
  L->Push(LObject(LTUserData, ud));
  return 2;
}

// Appends the replacement string repl for match m; every capture copied
// makes room within the budget first.
void expandRepl(LState* L, ScratchCharge& sc, std::string& out, std::string_view s, std::string_view repl,
                const pm::MatchData& m) {
  size_t ncap = captureCount(m);
  auto piece = [&](std::string_view p) {
    sc.Grow(out, p.size());
    out.append(p);
  };
  for (size_t i = 0; i < repl.size(); i++) {
    char c = repl[i];
    // A lone "%" at the end of the replacement is copied as it is.
    if (c != '%' || i + 1 >= repl.size()) {
      out.push_back(c);
      continue;
    }
    char d = repl[++i];
    if (d == '%') {
      out.push_back('%');
    } else if (d >= '0' && d <= '9') {
      size_t k = static_cast<size_t>(d - '0');
      // "%0" is the whole match, and so is "%1" when the pattern has no captures.
      if (k == 0 || (k == 1 && ncap == 0)) {
        piece(s.substr(m.Capture(0), m.Capture(1) - m.Capture(0)));
      } else if (k > ncap) {
        L->raiseError(1, "invalid capture index");
      } else if (m.IsPosCapture(2 * k)) {
        piece(std::to_string(m.Capture(2 * k)));
      } else {
        piece(s.substr(m.Capture(2 * k), m.Capture(2 * k + 1) - m.Capture(2 * k)));
      }
    } else {
      // Before any other character the "%" is kept, so "%a" comes out as "%a".
      out.push_back('%');
      out.push_back(d);
    }
  }
}

// Builds the result from the gaps between matches and their replacements. `last` is the subject
// offset up to which text has been copied: replacing "-" by "+" in "a-b" copies "a", sets it to 2,
// and the tail adds "b".
int strGsub(LState* L) {
  std::string_view s = CheckString(L, 1);
  std::string_view pat = CheckString(L, 2);
  LValue repl = L->Get(3);
  if (repl.type != LTString && repl.type != LTTable && repl.type != LTFunction)
    ArgError(L, 3, std::string("string or table or function expected, got ") + TypeName(repl.type));
  int64_t n = OptInt(L, 4, -1);
  // Matches are replaced as they are found; the result grows within the
  // budget and the string limit.
  ScratchCharge sc(L);
  std::string out;
  size_t last = 0;
  int64_t count = 0;
  auto visit = [&](const pm::MatchData& m) {
    count++;
    libStep(L);
    sc.Grow(out, m.Capture(0) - last);
    out.append(s.substr(last, m.Capture(0) - last));
    last = m.Capture(1);
    std::string_view whole = s.substr(m.Capture(0), m.Capture(1) - m.Capture(0));
    if (repl.type == LTString) {
      sc.Grow(out, repl.StrView().size());
      expandRepl(L, sc, out, s, repl.StrView(), m);
      // expandRepl appends literal bytes without Grow, so the charge is brought up to the capacity
      // the buffer really has.
      sc.Track(out.capacity());
      CheckStringSize(L, out.size());
      return true;
    }
    if (repl.type == LTTable) {
      // The lookup key is the first capture, or the whole match without captures. GetTable is used
      // rather than a raw read, so an __index metamethod applies.
      LValue key = captureCount(m) == 0 ? L->NewString(whole) : capture(L, s, m, 0);
      L->Push(L->GetTable(repl, key));
    } else {
      L->Push(repl);
      int nargs = pushCaptures(L, s, m);
      // Asking for exactly one result leaves one value to read and pop, even when the function
      // returns none.
      L->Call(nargs, 1);
    }
    // The replacement stays on the stack until it is copied.
    LValue got = L->Get(-1);
    // nil or false keeps the matched text unchanged.
    if (!got.Truthy()) {
      sc.Grow(out, whole.size());
      out.append(whole);
    } else if (got.IsString()) {
      // Grow may collect garbage, as sc was made with collect on, so the string must still be on
      // the stack while its bytes are copied.
      sc.Grow(out, got.StrView().size());
      out.append(got.StrView());
    } else if (got.IsNumber()) {
      sc.Grow(out, 32);
      AppendNumberText(out, got.Num());
    }
    L->Pop(1);
    CheckStringSize(L, out.size());
    return true;
  };
  auto err = pm::FindEach(pat, s, 0, n, visit, patternCheck(L));
  if (err) L->raiseError(1, err->Text());
  // Without a match the original string value is returned and nothing is built.
  if (count == 0) {
    L->Push(L->Get(1));
    L->Push(LNumber(0));
    return 2;
  }
  sc.Grow(out, s.size() - last);
  out.append(s.substr(last));
  pushBuilt(L, out);
  L->Push(LNumber(static_cast<double>(count)));
  return 2;
}

int strLen(LState* L) {
  L->Push(LNumber(static_cast<double>(CheckString(L, 1).size())));
  return 1;
}

// Created on first use and kept for the life of the process. It is null when the platform lacks
// this locale, and changeCase then maps ASCII letters only.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. ASCII and stray continuation bytes both give 0, so the caller
  // has to handle ASCII itself.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (b >= 0xF8 || n == 0 || i + n > s.size()) return 0;
  // Strips the length bits of the lead byte. For C3 A9 the mask is 1F, leaving 3, and the next
  // byte makes (3 << 6) | 29 = E9, all in hex.
  uint32_t v = b & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below the two-byte minimum of 80 hex), surrogates
  // and values past the Unicode range.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Pure ASCII text is changed in place byte by byte; a single byte of 80 hex or more sends the
// whole string through the decoding path.
int changeCase(LState* L, bool upper) {
  std::string_view s = CheckString(L, 1);
  ScratchCharge sc(L);
  std::string out;
  sc.Grow(out, s.size());
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) {
    out.assign(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    pushBuilt(L, out);
    return 1;
  }
  locale_t loc = utf8Locale();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decodeUtf8(s, i, &cp);
    if (n == 0 && static_cast<unsigned char>(s[i]) < 0x80) {
      cp = static_cast<unsigned char>(s[i]);
      n = 1;
    } else if (n == 0) {
      // Each undecodable byte becomes U+FFFD and only that byte is skipped, so decoding picks up
      // again at the next one. Binary data is therefore not preserved.
      AppendRune(out, 0xFFFD);
      i++;
      continue;
    }
    if (loc) {
      auto w = static_cast<wint_t>(cp);
      cp = static_cast<uint32_t>(upper ? towupper_l(w, loc) : towlower_l(w, loc));
    } else if (cp < 0x80) {
      cp = static_cast<uint32_t>(upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
    }
    AppendRune(out, cp);
    i += n;
    sc.Track(out.capacity());
  }
  // The invalid-byte branch skips the Track in the loop, so growth at the very end is charged
  // here.
  sc.Track(out.capacity());
  pushBuilt(L, out);
  return 1;
}

int strLower(LState* L) { return changeCase(L, false); }
int strUpper(LState* L) { return changeCase(L, true); }

int strRep(LState* L) {
  std::string_view s = CheckString(L, 1);
  int64_t n = CheckInt(L, 2);
  // This also guarantees a non-zero size for the division below.
  if (n <= 0 || s.empty()) {
    L->PushString("");
    return 1;
  }
  auto count = static_cast<uint64_t>(n);
  // Tested by division, since the product itself could overflow before it was compared with any
  // limit.
  if (count > SIZE_MAX / 2 / s.size()) L->raiseError(1, "resulting string too large");
  size_t total = s.size() * count;
  CheckStringSize(L, total);
  ScratchCharge sc(L);
  std::string out;
  sc.Grow(out, total);
  // Doubling copies: a few passes whatever the count, each one step of work
  // per kilobyte.
  out.append(s);
  while (out.size() < total) {
    // The last copy is cut to what is missing: "ab" five times grows 2, 4, 8, 10.
    size_t k = std::min(out.size(), total - out.size());
    libStep(L, static_cast<int64_t>(k >> 10) + 1);
    out.append(out.data(), k);
  }
  pushBuilt(L, out);
  return 1;
}

// Reverses bytes, not characters, so multi-byte UTF-8 sequences come out with their bytes reversed
// too.
int strReverse(LState* L) {
  std::string_view s = CheckString(L, 1);
  ScratchCharge sc(L);
  std::string out;
  sc.Grow(out, s.size());
  out.assign(s.rbegin(), s.rend());
  pushBuilt(L, out);
  return 1;
}

int strSub(LState* L) {
  std::string_view s = CheckString(L, 1);
  auto l = static_cast<int64_t>(s.size());
  int64_t start = startOffset(CheckInt(L, 2), l);
  int64_t end = endOffset(OptInt(L, 3, -1), l);
  // startOffset does not cap at the length, and an end before the start would wrap the unsigned
  // size. For "hello" with -3 and -2 the offsets are 2 and 4, giving "ll".
  if (start < l && end >= start)
    L->PushString(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  else
    L->PushString("");
  return 1;
}

// Directives that take an argument: "%" bytes less the "%%" pairs.
int directiveCount(std::string_view fmt) {
  int n = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] != '%') continue;
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      i++;
      continue;
    }
    n++;
  }
  return n;
}

// Verbs that print a number: their argument is checked as a number (a
// string converts as arithmetic converts it).
bool numericVerb(char verb) {
  static constexpr std::string_view kVerbs = "diocxXbUeEfFgG";
  return kVerbs.find(verb) != std::string_view::npos;
}

int strFormat(LState* L) {
  std::string_view fmt = CheckString(L, 1);
  // Surplus arguments are ignored. Directives beyond the supplied arguments go to MissingArg
  // instead of raising.
  int nargs = std::min(directiveCount(fmt), L->GetTop() - 1);
  int arg = 0;
  ScratchCharge sc(L);
  std::string out;
  sc.Grow(out, fmt.size() + 16);
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i < fmt.size() && fmt[i] == '%') {
      out.push_back('%');
      i++;
      continue;
    }
    FmtSpec spec;
    // Moves i past the directive, so the loop carries on with the text behind it.
    char verb = ParseDirective(fmt, &i, &spec);
    if (spec.tooLong) L->raiseError(1, "invalid format (width or precision too long)");
    if (verb == 0) {
      NoVerb(out);
    } else if (arg < nargs) {
      // Index 1 is the format itself, so the first directive reads index 2.
      int n = 2 + arg++;
      LValue v = L->Get(n);
      if (numericVerb(verb) && !v.IsNumber()) v = LNumber(CheckNumber(L, n));
      // Room for the whole directive first: what it writes is charged before
      // it is made.
      sc.Grow(out, DirectiveBound(spec, v));
      FormatValue(out, spec, verb, v);
    } else {
      MissingArg(out, verb);
    }
    sc.Track(out.capacity());
    CheckStringSize(L, out.size());
  }
  pushBuilt(L, out);
  return 1;
}

}  // namespace

// Kept in the shared group record, so the limit holds for the main state and all its coroutines; 0
// removes it.
void SetStringLimit(LState* L, size_t bytes) { L->G->maxStringLen = bytes; }

int OpenString(LState* L) {
  static const LuaReg kFuncs[] = {{"byte", strByte},
                                   {"char", strChar},
                                   {"dump", strDump},
                                   {"find", strFind},
                                   {"format", strFormat},
                                   {"gsub", strGsub},
                                   {"len", strLen},
                                   {"lower", strLower},
                                   {"match", strMatch},
                                   {"rep", strRep},
                                   {"reverse", strReverse},
                                   {"sub", strSub},
                                   {"upper", strUpper}};
  LTable* t = RegisterModule(L, "string", kFuncs);
  LValue mod = LObject(LTTable, t);
  LValue iter = LObject(LTFunction, L->NewFunction(strGmatchIter));
  // The iterator becomes upvalue 0 of gmatch, where strGmatch fetches it. Both names below share
  // this one closure.
  LValue gmatch = LObject(LTFunction, L->NewClosure(strGmatch, {iter}));
  t->RawSetString("gmatch", gmatch);
  t->RawSetString("gfind", gmatch);
  // The module serves as its own __index, so once it is the strings' metatable, s:upper() finds
  // string.upper.
  t->RawSetString("__index", mod);
  // Strings share one metatable, so setting it through a single string value covers them all.
  L->SetMetatable(L->NewString(""), mod);
  L->Push(mod);
  return 1;
}

}  // namespace velk::lua
