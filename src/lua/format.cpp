/*
 * Turns one directive of a format string and one Lua value into text appended to a caller's
 * buffer. ParseDirective fills an FmtSpec and returns the verb, and FormatValue then picks a path
 * by the value's type, using the String text for values that are not numbers, strings or booleans.
 * The paths end mostly in pad or padNumber, which apply width, sign and zeros. A verb that does
 * not suit the value is written into the output by BadVerb instead of being raised as an error.
 * Widths count characters, not bytes, with each invalid UTF-8 byte counting as one. No state is
 * kept between calls.
 */
#include "lua/format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "lua/text.h"

namespace velk::lua {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length (1 for an
// invalid byte, with *cp = -1).
size_t decodeRune(std::string_view s, size_t i, int32_t* cp) {
  // The caller must ensure i < s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // The lead byte gives the length. Continuation bytes, and 0xC0 and 0xC1, which could only start
  // an overlong form, get 0 and are refused; so are leads above 0xF4 and characters cut off by the
  // end of the text.
  int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (n == 0 || b0 > 0xF4 || i + static_cast<size_t>(n) > s.size()) {
    *cp = -1;
    return 1;
  }
  // Drops the length bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // For C3 A9 this leaves 3, and the next byte makes it 3 << 6 | 0x29 = 0xE9.
  int32_t v = b0 & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      *cp = -1;
      // Just one byte is consumed, so the byte that broke the sequence is decoded afresh as a
      // possible start.
      return 1;
    }
    v = (v << 6) | (b & 0x3F);
  }
  static constexpr int32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values past the Unicode range and surrogates. E0 80 80, for example,
  // decodes to 0, below the 0x800 that three bytes require.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    *cp = -1;
    return 1;
  }
  *cp = v;
  return static_cast<size_t>(n);
}

// The first n characters of s.
std::string_view truncRunes(std::string_view s, int n) {
  // Advances by whole characters, so the cut never falls inside one; n = 0 gives an empty view.
  size_t i = 0;
  for (int k = 0; k < n && i < s.size(); k++) {
    int32_t cp;
    i += decodeRune(s, i, &cp);
  }
  return s.substr(0, i);
}

size_t width(const FmtSpec& spec) { return spec.hasWidth ? static_cast<size_t>(spec.width) : 0; }

// Writes body padded to the width; zeros go on the left of everything.
void pad(std::string& out, const FmtSpec& spec, std::string_view body, bool allowZero) {
  // Measured in characters, so that text with multi-byte characters still lines up.
  const size_t len = RuneCount(body);
  if (width(spec) <= len) {
    out += body;
    return;
  }
  const size_t fill = width(spec) - len;
  // Left alignment wins over the zero flag: the filling on the right is always spaces.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
    return;
  }
  out.append(fill, spec.zero && allowZero ? '0' : ' ');
  out += body;
}

// Writes sign + prefix + digits, zero padding going between the prefix and
// the digits.
void padNumber(std::string& out, const FmtSpec& spec, std::string_view sign,
               std::string_view prefix, std::string_view digits, bool allowZero) {
  const size_t len = sign.size() + prefix.size() + digits.size();
  // For -42 with width 6 and the zero flag, len is 3, so three zeros go after the sign: "-00042".
  // In all other cases the parts are joined and padded as one piece with spaces.
  if (width(spec) > len && spec.zero && allowZero && !spec.minus) {
    out += sign;
    out += prefix;
    out.append(width(spec) - len, '0');
    out += digits;
    return;
  }
  std::string body;
  body.reserve(len);
  body += sign;
  body += prefix;
  body += digits;
  FmtSpec s = spec;
  s.zero = false;
  pad(out, s, body, false);
}

const char* signOf(const FmtSpec& spec, bool neg) {
  // A minus comes first, and the plus flag wins over the space flag.
  if (neg) return "-";
  if (spec.plus) return "+";
  if (spec.space) return " ";
  return "";
}

// Decides what quote may copy as it is. Refused are control characters, the soft hyphen, line and
// paragraph separators and U+FFF9 to U+FFFD; the mask test catches the last two code points of
// every plane, such as U+FFFF and U+1FFFE.
bool isPrintableRune(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0xFFFD || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// v in hexadecimal, zero-padded on the left to at least `digits` digits.
void appendHex(std::string& out, uint64_t v, int digits, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  int n = 0;
  // Digits are collected from the lowest up and written out in reverse. The body runs at least
  // once, so 0 still gives one digit, and 16 places are enough for 64 bits.
  do {
    buf[n++] = d[v & 15];
    v >>= 4;
  } while (v && n < 16);
  if (digits > n) out.append(static_cast<size_t>(digits - n), '0');
  while (n > 0) out.push_back(buf[--n]);
}

void quote(std::string& out, std::string_view s, const FmtSpec& spec) {
  // With '#' the text goes between backquotes unescaped, if every character is printable or a tab
  // and none is a backquote. A newline or an invalid byte sends it to the escaped form below.
  if (spec.sharp) {
    bool raw = true;
    for (size_t i = 0; i < s.size() && raw;) {
      int32_t cp;
      i += decodeRune(s, i, &cp);
      raw = cp == '\t' || (cp >= 0 && cp != '`' && isPrintableRune(cp));
    }
    if (raw) {
      out.push_back('`');
      out += s;
      out.push_back('`');
      return;
    }
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    int32_t cp;
    size_t n = decodeRune(s, i, &cp);
    // Saved before i moves on; an invalid sequence has no code point, and this byte is what its \x
    // escape shows.
    auto b = static_cast<unsigned char>(s[i]);
    i += n;
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    // Both cases cover exactly one byte, so a single two-digit escape stands for all of it.
    if (cp < 0 || (cp < 0x80 && !isPrintableRune(cp))) {
      out += "\\x";
      appendHex(out, b, 2, false);
    } else if (cp < 0x80 || (isPrintableRune(cp) && !spec.plus)) {
      out += s.substr(i - n, n);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<uint64_t>(cp), 4, false);
    } else {
      out += "\\U";
      appendHex(out, static_cast<uint64_t>(cp), 8, false);
    }
  }
  out.push_back('"');
}

void hexText(std::string& out, std::string_view s, const FmtSpec& spec, bool upper) {
  // Here the precision counts bytes, not characters.
  if (spec.hasPrec && spec.prec < static_cast<int>(s.size())) s = s.substr(0, static_cast<size_t>(spec.prec));
  std::string body;
  const char* prefix = upper ? "0X" : "0x";
  for (size_t i = 0; i < s.size(); i++) {
    if (spec.space && i > 0) body.push_back(' ');
    // Without the space flag one prefix serves the whole text; with it each byte has its own. "hi"
    // gives 0x6869 with '#', and 0x68 0x69 with '#' and space.
    if (spec.sharp && (i == 0 || spec.space)) body += prefix;
    appendHex(body, static_cast<unsigned char>(s[i]), 2, upper);
  }
  pad(out, spec, body, true);
}

}  // namespace

// Uses the same decoder as truncRunes, so width and precision agree on what a character is, even
// in invalid text.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    int32_t cp;
    i += decodeRune(s, i, &cp);
  }
  return n;
}

void AppendRune(std::string& out, int64_t cp) {
  // Checked at 64 bits, before narrowing could wrap a large value into the valid range. Surrogates
  // and out-of-range values become U+FFFD.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  auto c = static_cast<uint32_t>(cp);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC, for instance, splits into 0x2, 0x02 and 0x2C and is written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char ParseDirective(std::string_view fmt, size_t* i, FmtSpec* spec) {
  *spec = FmtSpec{};
  size_t p = *i;
  // Flags may come in any order and may repeat.
  for (; p < fmt.size(); p++) {
    char c = fmt[p];
    if (c == '-') spec->minus = true;
    else if (c == '+') spec->plus = true;
    else if (c == '#') spec->sharp = true;
    else if (c == ' ') spec->space = true;
    else if (c == '0') spec->zero = true;
    else break;
  }
  auto number = [&](int* out) {
    int v = 0;
    for (; p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9'; p++) {
      // Tested before multiplying, so v never goes beyond kMaxFieldSize. A digit that would exceed
      // it is skipped but still consumed, and tooLong records that the field is not what was
      // written.
      if (v > (kMaxFieldSize - (fmt[p] - '0')) / 10) {
        spec->tooLong = true;
        continue;
      }
      v = v * 10 + (fmt[p] - '0');
    }
    *out = v;
  };
  // A leading 0 has already been taken as a flag, so a width starts with 1 to 9.
  if (p < fmt.size() && fmt[p] >= '1' && fmt[p] <= '9') {
    spec->hasWidth = true;
    number(&spec->width);
  }
  // A point without digits after it means precision 0.
  if (p < fmt.size() && fmt[p] == '.') {
    p++;
    spec->hasPrec = true;
    number(&spec->prec);
  }
  *i = p;
  // The text ended before a verb: 0 is returned and *i stays at the end. Otherwise *i moves past
  // the verb.
  if (p >= fmt.size()) return 0;
  *i = p + 1;
  return fmt[p];
}

// Gives an upper limit in bytes, not the exact length: a plain %5d gives 512.
size_t DirectiveBound(const FmtSpec& spec, const LValue& v) {
  // A number: the digits its precision asks for, and at most 309 integral
  // digits, a sign, a point, an exponent or a prefix; other values print a
  // short text. All of it is ASCII, so the width counts its bytes.
  const size_t ascii = std::max(width(spec), (spec.hasPrec ? static_cast<size_t>(spec.prec) : 0) + 512);
  if (!v.IsString()) return ascii;
  // A string prints as a number (d, i), or as its text: an escape or a
  // hexadecimal pair with its separator and prefix costs at most 5 bytes a
  // byte (a precision only shortens it), and the width counts characters,
  // which may be several bytes each.
  return std::max(ascii, width(spec) + 5 * v.StrView().size() + 64);
}

// Rebuilds the directive from the parsed fields in a fixed order, each flag once; FormatFloat
// hands the result to snprintf.
std::string DirectiveText(const FmtSpec& spec, char verb) {
  std::string d = "%";
  if (spec.space) d += ' ';
  if (spec.sharp) d += '#';
  if (spec.plus) d += '+';
  if (spec.minus) d += '-';
  if (spec.zero) d += '0';
  if (spec.hasWidth) d += std::to_string(spec.width);
  if (spec.hasPrec) {
    d += '.';
    d += std::to_string(spec.prec);
  }
  d += verb;
  return d;
}

// The text lands in the output like any other result, for example %!z(string=abc).
void BadVerb(std::string& out, char verb, std::string_view kind, std::string_view text) {
  out += "%!";
  out += verb;
  out += '(';
  out += kind;
  out += '=';
  out += text;
  out += ')';
}

void MissingArg(std::string& out, char verb) {
  out += "%!";
  out += verb;
  out += "(MISSING)";
}

// For a directive that ends before its verb, where ParseDirective returns 0.
void NoVerb(std::string& out) { out += "%!(NOVERB)"; }

void FormatInt(std::string& out, const FmtSpec& spec, char verb, int64_t v) {
  bool neg = v < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart; this gives 2^63
  // for it.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (verb) {
    case 'c': {
      std::string body;
      AppendRune(body, v);
      pad(out, spec, body, true);
      return;
    }
    case 'U': {
      std::string body = "U+";
      // At least four digits unless a precision is given, so 233 gives U+00E9; '#' adds the
      // character itself in quotes if it is printable.
      appendHex(body, static_cast<uint64_t>(v), spec.hasPrec ? spec.prec : 4, true);
      if (spec.sharp && v >= 0 && v <= 0x10FFFF && isPrintableRune(static_cast<int32_t>(v))) {
        body += " '";
        AppendRune(body, v);
        body += "'";
      }
      pad(out, spec, body, true);
      return;
    }
    case 'd': case 'v': case 'b': case 'o': case 'x': case 'X':
      break;
    default:
      BadVerb(out, verb, "number", std::to_string(v));
      return;
  }
  int base = verb == 'b' ? 2 : verb == 'o' ? 8 : (verb == 'x' || verb == 'X') ? 16 : 10;
  // Base 2 needs up to 64 digits, which fit.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  // to_chars writes no terminator, so r.ptr marks the end.
  std::string digits(buf, r.ptr);
  if (verb == 'X')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (spec.hasPrec) {
    // The precision is a minimum number of digits: 42 with precision 5 becomes 00042, and 0 with
    // precision 0 prints no digits at all.
    if (spec.prec == 0 && mag == 0) digits.clear();
    const auto want = static_cast<size_t>(spec.prec);
    if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  }
  std::string_view prefix;
  if (spec.sharp) {
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
    if (verb == 'b') prefix = "0b";
    // The octal prefix is a single zero, left out if the digits already start with one.
    if (verb == 'o' && (digits.empty() || digits[0] != '0')) prefix = "0";
  }
  // An explicit precision switches zero padding off, so the width is then filled with spaces.
  padNumber(out, spec, signOf(spec, neg), prefix, digits, !spec.hasPrec);
}

void FormatFloat(std::string& out, const FmtSpec& spec, char verb, double v) {
  switch (verb) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'v':
      break;
    default:
      BadVerb(out, verb, "number", NumberText(v));
      return;
  }
  // These are padded with spaces even under the zero flag. Infinity always shows its sign, while
  // NaN gets one only from the plus or space flag.
  if (std::isnan(v) || std::isinf(v)) {
    std::string body;
    if (std::isnan(v)) {
      body = std::string(signOf(spec, false)) + "NaN";
    } else {
      body = v > 0 ? "+Inf" : "-Inf";
    }
    FmtSpec s = spec;
    s.zero = false;
    pad(out, s, body, false);
    return;
  }
  // v, and g or G without a precision, use the shortest number text; the rest goes through
  // snprintf.
  bool shortest = verb == 'v' || ((verb == 'g' || verb == 'G') && !spec.hasPrec);
  if (!shortest) {
    FmtSpec s = spec;
    if (!s.hasPrec) {
      s.hasPrec = true;
      s.prec = 6;
    }
    std::string dir = DirectiveText(s, verb);
    // The first call only measures. The second needs room for the terminating zero, which the last
    // resize takes off again.
    int n = std::snprintf(nullptr, 0, dir.c_str(), v);
    if (n <= 0) return;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, dir.c_str(), v);
    out.resize(at + static_cast<size_t>(n));
    return;
  }
  std::string digits;
  // The sign is handled apart from the digits so that zero padding can go between them; signbit
  // keeps the minus of -0.
  AppendShortestNumber(digits, std::fabs(v));
  if (verb == 'G')
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  padNumber(out, spec, signOf(spec, std::signbit(v)), "", digits, true);
}

void FormatText(std::string& out, const FmtSpec& spec, char verb, std::string_view s) {
  switch (verb) {
    case 's':
    case 'v':
      pad(out, spec, spec.hasPrec ? truncRunes(s, spec.prec) : s, true);
      return;
    case 'q': {
      std::string body;
      // Cut before quoting, so the closing quote is never lost and escapes do not count towards
      // the precision.
      quote(body, spec.hasPrec ? truncRunes(s, spec.prec) : s, spec);
      pad(out, spec, body, true);
      return;
    }
    case 'x':
    case 'X':
      hexText(out, s, spec, verb == 'X');
      return;
    default:
      BadVerb(out, verb, "string", s);
  }
}

void FormatBool(std::string& out, const FmtSpec& spec, char verb, bool b) {
  std::string_view text = b ? "true" : "false";
  switch (verb) {
    case 't':
    case 'v':
      pad(out, spec, text, true);
      return;
    case 's': case 'q': case 'x': case 'X':
      // String verbs treat the boolean as the word true or false.
      FormatText(out, spec, verb, text);
      return;
    default:
      BadVerb(out, verb, "boolean", text);
  }
}

void FormatNumber(std::string& out, const FmtSpec& spec, char verb, double v) {
  switch (verb) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      FormatFloat(out, spec, verb, v);
      return;
    case 'b': case 'c': case 'd': case 'o': case 'x': case 'X': case 'U':
      // Integer verbs drop the fraction, so 3.7 with d prints 3.
      FormatInt(out, spec, verb, TruncateInt64(v));
      return;
    case 'i':
      FormatInt(out, spec, 'd', TruncateInt64(v));
      return;
    case 'q': case 's':
      FormatText(out, spec, verb, NumberText(v));
      return;
    default: {
      int64_t i = TruncateInt64(v);
      // v and unrecognised verbs arrive here. A number that survives the round trip through
      // int64_t prints as an integer, 3 and not a float form; fractions, NaN and infinity go to
      // FormatFloat. Either function reports a verb it does not know.
      if (static_cast<double>(i) == v) {
        FormatInt(out, spec, verb, i);
      } else {
        FormatFloat(out, spec, verb, v);
      }
    }
  }
}

void FormatString(std::string& out, const FmtSpec& spec, char verb, std::string_view s) {
  if (verb == 'd' || verb == 'i') {
    double d = 0;
    // A numeric string is formatted as a number under d or i; one that does not convert is printed
    // as text, not reported as a bad verb.
    if (StrToNumber(s, &d)) {
      FormatNumber(out, spec, 'd', d);
    } else {
      FormatText(out, spec, 's', s);
    }
    return;
  }
  FormatText(out, spec, verb, s);
}

void FormatValue(std::string& out, const FmtSpec& spec, char verb, const LValue& v) {
  switch (v.type) {
    case LTNumber: FormatNumber(out, spec, verb, v.u.n); return;
    case LTString: FormatString(out, spec, verb, v.StrView()); return;
    case LTBool: FormatBool(out, spec, verb, v.u.b); return;
    default: break;
  }
  // Nil, tables, functions and the like have only their String text, so just the text verbs apply;
  // other verbs are reported with the type's name.
  std::string text = String(v);
  switch (verb) {
    case 's': case 'v': case 'q': case 'x': case 'X':
      FormatText(out, spec, verb, text);
      return;
    default:
      BadVerb(out, verb, lValueNames[v.type], text);
  }
}

}  // namespace velk::lua
