// The struct library: binary records laid out by a format string.
#include <algorithm>
#include <cstring>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

// Largest width that 'i' and 'I' accept. putInteger and getInteger size their stack buffers with
// it, so optsize has to reject bigger numbers before either one runs.
constexpr int kMaxIntSize = 32;
// Alignment used for '!' without a number. It is a default and not a ceiling: '!16' is accepted as
// well.
constexpr size_t kMaxAlign = 8;

enum Endian { BIG = 0, LITTLE = 1 };

struct Header {
  Endian endian = LITTLE;  // the platform's order
  // With 1, gettoalign yields no padding, so fields are packed tightly until '!' raises it.
  size_t align = 1;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at fmt[*i], or df when there is none.
size_t getnum(LState* L, std::string_view fmt, size_t* i, size_t df) {
  if (*i >= fmt.size() || !isDigit(fmt[*i])) return df;
  uint64_t a = 0;
  while (*i < fmt.size() && isDigit(fmt[*i])) {
    a = a * 10 + static_cast<uint64_t>(fmt[(*i)++] - '0');
    // Checking after each digit keeps the accumulator below 2^32 before the next multiplication,
    // so the 64-bit product cannot wrap however many digits follow.
    if (a > 4294967295ULL) L->raiseError(1, "integral size overflow");
  }
  return static_cast<size_t>(a);
}

[[noreturn]] void badOption(LState* L, char c) {
  L->raiseError(1, std::string("invalid format option '") + c + "'");
}

// Size of option c (reading its number); `sizing` is true for size().
size_t optsize(LState* L, char c, std::string_view fmt, size_t* i, bool sizing) {
  switch (c) {
    case 'B': case 'b': return 1;
    case 'H': case 'h': return 2;
    case 'L': case 'l': case 'T': return 8;
    case 'f': return 4;
    case 'd': return 8;
    case 'x': return 1;
    case 'c': return getnum(L, fmt, i, 1);
    case 'i': case 'I': {
      size_t sz = getnum(L, fmt, i, 8);
      if (sz > kMaxIntSize)
        L->raiseError(1, "integral size " + std::to_string(sz) + " is larger than limit of " +
                             std::to_string(kMaxIntSize));
      return sz;
    }
    case 's': case ' ': case '<': case '>': case '!': return 0;
    default:
      // When sizing, unknown letters and digits count as zero bytes; pack and unpack raise for the
      // same characters.
      if (sizing && (isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
      badOption(L, c);
  }
}

// Padding needed before an option when len bytes precede it. The boundary is the smaller of the
// option's size and h.align: with align 4, a size-8 field at len 5 gets (4 - 1) & 3 = 3 bytes, and
// at len 8 the final mask turns 4 into 0.
size_t gettoalign(size_t len, const Header& h, char opt, size_t size) {
  if (size == 0 || opt == 'c') return 0;
  size_t a = std::min(size, h.align);
  return (a - (len & (a - 1))) & (a - 1);
}

// Applies an option that changes the layout instead of producing a field. The change stays in h
// and affects later options only; i moves past the number after '!'.
void controloptions(LState* L, char opt, std::string_view fmt, size_t* i, Header& h) {
  switch (opt) {
    case '<': h.endian = LITTLE; return;
    case '>': h.endian = BIG; return;
    case '!': {
      size_t a = getnum(L, fmt, i, kMaxAlign);
      if (a == 0 || (a & (a - 1)) != 0)
        L->raiseError(1, "alignment " + std::to_string(a) + " is not a power of 2");
      h.align = a;
      return;
    }
    default: return;
  }
}

void putInteger(std::string& out, double d, const Header& h, size_t size) {
  // Values from 2^63 up do not fit a signed 64-bit integer, so they convert straight to unsigned.
  // Others go through the signed type, which gives negative numbers in two's complement: -2 with
  // size 2 is stored as FE FF in little-endian order.
  uint64_t u = d >= 9223372036854775808.0 ? static_cast<uint64_t>(d) : static_cast<uint64_t>(TruncateInt64(d));
  char buf[kMaxIntSize] = {};
  for (size_t k = 0; k < size && k < 8; k++) buf[k] = static_cast<char>((u >> (8 * k)) & 0xff);
  // buf is filled least significant byte first, and the reversal covers size bytes. For 258 with
  // size 2 it turns 02 01 into 01 02; with size above 8 the zero bytes end up in front.
  if (h.endian == BIG) std::reverse(buf, buf + size);
  out.append(buf, size);
}

// size must be 4 or 8, as optsize returns for 'f' and 'd'. The bytes are copied in host order,
// which Header takes to be little-endian, so only BIG needs a reversal.
void putFloat(std::string& out, double d, const Header& h, size_t size) {
  char buf[8];
  if (size == 4) {
    float f = static_cast<float>(d);
    std::memcpy(buf, &f, 4);
  } else {
    std::memcpy(buf, &d, 8);
  }
  if (h.endian == BIG) std::reverse(buf, buf + size);
  out.append(buf, size);
}

int stPack(LState* L) {
  std::string_view fmt = CheckString(L, 1);
  Header h;
  int arg = 2;
  ScratchCharge sc(L);
  std::string out;
  for (size_t i = 0; i < fmt.size();) {
    libStep(L);
    char opt = fmt[i++];
    size_t size = optsize(L, opt, fmt, &i, false);
    sc.Grow(out, 16);
    // Padding depends on the length of out so far, so it goes in before the option writes its own
    // bytes.
    out.append(gettoalign(out.size(), h, opt, size), '\0');
    switch (opt) {
      case 'b': case 'B': case 'h': case 'H': case 'l': case 'L': case 'T': case 'i': case 'I':
        putInteger(out, CheckNumber(L, arg++), h, size);
        break;
      case 'x': out.push_back('\0'); break;
      case 'f': case 'd': putFloat(out, CheckNumber(L, arg++), h, size); break;
      case 'c': case 's': {
        std::string_view s = CheckString(L, arg++);
        sc.Grow(out, s.size() + 1);
        if (opt == 's') {
          out.append(s);
          out.push_back('\0');
        } else if (size == 0) {
          // 'c0' writes the whole string with neither length nor terminator; unpack takes the
          // length from the value before it.
          out.append(s);
        } else {
          if (s.size() < size) L->raiseError(1, "string too short");
          out.append(s.substr(0, size));
        }
        break;
      }
      default: controloptions(L, opt, fmt, &i, h);
    }
    CheckStringSize(L, out.size());
  }
  pushBuilt(L, out);
  return 1;
}

// Expects size bytes to be present at pos, which stUnpack checks through need. Only the low eight
// bytes contribute to the result, and a double holds results beyond 2^53 only approximately.
double getInteger(std::string_view data, size_t pos, const Header& h, bool issigned, size_t size) {
  unsigned char b[kMaxIntSize];
  std::memcpy(b, data.data() + pos, size);
  if (h.endian == BIG) std::reverse(b, b + size);  // now least significant first
  size_t n = std::min<size_t>(size, 8);
  uint64_t u = 0;
  for (size_t k = n; k-- > 0;) u = (u << 8) | b[k];
  if (!issigned) return static_cast<double>(u);
  // Sign extension for fields under 8 bytes: for the single byte FF, u is 255 with bit 7 set, and
  // filling the bits from 8 up gives -1. With n equal to 8 the shift would be by 64, which is
  // undefined.
  if (n < 8 && n > 0 && (u >> (8 * n - 1)) & 1) u |= ~uint64_t{0} << (8 * n);
  return static_cast<double>(static_cast<int64_t>(u));
}

double getFloat(std::string_view data, size_t pos, const Header& h, size_t size) {
  char b[8];
  std::memcpy(b, data.data() + pos, size);
  if (h.endian == BIG) std::reverse(b, b + size);
  if (size == 4) {
    float f;
    std::memcpy(&f, b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, b, 8);
  return d;
}

int stUnpack(LState* L) {
  std::string_view fmt = CheckString(L, 1);
  std::string_view data = CheckString(L, 2);
  double init = OptNumber(L, 3, 1);
  // The negated form also rejects NaN, for which the comparison is false.
  if (!(init >= 1)) L->raiseError(1, "offset must be 1 or greater");
  // Offsets past 2^53 are all past any data (and past what a cast keeps).
  size_t pos = static_cast<size_t>(std::min(init, 9007199254740992.0)) - 1;
  size_t ld = data.size();
  Header h;
  int base = L->GetTop();
  auto need = [&](size_t size) {
    // pos is compared first, because ld - pos would wrap around if pos lay past the end.
    if (pos > ld || size > ld - pos) L->raiseError(1, "data string too short");
  };
  for (size_t i = 0; i < fmt.size();) {
    libStep(L);
    char opt = fmt[i++];
    size_t size = optsize(L, opt, fmt, &i, false);
    pos += gettoalign(pos, h, opt, size);
    need(size);
    switch (opt) {
      case 'b': case 'B': case 'h': case 'H': case 'l': case 'L': case 'T': case 'i': case 'I': {
        bool issigned = opt >= 'a' && opt <= 'z';
        L->Push(LNumber(getInteger(data, pos, h, issigned, size)));
        break;
      }
      case 'x': break;
      case 'f': case 'd': L->Push(LNumber(getFloat(data, pos, h, size))); break;
      case 'c': {
        if (size == 0) {
          // The count must be a result of this call; at base the top of the stack is still an
          // argument.
          if (L->GetTop() == base) L->raiseError(1, "format 'c0' needs a previous size");
          double prev = CheckNumber(L, L->GetTop());
          if (prev <= 0 || !(prev < 4294967296.0)) L->raiseError(1, "format 'c0' needs a previous size");
          size = static_cast<size_t>(prev);
          // The count is consumed, so the string takes its place among the results. The earlier
          // need ran with size 0 and has to be repeated with the real length.
          L->Pop(1);
          need(size);
        }
        L->PushString(data.substr(pos, size));
        break;
      }
      case 's': {
        if (pos >= ld) break;
        const void* e = std::memchr(data.data() + pos, '\0', ld - pos);
        if (!e) L->raiseError(1, "unfinished string in data");
        size = static_cast<size_t>(static_cast<const char*>(e) - (data.data() + pos));
        L->PushString(data.substr(pos, size));
        // Steps over the terminator, which is not part of the pushed string.
        size++;
        break;
      }
      default: controloptions(L, opt, fmt, &i, h);
    }
    pos += size;
  }
  // The last result is the 1-based offset just after the data read, ready to be passed back as the
  // third argument.
  L->Push(LNumber(static_cast<double>(pos + 1)));
  return L->GetTop() - base;
}

// Adds up padding and sizes without any data. For "!4bi4" the 'b' ends at 1, 'i4' gets 3 bytes of
// padding, and the result is 8. A non-string argument gives 0.
int stSize(LState* L) {
  LValue f = L->Get(1);
  if (!f.IsString()) {
    L->Push(LNumber(0));
    return 1;
  }
  std::string_view fmt = f.StrView();
  Header h;
  size_t pos = 0;
  for (size_t i = 0; i < fmt.size();) {
    libStep(L);
    char opt = fmt[i++];
    size_t size = optsize(L, opt, fmt, &i, true);
    if (opt == 's') L->raiseError(1, "option 's' has no fixed size");
    if (opt == 'c' && size == 0) L->raiseError(1, "option 'c0' has no fixed size");
    if (opt == '<' || opt == '>' || opt == '!') controloptions(L, opt, fmt, &i, h);
    pos += gettoalign(pos, h, opt, size) + size;
  }
  L->Push(LNumber(static_cast<double>(pos)));
  return 1;
}

}  // namespace

int OpenStruct(LState* L) {
  static const LuaReg kFuncs[] = {{"pack", stPack}, {"unpack", stUnpack}, {"size", stSize}};
  LTable* t = RegisterModule(L, "struct", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
