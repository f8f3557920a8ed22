#pragma once
// Directive formatting ("%5.2f", "%-8s", "%#x", ...) of integers, doubles,
// texts and booleans, and of interpreter values by their kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "lua/value.h"

namespace velk::lua {

// The flags, width and precision of one directive.
struct FmtSpec {
  bool minus = false;  // left-justify
  bool plus = false;   // always a sign
  bool sharp = false;  // alternate form
  bool space = false;  // blank in place of a plus sign
  bool zero = false;   // pad with zeros
  bool hasWidth = false;
  bool hasPrec = false;
  int width = 0;
  int prec = 0;
  // The width or the precision is above kMaxFieldSize: the directive
  // cannot be made.
  bool tooLong = false;
};

// The largest width or precision a directive may ask for.
inline constexpr int kMaxFieldSize = 1 << 30;

// Reads one directive after its "%" starting at fmt[*i]: flags, width,
// precision and the verb. Returns the verb, or 0 when fmt ends first;
// *i is left after the verb.
char ParseDirective(std::string_view fmt, size_t* i, FmtSpec* spec);
// At most how many bytes the directive writes for v: what to reserve
// before formatting it.
size_t DirectiveBound(const FmtSpec& spec, const LValue& v);
// Rebuilds "%" flags width "." precision verb; flags in increasing code order.
std::string DirectiveText(const FmtSpec& spec, char verb);

// Integers: d (and v), b, o, x, X, c, U.
void FormatInt(std::string& out, const FmtSpec& spec, char verb, int64_t v);
// Doubles: e, E, f, F, g, G, v.
void FormatFloat(std::string& out, const FmtSpec& spec, char verb, double v);
// Texts: s, v, q, x, X.
void FormatText(std::string& out, const FmtSpec& spec, char verb, std::string_view s);
// Booleans: t, v; s, q, x and X on the text "true"/"false".
void FormatBool(std::string& out, const FmtSpec& spec, char verb, bool b);

// Re-issues the directive being processed with another verb and value.
inline void defaultFormat(std::string& out, const FmtSpec& s, char verb, int64_t v) {
  FormatInt(out, s, verb, v);
}
inline void defaultFormat(std::string& out, const FmtSpec& s, char verb, double v) {
  FormatFloat(out, s, verb, v);
}
inline void defaultFormat(std::string& out, const FmtSpec& s, char verb, std::string_view v) {
  FormatText(out, s, verb, v);
}

// `Format` of a number: float verbs on the double, integer verbs on the
// truncated integer, i as d, s and q on the number text, any other verb on
// the integer when the number is integral, else on the double.
void FormatNumber(std::string& out, const FmtSpec& spec, char verb, double v);
// `Format` of a string: d and i print a number read by StrToNumber under d,
// or the text under s when it reads as none; other verbs print the text.
void FormatString(std::string& out, const FmtSpec& spec, char verb, std::string_view s);
// Any value by its kind; nil, tables, functions and the other objects print
// their text form under s and v, and q, x, X treat it as a text.
void FormatValue(std::string& out, const FmtSpec& spec, char verb, const LValue& v);

// Error markers written in place of a directive that cannot be printed.
void BadVerb(std::string& out, char verb, std::string_view kind, std::string_view text);
void MissingArg(std::string& out, char verb);
void NoVerb(std::string& out);

// UTF-8 helpers: the number of characters (invalid bytes count one each),
// and the encoding of a code point (invalid ones give U+FFFD).
size_t RuneCount(std::string_view s);
void AppendRune(std::string& out, int64_t cp);

}  // namespace velk::lua
