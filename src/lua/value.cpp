#include "lua/value.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "lua/text.h"

namespace velk::lua {

const char* const lValueNames[9] = {"nil",    "boolean",  "number", "string", "function",
                                    "userdata", "thread", "table",  "channel"};

bool RawEqual(const LValue& a, const LValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case LTNil: return true;
    case LTBool: return a.u.b == b.u.b;
    case LTNumber: return a.u.n == b.u.n;
    case LTString: return a.u.gc == b.u.gc || a.StrView() == b.StrView();
    default: return a.u.gc == b.u.gc;
  }
}

std::string PointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

std::string String(const LValue& v) {
  switch (v.type) {
    case LTNil: return "nil";
    case LTBool: return v.u.b ? "true" : "false";
    case LTNumber: return NumberText(v.u.n);
    case LTString: return std::string(v.StrView());
    default: return std::string(lValueNames[v.type]) + ": " + PointerText(v.u.gc);
  }
}

std::pair<double, bool> assertFloat64(const LValue& v) {
  if (v.type == LTNumber) return {v.u.n, true};
  if (v.type == LTString) {
    double d = 0;
    if (StrToNumber(v.StrView(), &d)) return {d, true};
  }
  return {0, false};
}

LFunction* assertFunction(const LValue& v) {
  return v.type == LTFunction ? v.Function() : nullptr;
}

std::pair<std::string, bool> assertString(const LValue& v) {
  if (v.type == LTString) return {std::string(v.StrView()), true};
  if (v.type == LTNumber) return {NumberExponentText(v.u.n), true};
  return {"", false};
}

double LVAsNumber(const LValue& v) {
  if (v.type == LTNumber) return v.u.n;
  if (v.type == LTString) {
    double d = 0;
    if (StrToNumber(v.StrView(), &d)) return d;
  }
  return 0;
}

int64_t TruncateInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

namespace {

// Decimal exponent of the first significant digit, from the shortest
// exponent form (digits "e" sign exponent).
int decimalExponent(const char* sci, size_t n) {
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', n));
  if (e == nullptr) return 0;
  // The text is not NUL-terminated: read the exponent within n bytes only.
  const char* end = sci + n;
  const char* p = e + 1;
  const bool neg = p < end && *p == '-';
  if (p < end && (*p == '-' || *p == '+')) ++p;
  int v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
  return neg ? -v : v;
}

}  // namespace

void AppendNumberText(std::string& out, double d) {
  char buf[64];
  int64_t i = TruncateInt64(d);
  if (static_cast<double>(i) == d) {
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
    return;
  }
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  AppendShortestNumber(out, d);
}

void AppendShortestNumber(std::string& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  int exp = decimalExponent(buf, static_cast<size_t>(r.ptr - buf));
  if (exp >= -4 && exp <= 5) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string NumberText(double d) {
  std::string s;
  AppendNumberText(s, d);
  return s;
}

std::string NumberExponentText(double d) {
  if (std::isnan(d) || std::isinf(d)) return NumberText(d);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

namespace {

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The C locale's white space.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Copies the run of digits at s[*i] into out; returns how many.
size_t digitRun(std::string_view s, size_t* i, bool (*isDigit)(char), std::string& out) {
  size_t n = 0;
  for (; *i < s.size() && isDigit(s[*i]); ++*i, n++) out.push_back(s[*i]);
  return n;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Decimal text longer than this is shortened before conversion: the
// platform's conversion of very long digit runs is far from linear.
constexpr size_t kLongDecimal = 1000;
// Significant digits that decide the correctly rounded double, with room.
constexpr size_t kDecisiveDigits = 800;

// The same value as validated decimal text in at most about
// kDecisiveDigits digits: "[-]0.<digits>e<exponent>", where the digits past
// the decisive ones become one sticky "1" when any of them is not zero.
std::string shortDecimal(const std::string& text) {
  size_t i = 0;
  std::string out = text[0] == '-' ? "-0." : "0.";
  if (text[0] == '-') i++;
  std::string digits;
  int64_t point = 0;  // digits before the decimal point, leading zeros dropped
  bool seenPoint = false, sticky = false;
  for (; i < text.size() && text[i] != 'e'; i++) {
    char c = text[i];
    if (c == '.') {
      seenPoint = true;
      continue;
    }
    if (digits.empty() && c == '0') {
      if (seenPoint) point--;
      continue;
    }
    if (!seenPoint) point++;
    if (digits.size() < kDecisiveDigits)
      digits.push_back(c);
    else if (c != '0')
      sticky = true;
  }
  if (digits.empty()) return out + "0";
  if (sticky) digits.push_back('1');
  int64_t exp = 0;
  if (i < text.size()) {
    bool negExp = ++i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
    for (; i < text.size(); i++) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), int64_t{1} << 40);
    if (negExp) exp = -exp;
  }
  return out + digits + "e" + std::to_string(exp + point);
}

// Converts validated literal text ("[-]digits[.digits][e[sign]digits]", or
// hexadecimal digits with an optional fraction and "p" exponent and no
// prefix). Overflow gives an infinity; underflow zero or a subnormal.
double convert(const std::string& longText, bool hex) {
  std::string shortened;
  if (!hex && longText.size() > kLongDecimal) shortened = shortDecimal(longText);
  const std::string& text = shortened.empty() ? longText : shortened;
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc()) return d;
  // Out of range: the platform's conversion saturates to an infinity or
  // rounds to zero, as the language does.
  std::string c = hex ? "0x" + text : text;
  return std::strtod(c.c_str(), nullptr);
}

// "inf", "infinity", "nan" and "nan(letters, digits, _)" in any case.
bool specialNumber(std::string_view s, double* out) {
  if (equalFold(s, "inf") || equalFold(s, "infinity")) {
    *out = HUGE_VAL;
    return true;
  }
  if (s.size() < 3 || !equalFold(s.substr(0, 3), "nan")) return false;
  s.remove_prefix(3);
  if (!s.empty()) {
    if (s.front() != '(' || s.back() != ')') return false;
    for (char c : s.substr(1, s.size() - 2))
      if (!isDec(c) && !std::isalpha(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  *out = std::nan("");
  return true;
}

// The mantissa and exponent of a decimal or (after "0x") hexadecimal
// literal from s[*i], copied into text; false when it is malformed.
bool literalDigits(std::string_view s, size_t* i, bool hex, std::string& text) {
  bool (*digit)(char) = hex ? isHexDigit : isDec;
  size_t n = digitRun(s, i, digit, text);
  if (*i < s.size() && s[*i] == '.') {
    text.push_back('.');
    ++*i;
    n += digitRun(s, i, digit, text);
  }
  if (n == 0) return false;
  char e = hex ? 'p' : 'e';
  if (*i >= s.size() || (s[*i] != e && s[*i] != e - 32)) return true;
  text.push_back(e);
  ++*i;
  if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) text.push_back(s[(*i)++]);
  return digitRun(s, i, isDec, text) > 0;
}

}  // namespace

bool StrToNumber(std::string_view s, double* out) {
  s = s.substr(0, s.find('\0'));  // a zero byte ends the text, as in C
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  double d = 0;
  std::string_view rest = s.substr(i);
  if (specialNumber(rest, &d)) {
    *out = neg ? -d : d;
    return true;
  }
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  if (hex) i += 2;
  std::string text;
  if (!literalDigits(s, &i, hex, text) || i != s.size()) return false;
  d = convert(text, hex);
  *out = neg ? -d : d;
  return true;
}

// ---- heap ----

namespace {

void destroyString(GCObject* o) {
  auto* s = static_cast<LString*>(o);
  s->~LString();
  ::operator delete(s);
}

}  // namespace

const GCOps kStringOps = {nullptr, destroyString};

void GCMarker::Propagate() {
  while (!gray.empty()) {
    GCObject* o = gray.back();
    gray.pop_back();
    o->gcops->traverse(o, *this);
  }
}

Heap::~Heap() { FreeAll(); }

void Heap::link(GCObject* o, const GCOps* ops, LValueType type, size_t size) {
  o->gcops = ops;
  o->gctype = type;
  o->gcsize = size;
  o->gcnext = objects_;
  objects_ = o;
  bytes_ += size;
  count_++;
}

namespace {

// The size class of a string block, kStrClasses when it has none.
size_t strClass(size_t size, size_t step, size_t classes) {
  size_t c = (size + step - 1) / step;
  return c <= classes && c > 0 ? c - 1 : classes;
}

// Slab blocks are free while their header has no ops.
void markFree(GCObject* o) { o->gcops = nullptr; }

}  // namespace

void Heap::addSlab(size_t c) {
  size_t block = (c + 1) * kStrClassStep;
  size_t n = kSlabBytes / block;
  auto* slab = static_cast<char*>(::operator new(kSlabBytes));
  StrClass& sc = strClasses_[c];
  sc.slabs.push_back(slab);
  for (size_t i = n; i-- > 0;) {
    markFree(reinterpret_cast<GCObject*>(slab + i * block));
    sc.free.push_back(slab + i * block);
  }
}

void* Heap::takeStrBlock(size_t c) {
  StrClass& sc = strClasses_[c];
  if (sc.free.empty()) addSlab(c);
  void* mem = sc.free.back();
  sc.free.pop_back();
  return mem;
}

LString* Heap::NewString(std::string_view s) {
  size_t size = sizeof(LString) + s.size() + 1;
  size_t c = strClass(size, kStrClassStep, kStrClasses);
  void* mem = c < kStrClasses ? takeStrBlock(c) : ::operator new(size);
  auto* str = new (mem) LString();
  str->len = s.size();
  if (!s.empty()) std::memcpy(str->data(), s.data(), s.size());
  str->data()[s.size()] = '\0';
  if (c < kStrClasses) {
    str->gcops = &kStringOps;
    str->gctype = LTString;
    str->gcsize = size;
    bytes_ += size;
    count_++;
  } else {
    link(str, &kStringOps, LTString, size);
  }
  return str;
}

void Heap::sweepStrings(size_t c, size_t* spare) {
  size_t block = (c + 1) * kStrClassStep;
  size_t n = kSlabBytes / block;
  StrClass& sc = strClasses_[c];
  sc.free.clear();
  size_t kept = 0;
  for (char* slab : sc.slabs) {
    size_t before = sc.free.size();
    // From the last block, so the free list hands out the first one first.
    for (size_t i = n; i-- > 0;) {
      auto* o = reinterpret_cast<GCObject*>(slab + i * block);
      if (o->gcops) {
        if (o->marked) {
          o->marked = false;
          continue;
        }
        bytes_ -= o->gcsize;
        count_--;
        markFree(o);
      }
      sc.free.push_back(o);
    }
    if (sc.free.size() - before == n) {
      if (*spare >= kSlabBytes) {
        *spare -= kSlabBytes;
      } else {
        sc.free.resize(before);
        ::operator delete(slab);
        continue;
      }
    }
    sc.slabs[kept++] = slab;
  }
  sc.slabs.resize(kept);
}

void Heap::Charge(GCObject* o, ptrdiff_t delta) {
  o->gcsize = static_cast<size_t>(static_cast<ptrdiff_t>(o->gcsize) + delta);
  bytes_ = static_cast<size_t>(static_cast<ptrdiff_t>(bytes_) + delta);
}

void Heap::Sweep() {
  GCObject** p = &objects_;
  while (GCObject* o = *p) {
    if (o->marked) {
      o->marked = false;
      p = &o->gcnext;
      continue;
    }
    *p = o->gcnext;
    bytes_ -= o->gcsize;
    count_--;
    o->gcops->destroy(o);
  }
  size_t spare = kSpareSlabBytes;
  for (size_t c = 0; c < kStrClasses; c++) sweepStrings(c, &spare);
  threshold_ = bytes_ / 100 * static_cast<size_t>(pause_);
  if (threshold_ < (1 << 20)) threshold_ = 1 << 20;
}

void Heap::FreeAll() {
  while (GCObject* o = objects_) {
    objects_ = o->gcnext;
    o->gcops->destroy(o);
  }
  for (StrClass& sc : strClasses_) {
    for (char* slab : sc.slabs) ::operator delete(slab);
    sc.slabs.clear();
    sc.free.clear();
  }
  bytes_ = 0;
  count_ = 0;
}

}  // namespace velk::lua
