/*
 * Turns text into typed values and stores them through the untyped pointers of a record's field
 * declarations. SetDefault, Set and SetDudod each pick a field's text from one source (its
 * default, the environment, a key table) and hand it to SetField, which treats lists and maps
 * itself and leaves scalars to setScalar and the Parse functions. SetDudod relies on the table
 * shape SetupConfig builds: lower-case keys, repeated values joined by line feeds. When passes
 * follow one another, a scalar keeps the last text set. A pass stops at its first error, with the
 * fields before it already changed.
 */
#include "util/read/read.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace velk::read {

namespace {

Error quoteErr(std::string_view what, std::string_view text) {
  std::string e = "parsing \"";
  e.append(text);
  e += "\": ";
  e.append(what);
  return e;
}

// 99 is above every base parseMagnitude uses, so an unknown character fails the same test as a
// digit too large for the base.
int digitVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Magnitude of an unsigned number text with a base prefix; no sign.
Error parseMagnitude(std::string_view s, std::string_view orig, uint64_t* out) {
  // A lone "0" has no second character and stays decimal. "017" is read as octal 15, and "08"
  // fails because 8 is no octal digit.
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached by empty text, by a sign alone, and by a prefix without digits such as "0x".
  if (s.empty()) return quoteErr("invalid syntax", orig);
  uint64_t v = 0;
  // Overflow is only noted here and the scan goes on, so a bad character further along is still
  // reported as a syntax error rather than a range error.
  bool overflow = false;
  for (char c : s) {
    int d = digitVal(c);
    if (d >= base) return quoteErr("invalid syntax", orig);
    // Rearranged from v * base + d > max, which could itself wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base)
      overflow = true;
    v = v * base + d;
  }
  if (overflow) return quoteErr("value out of range", orig);
  *out = v;
  return {};
}

void appendSplitList(std::string_view text, char sep, StringList* items) {
  for (auto& piece : Split(text, sep)) {
    // Pieces left empty by trimming are dropped, so "a, ,b" gives two items.
    std::string_view t = TrimBlanks(piece);
    if (!t.empty()) items->emplace_back(t);
  }
}

// "k=v,k=v": stops at the first piece that is not exactly one pair.
bool readTable(std::string_view text, StringMap* out) {
  StringMap m;
  for (auto& piece : Split(text, ',')) {
    auto kv = Split(piece, '=');
    // Pairs read before the break are kept: "a=1,b,c=3" yields only a=1. Neither side is trimmed,
    // and a repeated key takes its last value.
    if (kv.size() != 2) break;
    m[kv[0]] = kv[1];
  }
  if (m.empty()) return false;
  *out = std::move(m);
  return true;
}

// The pointer is cast by kind alone, so a field's kind must match the type it points to. List and
// map kinds are taken by SetField beforehand and would end in the default branch.
Error setScalar(const FieldRef& f, std::string_view text) {
  Error e;
  switch (f.kind) {
    case Kind::Bool:
      e = ParseBool(text, static_cast<bool*>(f.ptr));
      break;
    case Kind::Int64:
      e = ParseInt(text, 64, static_cast<int64_t*>(f.ptr));
      break;
    case Kind::Uint64:
      e = ParseUint(text, 64, static_cast<uint64_t*>(f.ptr));
      break;
    // Parsed into a local double because the target is only a float wide. With bits 32, ParseFloat
    // has already refused what the cast could not hold.
    case Kind::Float32: {
      double d = 0;
      e = ParseFloat(text, 32, &d);
      if (e.empty()) *static_cast<float*>(f.ptr) = static_cast<float>(d);
      break;
    }
    case Kind::Float64:
      e = ParseFloat(text, 64, static_cast<double*>(f.ptr));
      break;
    case Kind::Duration:
      e = ParseDuration(text, static_cast<Duration*>(f.ptr));
      break;
    case Kind::String:
      static_cast<std::string*>(f.ptr)->assign(text);
      break;
    default:
      return std::string(KindName(f.kind)) + " is not supported";
  }
  return e;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Bool: return "bool";
    case Kind::Int64: return "int64";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Duration: return "duration";
    case Kind::String: return "string";
    case Kind::StringList: return "slice";
    case Kind::StringMap: return "map";
  }
  return "invalid";
}

Error ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the value and then returns an empty Error.
  for (auto y : yes)
    if (s == y) return *out = true, Error{};
  for (auto n : no)
    if (s == n) return *out = false, Error{};
  return quoteErr("invalid syntax", s);
}

Error ParseInt(std::string_view s, int bits, int64_t* out) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  if (Error e = parseMagnitude(s, orig, &mag); !e.empty()) return e;
  // With bits 8 the limit is 128: "-128" passes and "128" does not. Negating in unsigned
  // arithmetic lets the lowest int64_t through without signed overflow.
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|
  if ((!neg && mag >= limit) || (neg && mag > limit)) return quoteErr("value out of range", orig);
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return {};
}

Error ParseUint(std::string_view s, int bits, uint64_t* out) {
  uint64_t mag = 0;
  if (Error e = parseMagnitude(s, s, &mag); !e.empty()) return e;
  // The width test comes first because shifting a 64-bit one by 64 is undefined. No sign is
  // stripped here, so "+5" is a syntax error.
  if (bits < 64 && mag >= (uint64_t{1} << bits)) return quoteErr("value out of range", s);
  *out = mag;
  return {};
}

// Unlike ParseInt, a leading zero does not change the base: "010" is 10 here and 8 there.
Error ParseDecimal(std::string_view s, int64_t* out) {
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return quoteErr("invalid syntax", orig);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return quoteErr("invalid syntax", orig);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The magnitude may reach 2^63, which only a negative number can use; the check after the loop
    // refuses it for a positive one.
    if (v > ((uint64_t{1} << 63) - d) / 10) return quoteErr("value out of range", orig);
    v = v * 10 + d;
  }
  if (!neg && v == (uint64_t{1} << 63)) return quoteErr("value out of range", orig);
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

Error ParseFloat(std::string_view s, int bits, double* out) {
  // strtod skips leading white space by itself, so surrounding blanks have to be refused
  // beforehand.
  if (s.empty() || TrimBlanks(s).size() != s.size()) return quoteErr("invalid syntax", s);
  // strtod needs a terminated string, which a view does not promise. Comparing the end pointer
  // with the full size also refuses trailing text and embedded zero bytes.
  std::string buf(s);
  // strtod does not clear errno on success, so an old ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return quoteErr("invalid syntax", s);
  // Beyond a double's range, or a number other than 0 too small for one.
  if (errno == ERANGE && (std::isinf(v) || v == 0)) return quoteErr("value out of range", s);
  float narrow = 0;
  if (bits == 32)
    if (Error e = ToFloat32(v, s, &narrow); !e.empty()) return e;
  *out = v;
  return {};
}

Error ToFloat32(double v, std::string_view text, float* out) {
  // Only finite values are held to the range; an infinity or NaN passes through as the same kind
  // of float.
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return quoteErr("value out of range", text);
  float f = static_cast<float>(v);
  if (f == 0 && v != 0) return quoteErr("value out of range", text);
  *out = f;
  return {};
}

Error ParseDuration(std::string_view s, Duration* out) {
  std::string_view orig = s;
  auto bad = [&] { return std::string("invalid duration \"") + std::string(orig) + "\""; };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return *out = Duration{0}, Error{};
  if (s.empty()) return bad();
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit units[] = {{"ns", 1},           {"us", 1000},          {"\xc2\xb5s", 1000},
                                   {"\xce\xbcs", 1000}, {"ms", 1000000},       {"s", 1000000000},
                                   {"m", 60000000000ULL}, {"h", 3600000000000ULL}};
  // 2^63 is the magnitude of the most negative count, so it is allowed until the sign is applied
  // at the end.
  const uint64_t cap = uint64_t{1} << 63;
  uint64_t total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Each round takes one number and its unit: "1h30m" adds 3600000000000 and 1800000000000 ns.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return bad();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > (cap - 1) / 10) return bad();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > cap) return bad();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    double frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Digits past the eighteenth are consumed but ignored. For "1.5s", frac is 5 and scale 10,
        // which adds 500000000 ns to the whole second.
        if (scale < 1e18) {
          frac = frac * 10 + (s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return bad();
    // The unit runs to the next digit or point, so a blank becomes part of it and "1 h" matches no
    // unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    if (k == 0) return bad();
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (auto& cand : units)
      if (cand.name == u) unit = &cand;
    if (!unit) return bad();
    // Dividing the cap tests the product before the multiplication can wrap.
    if (v > cap / unit->ns) return bad();
    v *= unit->ns;
    if (frac > 0) {
      v += static_cast<uint64_t>(frac * (static_cast<double>(unit->ns) / scale));
      if (v > cap) return bad();
    }
    total += v;
    if (total > cap) return bad();
  }
  if (neg) {
    *out = Duration{static_cast<int64_t>(0 - total)};
    return {};
  }
  if (total > cap - 1) return bad();
  *out = Duration{static_cast<int64_t>(total)};
  return {};
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  // Zero divides evenly by every unit and would otherwise print as "0h".
  if (n == 0) return "0s";
  struct Unit {
    const char* name;
    int64_t ns;
  };
  static constexpr Unit units[] = {{"h", 3600000000000LL}, {"m", 60000000000LL}, {"s", 1000000000LL},
                                   {"ms", 1000000LL},      {"us", 1000LL}};
  // Largest unit that divides exactly, so no fraction is needed: 90 seconds gives "90s", 5400
  // seconds gives "90m".
  for (auto& u : units)
    if (n % u.ns == 0) return std::to_string(n / u.ns) + u.name;
  return std::to_string(n) + "ns";
}

// A list or map text that yields no entries leaves the field as it was and reports no error; only
// scalar failures come back, with the field's name added.
Error SetField(const FieldRef& f, std::string_view text, char sep) {
  if (f.kind == Kind::StringList) {
    StringList items;
    appendSplitList(text, sep, &items);
    if (!items.empty()) *static_cast<StringList*>(f.ptr) = std::move(items);
    return {};
  }
  if (f.kind == Kind::StringMap) {
    readTable(text, static_cast<StringMap*>(f.ptr));
    return {};
  }
  Error e = setScalar(f, text);
  if (e.empty()) return e;
  e = "error setting \"" + std::string(f.name) + "\": " + e;
  if (!f.allows.empty()) e += " (" + std::string(f.name) + " allows " + std::string(f.allows) + ")";
  return e;
}

Error SetDefault(std::span<const FieldRef> fields) {
  for (auto& f : fields) {
    if (f.def.empty()) continue;
    if (Error e = SetField(f, f.def); !e.empty()) return e;
  }
  return {};
}

Error Set(std::span<const FieldRef> fields) {
  for (auto& f : fields) {
    if (f.env.empty()) continue;
    // The copy gives getenv a terminated name. A variable set to empty text clears a string field
    // but is a syntax error for a number or bool.
    const char* v = std::getenv(std::string(f.env).c_str());
    if (!v) continue;
    if (Error e = SetField(f, v); !e.empty()) return e;
  }
  return {};
}

Error SetDudod(const StringMap& values, std::span<const FieldRef> fields) {
  for (auto& f : fields) {
    if (f.dudod.empty()) continue;
    // Lower-cased to match the keys SetupConfig stores.
    auto it = values.find(ToLower(f.dudod));
    if (it == values.end()) continue;
    const std::string& lines = it->second;
    Error e;
    if (f.kind == Kind::StringList || f.kind == Kind::StringMap) {
      // The words of every line, in order.
      std::string words = lines;
      std::replace(words.begin(), words.end(), '\n', ' ');
      // Words "a 1" and "b 2" on two lines become "a=1,b=2" for a map.
      e = f.kind == Kind::StringList ? SetField(f, words, ' ') : SetField(f, ToMapValues(words));
    } else {
      // The last line wins, whole: a value of several words ("<host> <port>")
      // is the words after the key.
      size_t last = lines.rfind('\n');
      e = SetField(f, last == std::string::npos ? std::string_view(lines) : std::string_view(lines).substr(last + 1));
    }
    if (!e.empty()) return e;
  }
  return {};
}

Error SetupConfig(std::istream& in, StringMap* out) {
  constexpr size_t maxLine = 64 * 1024;
  StringMap table;
  std::string line;
  std::streambuf* sb = in.rdbuf();
  if (!sb) return "read error: no stream";
  bool eof = false;
  while (!eof) {
    line.clear();
    for (;;) {
      int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        eof = true;
        break;
      }
      if (c == '\n') break;
      // Tested before the byte is added, so a line of exactly 65536 bytes passes; a carriage
      // return counts, the line feed does not.
      if (line.size() >= maxLine) return "line too long: more than 65536 bytes";
      line.push_back(static_cast<char>(c));
    }
    // A last line without a line feed is still handled; the outer loop then ends on eof.
    if (eof && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view t = TrimBlanks(line);
    if (t.empty() || t[0] == '#') continue;
    // Searched in the untrimmed line, so an indented line has its blank at 0 and is skipped, as is
    // a key without a value.
    size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0 || blank == line.size() - 1) continue;
    std::string key = ToLower(std::string_view(line).substr(0, blank));
    // All quotes at either end go, so a value of "" is stored as empty text, not skipped.
    std::string_view val = TrimBlanks(std::string_view(line).substr(blank + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    auto [it, fresh] = table.try_emplace(key, val);
    if (!fresh) {
      it->second += '\n';
      it->second.append(val);
    }
  }
  if (in.bad()) return "read error";
  *out = std::move(table);
  return {};
}

std::string ToMapValues(std::string_view words) {
  if (words.empty()) return {};
  auto w = Split(words, ' ');
  // An odd count leaves a key without a value; the empty result makes SetField keep the map field
  // unchanged.
  if (w.size() % 2 != 0) return {};
  std::string out;
  for (size_t i = 0; i < w.size(); i += 2) {
    if (i) out += ',';
    out += w[i];
    out += '=';
    out += w[i + 1];
  }
  return out;
}

}  // namespace velk::read
