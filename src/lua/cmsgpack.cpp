// MessagePack codec and the cmsgpack module.
#include "lua/cmsgpack.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

// Converts Lua values to MessagePack bytes and back, and offers both to scripts as the cmsgpack
// module. Encoding recurses over tables and picks the shortest integer, string or container header
// that fits, with multi-byte fields in big-endian order. Decoding keeps open containers on a heap
// stack: one function reads a single header or scalar, and the main loop stores finished values in
// their parents. Script calls charge their work and memory to the run's budget, while the exported
// encoder runs without that check.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Picks the smallest form that holds n: 100 is the single byte 64, 200 is CC C8, 300 is CD 01 2C.
// Negative values keep their low bytes in two's complement, so -100 is D0 9C and -200 is D1 FF 38.
void encodeInt(std::string& out, int64_t n) {
  if (n >= 0) {
    uint64_t u = static_cast<uint64_t>(n);
    if (u <= 127) {
      out.push_back(static_cast<char>(u));
    } else if (u <= 0xff) {
      out.push_back(static_cast<char>(0xcc));
      putBE(out, u, 1);
    } else if (u <= 0xffff) {
      out.push_back(static_cast<char>(0xcd));
      putBE(out, u, 2);
    } else if (u <= 0xffffffffULL) {
      out.push_back(static_cast<char>(0xce));
      putBE(out, u, 4);
    } else {
      out.push_back(static_cast<char>(0xcf));
      putBE(out, u, 8);
    }
    return;
  }
  uint64_t u = static_cast<uint64_t>(n);
  if (n >= -32) {
    out.push_back(static_cast<char>(n));
  } else if (n >= -128) {
    out.push_back(static_cast<char>(0xd0));
    putBE(out, u, 1);
  } else if (n >= -32768) {
    out.push_back(static_cast<char>(0xd1));
    putBE(out, u, 2);
  } else if (n >= -2147483648LL) {
    out.push_back(static_cast<char>(0xd2));
    putBE(out, u, 4);
  } else {
    out.push_back(static_cast<char>(0xd3));
    putBE(out, u, 8);
  }
}

void encodeNumber(std::string& out, double d) {
  // The upper bound is exclusive because 2^63 does not fit int64_t and the cast would be
  // undefined. NaN fails both comparisons and goes on to the float form.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    int64_t n = static_cast<int64_t>(d);
    // Whole numbers travel as integers, so 3.0 is the byte 03, and -0.0 compares equal to 0 and is
    // written as 0. A fraction such as 1.5 takes tag CB and its eight bytes.
    if (static_cast<double>(n) == d) {
      encodeInt(out, n);
      return;
    }
  }
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  out.push_back(static_cast<char>(0xcb));
  putBE(out, bits, 8);
}

// Lengths below 32 sit inside the tag itself: a three-byte string starts with A3. Longer ones get
// a tag and a length of 1, 2 or 4 bytes.
void encodeString(std::string& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(static_cast<char>(0xd9));
    putBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    putBE(out, n, 4);
  }
  out.append(s);
}

// Up to 15 entries the count is part of the tag, so two pairs give 82 and two elements give 92.
// For a map n counts pairs, not single items.
void header(std::string& out, uint64_t n, bool map) {
  if (n <= 15) {
    out.push_back(static_cast<char>((map ? 0x80 : 0x90) | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(map ? 0xde : 0xdc));
    putBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(map ? 0xdf : 0xdd));
    putBE(out, n, 4);
  }
}

// A script's pack: each value is library work, and the text grows within
// the run's budget. Null for an unchecked encoding.
struct PackCheck {
  LState* L;
  ScratchCharge& sc;
};

void encodeValue(const LValue& v, std::string& out, int level, PackCheck* pc);

// The count stands ahead of the contents, so a first pass over the table decides the form and
// counts the pairs. A single non-numeric key makes it a map; an empty table has none and becomes
// an empty array, the byte 90.
void encodeTable(const LTable* t, std::string& out, int level, PackCheck* pc) {
  bool array = true;
  uint64_t pairs = 0;
  t->ForEach([&](const LValue& k, const LValue&) {
    if (!k.IsNumber()) array = false;
    pairs++;
  });
  if (array) {
    // Holes before the last value are written as nil so the count holds.
    int64_t n = t->Len();
    header(out, static_cast<uint64_t>(n), false);
    for (int64_t i = 0; i < n; i++) encodeValue(t->array[static_cast<size_t>(i)], out, level + 1, pc);
    return;
  }
  header(out, pairs, true);
  t->ForEach([&](const LValue& k, const LValue& v) {
    encodeValue(k, out, level + 1, pc);
    encodeValue(v, out, level + 1, pc);
  });
}

void encodeValue(const LValue& v, std::string& out, int level, PackCheck* pc) {
  // Without a PackCheck nothing is charged. The 16 bytes cover the largest fixed part, which is
  // nine bytes for a tagged 64-bit number.
  if (pc) {
    libStep(pc->L);
    pc->sc.Grow(out, 16 + (v.IsString() ? v.StrView().size() : 0));
  }
  switch (v.type) {
    case LTBool: out.push_back(static_cast<char>(v.Bool() ? 0xc3 : 0xc2)); return;
    case LTNumber: encodeNumber(out, v.Num()); return;
    case LTString: encodeString(out, v.StrView()); return;
    case LTTable:
      // Bounds the recursion: a table at the limit is written as nil, which also ends a table that
      // contains itself.
      if (level < kMsgPackMaxNesting) {
        encodeTable(v.Table(), out, level, pc);
        return;
      }
      break;
    default: break;
  }
  // Types without a case of their own, such as functions, end up as nil here along with nil
  // itself.
  out.push_back(static_cast<char>(0xc0));
}

// ---- decoding ----

struct Cursor {
  std::string_view s;
  size_t p;
  // Subtracts instead of adding n to p, so a huge length read from the input cannot overflow. This
  // relies on p never passing the end.
  bool need(size_t n) const { return s.size() - p >= n; }
  // Does no bounds check of its own; callers must have called need for these bytes.
  uint64_t be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(s[p++]);
    return v;
  }
};

struct DecFrame {
  LTable* t;
  uint64_t left;  // values still to read (a map counts keys and values)
  bool map;
  int64_t index = 0;
  LValue key;
};

// Reads one item's header. A scalar sets *v; a container sets *open and *count.
MsgPackError readItem(LState* L, Cursor& c, LValue* v, bool* open, bool* map, uint64_t* count) {
  *open = false;
  if (!c.need(1)) return MsgPackError::Eof;
  unsigned char b = static_cast<unsigned char>(c.s[c.p]);
  // Counts the tag byte as well, since p still points at it.
  auto bytes = [&](size_t n) { return c.need(1 + n); };
  auto str = [&](size_t lenBytes) -> MsgPackError {
    if (!bytes(lenBytes)) return MsgPackError::Eof;
    c.p++;
    uint64_t n = c.be(static_cast<int>(lenBytes));
    // The length came from the input, so it is checked against what remains before the substring
    // is taken.
    if (!c.need(n)) return MsgPackError::Eof;
    *v = L->NewString(c.s.substr(c.p, n));
    c.p += n;
    return MsgPackError::None;
  };
  auto container = [&](size_t lenBytes, bool isMap) -> MsgPackError {
    if (!bytes(lenBytes)) return MsgPackError::Eof;
    c.p++;
    *count = c.be(static_cast<int>(lenBytes));
    *open = true;
    *map = isMap;
    return MsgPackError::None;
  };
  if (b <= 0x7f) {
    c.p++;
    *v = LNumber(b);
    return MsgPackError::None;
  }
  if (b >= 0xe0) {
    // The byte is its own value in two's complement: FF is -1 and E0 is -32.
    c.p++;
    *v = LNumber(static_cast<int8_t>(b));
    return MsgPackError::None;
  }
  if (b >= 0xa0 && b <= 0xbf) {
    size_t n = b & 0x1f;
    if (!bytes(n)) return MsgPackError::Eof;
    *v = L->NewString(c.s.substr(c.p + 1, n));
    c.p += 1 + n;
    return MsgPackError::None;
  }
  if (b >= 0x90 && b <= 0x9f) {
    c.p++;
    *count = b & 0x0f;
    *open = true;
    *map = false;
    return MsgPackError::None;
  }
  if (b >= 0x80 && b <= 0x8f) {
    c.p++;
    *count = b & 0x0f;
    *open = true;
    *map = true;
    return MsgPackError::None;
  }
  auto scalar = [&](size_t n) -> bool {
    if (!bytes(n)) return false;
    c.p++;
    return true;
  };
  switch (b) {
    case 0xc0: c.p++; *v = LNil; return MsgPackError::None;
    case 0xc2: c.p++; *v = LFalse; return MsgPackError::None;
    case 0xc3: c.p++; *v = LTrue; return MsgPackError::None;
    case 0xca: {
      if (!scalar(4)) return MsgPackError::Eof;
      uint32_t bits = static_cast<uint32_t>(c.be(4));
      float f;
      std::memcpy(&f, &bits, 4);
      *v = LNumber(f);
      return MsgPackError::None;
    }
    case 0xcb: {
      if (!scalar(8)) return MsgPackError::Eof;
      uint64_t bits = c.be(8);
      double d;
      std::memcpy(&d, &bits, 8);
      *v = LNumber(d);
      return MsgPackError::None;
    }
    case 0xcc: case 0xcd: case 0xce: case 0xcf: {
      // The four tags are consecutive, so the offset gives the width: CC, CD, CE and CF read 1, 2,
      // 4 and 8 bytes.
      int n = 1 << (b - 0xcc);
      if (!scalar(static_cast<size_t>(n))) return MsgPackError::Eof;
      *v = LNumber(static_cast<double>(c.be(n)));
      return MsgPackError::None;
    }
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      int n = 1 << (b - 0xd0);
      if (!scalar(static_cast<size_t>(n))) return MsgPackError::Eof;
      uint64_t u = c.be(n);
      int shift = 64 - 8 * n;
      // Moves the sign bit to the top and shifts back to extend it: FF38 read from two bytes uses
      // a shift of 48 and gives -200.
      int64_t s = shift ? static_cast<int64_t>(u << shift) >> shift : static_cast<int64_t>(u);
      *v = LNumber(static_cast<double>(s));
      return MsgPackError::None;
    }
    case 0xd9: return str(1);
    case 0xda: return str(2);
    case 0xdb: return str(4);
    case 0xdc: return container(2, false);
    case 0xdd: return container(4, false);
    case 0xde: return container(2, true);
    case 0xdf: return container(4, true);
    // Tags without a case land here, among them the standard's binary and extension types.
    default: return MsgPackError::BadFormat;
  }
}

}  // namespace

void MsgPackEncode(const LValue& v, std::string& out, int level) { encodeValue(v, out, level, nullptr); }

// A negative limit means no limit; otherwise it counts top-level values, not nested ones. On an
// error *pos stays just after the last complete top-level value, and out keeps the values read
// before it.
MsgPackError MsgPackDecode(LState* L, std::string_view s, size_t* pos, int64_t limit,
                           std::vector<LValue>& out) {
  Cursor c{s, *pos};
  std::vector<DecFrame> st;
  while (c.p < s.size() && (limit < 0 || static_cast<int64_t>(out.size()) < limit)) {
    do {
      // The values made so far are off the stack: the budget is checked
      // without collecting.
      libStep(L);
      LValue v;
      bool open = false, map = false;
      uint64_t count = 0;
      MsgPackError e = readItem(L, c, &v, &open, &map, &count);
      if (e != MsgPackError::None) return e;
      if (open) {
        // Keys and values are counted apart. A count comes from at most four bytes, so doubling it
        // cannot overflow 64 bits.
        uint64_t items = map ? count * 2 : count;
        // Each element takes at least one byte: never reserve beyond that.
        size_t room = std::min<uint64_t>(count, s.size() - c.p);
        LTable* t = L->CreateTable(map ? 0 : static_cast<int>(std::min<size_t>(room, 1 << 20)),
                                   map ? static_cast<int>(std::min<size_t>(room, 1 << 20)) : 0);
        if (items > 0) {
          st.push_back(DecFrame{t, items, map, 0, LNil});
          // In a do-while this jumps to the condition, which holds because a frame was just
          // pushed, so the first item inside is read next.
          continue;
        }
        v = LObject(LTTable, t);
      }
      // Store v into the enclosing containers, closing those that are full.
      for (;;) {
        if (st.empty()) {
          out.push_back(v);
          break;
        }
        DecFrame& f = st.back();
        if (f.map) {
          // A map starts with an even count, so even means a key comes next and odd its value. One
          // pair runs 2 for the key, 1 for the value, then 0 and the map closes.
          if ((f.left & 1) == 0) {
            f.key = v;
          } else if (!f.key.IsNil() && !(f.key.IsNumber() && std::isnan(f.key.Num()))) {
            f.t->RawSet(f.key, v);
          }
        } else {
          f.t->RawSetInt(++f.index, v);
        }
        if (--f.left > 0) break;
        // The full container becomes the value for its parent; f must be read before the pop
        // removes it.
        v = LObject(LTTable, f.t);
        st.pop_back();
      }
    } while (!st.empty());
    *pos = c.p;
  }
  return MsgPackError::None;
}

namespace {

int mpPack(LState* L) {
  int n = L->GetTop();
  if (n == 0) L->raiseError(1, "MessagePack pack needs input.");
  ScratchCharge sc(L);
  PackCheck pc{L, sc};
  std::string out;
  // Works from the last argument to the first, so pack(1, 2) writes 02 01. unpackFull reverses the
  // order again, so the two loops must change together.
  for (int i = n; i >= 1; i--) encodeValue(L->Get(i), out, 0, &pc);
  pushBuilt(L, out);
  return 1;
}

int unpackFull(LState* L, int64_t limit, int64_t offset) {
  std::string_view s = CheckString(L, 1);
  // Zero for both means decode everything, which is passed on as a limit of -1. A limit of 0 with
  // another offset reads nothing.
  bool all = limit == 0 && offset == 0;
  if (offset < 0 || limit < 0)
    L->raiseError(1, "Invalid request to unpack with offset of " + std::to_string(offset) + " and limit of " +
                         std::to_string(limit) + ".");
  // Negative offsets were refused above, so the cast keeps the value. An offset equal to the
  // length is allowed.
  if (static_cast<uint64_t>(offset) > s.size())
    L->raiseError(1, "Start offset " + std::to_string(offset) + " greater than input length " +
                         std::to_string(s.size()) + ".");
  if (all && s.empty()) {
    L->Push(L->Get(1));
    return 1;
  }
  size_t pos = static_cast<size_t>(offset);
  std::vector<LValue> vals;
  MsgPackError e = MsgPackDecode(L, s, &pos, all ? -1 : limit, vals);
  if (e == MsgPackError::Eof) L->raiseError(1, "Missing bytes in input.");
  if (e == MsgPackError::BadFormat) L->raiseError(1, "Bad data format in input.");
  if (vals.empty()) {
    L->Push(LNumber(pos >= s.size() ? -1.0 : static_cast<double>(pos)));
    return 1;
  }
  if (vals.size() == 1) {
    L->Push(vals[0]);
    return 1;
  }
  LTable* t = L->CreateTable(static_cast<int>(std::min<size_t>(vals.size(), 1 << 20)), 0);
  int64_t k = 1;
  // Stores the last value read at index 1: the bytes 02 01 become the table {1, 2}.
  for (size_t i = vals.size(); i-- > 0;) t->RawSetInt(k++, vals[i]);
  L->Push(LObject(LTTable, t));
  return 1;
}

int mpUnpack(LState* L) { return unpackFull(L, 0, 0); }

int mpUnpackOne(LState* L) {
  std::string_view s = CheckString(L, 1);
  if (s.empty()) {
    L->Push(LNumber(-1));
    return 1;
  }
  // A limit of 1 stops after the first value and leaves the bytes behind it unread.
  return unpackFull(L, 1, 0);
}

// With both options left out this is the same as unpack.
int mpUnpackLimit(LState* L) {
  int64_t limit = OptInt(L, 2, 0);
  int64_t offset = OptInt(L, 3, 0);
  return unpackFull(L, limit, offset);
}

}  // namespace

int OpenCMsgPack(LState* L) {
  static const LuaReg kFuncs[] = {{"pack", mpPack}, {"unpack", mpUnpack}, {"unpack_one", mpUnpackOne}, {"unpack_limit", mpUnpackLimit}};
  LTable* t = RegisterModule(L, "cmsgpack", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
