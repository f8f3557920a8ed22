/*
 * Converts sizes and log levels to and from text, prints numbers and byte strings, and supplies
 * clock readings, random values and encoded command requests. Random hex strings come straight
 * from the kernel, while the numeric draws share one generator seeded from it, so each draw or
 * reseed holds that generator's mutex. Size parsing reports failure through its return value and
 * an optional error string, and leaves the output untouched. A command request is measured first
 * and written afterwards, so the helpers that count bytes and those that write them must agree
 * exactly.
 */
#include "util/util.h"

#include <sys/prctl.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "util/number.h"
#include "util/text.h"

namespace velk::util {

namespace {

bool isUnitLetter(char c) {
  switch (LowerByte(c)) {
    case 'k': case 'b': case 'g': case 'm': case 't': case 'p':
      return true;
    default:
      return false;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal, all bytes digits, no overflow.
bool parseUint(std::string_view s, uint64_t* out, std::string* err) {
  uint64_t v = 0;
  auto quoted = [&](const char* why) {
    if (err) *err = "parsing \"" + std::string(s) + "\": " + why;
    return false;
  };
  if (s.empty()) return quoted("invalid syntax");
  for (char c : s) {
    if (!isDigit(c)) return quoted("invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rearranges v * 10 + d <= UINT64_MAX so that the test itself cannot overflow. With v at
    // 1844674407370955161, a next digit of 5 is accepted and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return quoted("value out of range");
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

bool Memtoll(std::string_view text, uint64_t* out, std::string* err) {
  auto fail = [&](std::string e) {
    if (err) *err = std::move(e);
    return false;
  };
  if (text.empty()) return fail(ErrnoText(EINVAL));
  std::string s(text);
  size_t u = 0;
  // A leading minus stays in the number part, so "-1" is refused by parseUint as invalid syntax
  // and not by the unit switch.
  if (s[u] == '-') u++;
  while (u < s.size() && isDigit(s[u])) u++;
  // Bytes between the digits and the first unit letter are dropped ("10 mb").
  for (size_t i = u; i < s.size(); i++) {
    // The letters t and p also end this scan, but the switch below has no case for them, so "1tb"
    // fails with the EINVAL text.
    if (isUnitLetter(s[i])) {
      if (i > u) s.erase(u, i - u);
      break;
    }
  }
  uint64_t mul = 0;
  // Becomes the index just past the unit, while u stays the length of the number. "1kbx" gives u =
  // 1 and rest = 3 of 4 bytes, which the comparison with the size refuses.
  size_t rest = u;
  if (u == s.size()) {
    mul = 1;
  } else {
    char c = LowerByte(s[u]);
    bool b2 = u + 1 < s.size() && LowerByte(s[u + 1]) == 'b';
    switch (c) {
      case 'b': mul = 1; rest = u + 1; break;
      case 'k': mul = b2 ? 1024 : 1000; rest = u + (b2 ? 2 : 1); break;
      case 'm': mul = b2 ? 1048576 : 1000000; rest = u + (b2 ? 2 : 1); break;
      case 'g': mul = b2 ? 1073741824 : 1000000000; rest = u + (b2 ? 2 : 1); break;
      default: return fail(ErrnoText(EINVAL));
    }
  }
  uint64_t n = 0;
  std::string perr;
  if (!parseUint(std::string_view(s).substr(0, u), &n, &perr)) return fail(perr);
  if (rest != s.size()) return fail(ErrnoText(EINVAL));
  // Refuse a product that does not fit instead of wrapping around.
  if (mul != 0 && n > UINT64_MAX / mul)
    return fail("parsing \"" + std::string(text) + "\": value out of range");
  *out = n * mul;
  return true;
}

// In each round 2^shift is the upper bound of the unit and the divisor is 1024 times smaller. 1536
// is below 2^20, so it is divided by 2^10 and prints as "1.50KB". From 2^60 on the plain byte
// count is printed.
std::string BytesToHuman(uint64_t n) {
  char buf[64];
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
    return buf;
  }
  for (int i = 0; i < 5; i++) {
    int shift = 10 * (i + 2);
    if (n < (uint64_t{1} << shift)) {
      double d = static_cast<double>(n) / static_cast<double>(uint64_t{1} << (shift - 10));
      std::snprintf(buf, sizeof buf, "%.2f%s", d, units[i]);
      return buf;
    }
  }
  std::snprintf(buf, sizeof buf, "%lluB", static_cast<unsigned long long>(n));
  return buf;
}

int64_t UsTime() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MsTime() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Fills `buf` from the kernel's random source.
void kernelRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked, so p and n advance by what came and the loop asks
  // for the remainder.
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No kernel source: fall back to the library's device.
      std::random_device rd;
      for (; n > 0; n--) *p++ = static_cast<unsigned char>(rd());
      return;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

struct SharedRand {
  std::mutex mu;
  std::mt19937_64 gen;
  SharedRand() {
    uint64_t seed;
    kernelRandom(&seed, sizeof seed);
    gen.seed(seed);
  }
};

SharedRand& sharedRand() {
  // Built at first use; the language runs this initialisation once even when several threads
  // arrive together.
  static SharedRand r;
  return r;
}

}  // namespace

std::string GetRandomHexChars(int n, bool zero) {
  if (n <= 0) return {};
  if (zero) return std::string(static_cast<size_t>(n), '0');
  static const char digits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(n), '0');
  kernelRandom(out.data(), out.size());
  // 256 is a multiple of 16: the low nibble is uniform.
  for (char& c : out) c = digits[static_cast<unsigned char>(c) & 15];
  return out;
}

uint64_t RandUint64() {
  auto& r = sharedRand();
  std::lock_guard<std::mutex> g(r.mu);
  return r.gen();
}

int64_t RandInt63n(int64_t n) {
  if (n <= 0) return 0;
  auto& r = sharedRand();
  std::lock_guard<std::mutex> g(r.mu);
  // The distribution includes both of its ends, hence n - 1.
  std::uniform_int_distribution<int64_t> d(0, n - 1);
  return d(r.gen);
}

// The same seed makes later draws repeat when they are made in the same order. GetRandomHexChars
// is unaffected, since it does not use this generator.
void RandSeed(int64_t seed) {
  auto& r = sharedRand();
  std::lock_guard<std::mutex> g(r.mu);
  r.gen.seed(static_cast<uint64_t>(seed));
}

double RandFloat64() {
  // Keeps the top 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and
  // rounding cannot reach 1.
  return static_cast<double>(RandUint64() >> 11) * 0x1.0p-53;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[kShortestDecimalMax];
  return std::string(buf, WriteShortestDecimal(buf, v));
}

std::string Ld2StringLdStrHuman(double v) {
  char buf[5200];
  int n = std::snprintf(buf, sizeof buf, "%.17f", v);
  // snprintf returns the length the full text needs, so this limit also keeps the copy below
  // within buf.
  if (n < 0 || n >= 5120) return {};
  std::string s(buf, static_cast<size_t>(n));
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // Negative zero, and negative values that round to zero at 17 places, are left as "-0" by the
  // trimming.
  if (s == "-0") s = "0";
  return s;
}

std::string IntToByteArr(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string EscapeCharacterRepr(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  // Unsigned, so bytes from 128 up compare above 126 and print as two hex digits instead of a
  // sign-extended value.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c < 32 || c > 126) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

define::LOG_LEVEL StringToLogLevel(std::string_view s) {
  std::string l;
  for (char c : s) l += LowerByte(c);
  if (l == "debug") return define::LEVEL_DEBUG;
  if (l == "info") return define::LEVEL_INFO;
  if (l == "warn") return define::LEVEL_WARN;
  if (l == "error") return define::LEVEL_ERROR;
  if (l == "fatal") return define::LEVEL_FATAL;
  return define::LEVEL_INFO;
}

std::string LogLevelToString(define::LOG_LEVEL l) {
  switch (l) {
    case define::LEVEL_DEBUG: return "debug";
    case define::LEVEL_INFO: return "info";
    case define::LEVEL_WARN: return "warn";
    case define::LEVEL_ERROR: return "error";
    case define::LEVEL_FATAL: return "fatal";
    default: return "";
  }
}

namespace {

size_t decimalDigits(size_t n) {
  size_t d = 1;
  for (; n >= 10; n /= 10) d++;
  return d;
}

// Bytes of a length line: prefix, digits, CRLF.
size_t lenLineSize(size_t n) { return n < 10 ? 4 : n < 100 ? 5 : decimalDigits(n) + 3; }

// Writes the length line of n at p; the byte after it. Lengths below 100,
// nearly all of them, take no division.
char* putLenLine(char* p, char prefix, size_t n) {
  *p++ = prefix;
  char* end;
  if (n < 10) {
    *p = char('0' + n);
    end = p + 1;
  } else if (n < 100) {
    std::memcpy(p, &kDigitPairs[2 * n], 2);
    end = p + 2;
  } else {
    end = p + decimalDigits(n);
    // Digits come out lowest first, so they are filled in backwards from the end.
    for (char* q = end; q != p; n /= 10) *--q = char('0' + n % 10);
  }
  end[0] = '\r';
  end[1] = '\n';
  return end + 2;
}

// Copies n bytes; short ones, most arguments, without a call.
inline void copyBytes(char* p, const char* s, size_t n) {
  if (n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    // Two fixed-size copies that may overlap cover the range: 20 bytes are written as 0 to 15 and
    // then 4 to 19. The branches for 8 and 4 work the same way.
    std::memcpy(p, s, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(p, s, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(p, s, 4);
    std::memcpy(p + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(p, s, 2);
    p[n - 1] = s[n - 1];
  } else if (n == 1) {
    p[0] = s[0];
  }
}

}  // namespace

// No view in argv may point into out, since the resize can move its storage. For the arguments GET
// and k the size is 4 + 9 + 7 = 20 bytes, and the writes below end exactly there.
void AppendCommandText(std::string& out, std::span<const std::string_view> argv) {
  size_t total = lenLineSize(argv.size());
  for (std::string_view a : argv) total += lenLineSize(a.size()) + a.size() + 2;
  size_t at = out.size();
  out.resize(at + total);
  char* p = putLenLine(out.data() + at, '*', argv.size());
  for (std::string_view a : argv) {
    p = putLenLine(p, '$', a.size());
    copyBytes(p, a.data(), a.size());
    p += a.size();
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
  }
}

void NameThread(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace velk::util
