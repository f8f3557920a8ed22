// Reply conversion: the RESP text a command wrote for the scripting client
// to a Lua value, and the value a script returns to the caller's reply.
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/script/script.h"
#include "lua/state.h"
#include "util/shared.h"
#include "util/strconv.h"

namespace velk::engine {

using util::Shared;

namespace {

// Bounds the recursion of writeValue, which has no limit of its own: DepthCheck applies it before
// anything is written.
constexpr int kMaxReplyDepth = 1000;
constexpr size_t kMaxDoubleText = 5120;

// Throws, so callers use it as a guard and run on only with input that passed.
[[noreturn]] void cutReply() { throw ScriptFault{"the command's reply is cut short"}; }

// The header line after the type byte; `rest` moves past its line end.
std::string_view headerLine(std::string_view& rest) {
  // `rest` still starts at the type byte here. For ":12\r\n" the '\r' is at 3, the line is the 2
  // characters "12", and 5 bytes are dropped. The returned view points into the caller's buffer,
  // not into a copy.
  size_t cr = rest.find('\r');
  if (cr == std::string_view::npos || cr + 1 >= rest.size() || rest[cr + 1] != '\n') cutReply();
  std::string_view line = rest.substr(1, cr - 1);
  rest.remove_prefix(cr + 2);
  return line;
}

// Malformed text reads as 0 instead of failing, unlike parseCount.
int64_t parseInt64(std::string_view s) {
  int64_t v = 0;
  return util::ParseNumber(s, &v) ? v : 0;
}

// A bad element count has to throw: with a guessed one, the elements that follow would be read as
// something else.
int32_t parseCount(std::string_view s) {
  int32_t v = 0;
  if (!util::ParseNumber(s, &v)) cutReply();
  return v;
}

double parseDouble(std::string_view s) {
  if (s.size() > kMaxDoubleText) return 0;
  // from_chars takes no leading '+', so "+inf" needs its own test. The number must fill the whole
  // text: "1.5x" gives 0, and so does an out-of-range "1e999".
  std::string text(s);
  if (text == "inf" || text == "+inf") return HUGE_VAL;
  if (text == "-inf") return -HUGE_VAL;
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() ? d : 0;
}

lua::LValue tableWith(lua::LState* L, std::string_view field, lua::LValue v) {
  lua::LTable* t = L->NewTable();
  t->RawSetString(field, v);
  return lua::LObject(lua::LTTable, t);
}

lua::LValue readValue(lua::LState* L, std::string_view& rest);

// A negative length is the null bulk and becomes false, which, unlike nil, can hold its place in a
// Lua array.
lua::LValue readBulk(lua::LState* L, std::string_view& rest) {
  int64_t len = parseInt64(headerLine(rest));
  if (len < 0) return lua::LFalse;
  // The 2 is the line end after the payload: "$3\r\nfoo\r\n" has 5 bytes left here, just enough.
  // Adding in unsigned keeps the largest int64 length from overflowing.
  if (static_cast<uint64_t>(len) + 2 > rest.size()) cutReply();
  lua::libBytes(L, static_cast<size_t>(len));
  lua::LValue s = L->NewString(rest.substr(0, static_cast<size_t>(len)));
  rest.remove_prefix(static_cast<size_t>(len) + 2);
  return s;
}

// A verbatim string: its text without the three-letter format and colon.
lua::LValue readVerbatim(lua::LState* L, std::string_view& rest) {
  // "=7\r\ntxt:abc\r\n" has length 7: 4 bytes are skipped and "abc" is kept. A length under 4 has
  // no room for the prefix, and an unreadable one, parsed as 0, is refused with it.
  int64_t len = parseInt64(headerLine(rest));
  if (len < 4 || static_cast<uint64_t>(len) + 2 > rest.size()) cutReply();
  lua::LValue s = L->NewString(rest.substr(4, static_cast<size_t>(len) - 4));
  rest.remove_prefix(static_cast<size_t>(len) + 2);
  return s;
}

// For '%' the count is of pairs, so two values are read per turn. Only '*' has a null form; a
// negative count on the others gives an empty table.
lua::LValue readAggregate(lua::LState* L, std::string_view& rest) {
  char kind = rest[0];
  int32_t n = parseCount(headerLine(rest));
  if (kind == '*' && n < 0) return lua::LFalse;
  lua::LTable* t = L->NewTable();
  for (int32_t i = 0; i < n; i++) {
    // The values made so far count against the run's memory budget.
    lua::libStep(L);
    lua::LValue k = readValue(L, rest);
    if (kind == '*') {
      t->RawSetInt(i + 1, k);
      continue;
    }
    lua::LValue v = kind == '%' ? readValue(L, rest) : lua::LTrue;
    // Lua allows neither nil nor NaN as a key, so such an entry is dropped. Its value has been
    // read by then, which keeps `rest` at the start of the next entry.
    if (!k.IsNil() && !(k.IsNumber() && std::isnan(k.Num()))) t->RawSet(k, v);
  }
  lua::LValue tv = lua::LObject(lua::LTTable, t);
  if (kind == '*') return tv;
  // The wrapping field is what shapeOf looks for, so a map or set that a script returns unchanged
  // is written as one again.
  return tableWith(L, kind == '%' ? "map" : "set", tv);
}

// Takes exactly one value off the front of `rest`, nested ones included.
lua::LValue readValue(lua::LState* L, std::string_view& rest) {
  if (rest.empty()) cutReply();
  switch (rest[0]) {
    // A Lua number is a double, so integers beyond 2^53 may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    case ':': return lua::LNumber(static_cast<double>(parseInt64(headerLine(rest))));
    case '$': return readBulk(L, rest);
    case '+': return tableWith(L, "ok", L->NewString(headerLine(rest)));
    case '-': return tableWith(L, "err", L->NewString(headerLine(rest)));
    case ',': return tableWith(L, "double", lua::LNumber(parseDouble(headerLine(rest))));
    case '#': return lua::LBool(headerLine(rest) == "t");
    case '_': headerLine(rest); return lua::LNil;
    // A big number stays text, since a double would lose digits.
    case '(': return L->NewString(headerLine(rest));
    case '=': return readVerbatim(L, rest);
    case '*':
    case '%':
    case '~': return readAggregate(L, rest);
    default: throw ScriptFault{"the command's reply has an unknown type"};
  }
}

// ---- Lua to reply ----

enum class Shape { Leaf, Array, Map, Set };

// What a table becomes, and for arrays how many elements.
Shape shapeOf(lua::LTable* t, size_t* n, lua::LTable** inner) {
  // These fields win over any other content, in the order writeTable tests them. The two must
  // agree, or DepthCheck would walk something other than what is written.
  lua::LValue s;
  if ((s = t->RawGetString("err")).IsString() || (s = t->RawGetString("error_reply")).IsString() ||
      (s = t->RawGetString("ok")).IsString() || t->RawGetString("double").IsNumber())
    return Shape::Leaf;
  // Elements end at the first nil: {1, nil, 3} is an array of one.
  size_t count = 0;
  while (count < t->array.size() && !t->array[count].IsNil()) count++;
  if (count > 0) {
    *n = count;
    return Shape::Array;
  }
  lua::LValue m = t->RawGetString("map");
  if (m.IsTable()) {
    *inner = m.Table();
    return Shape::Map;
  }
  m = t->RawGetString("set");
  if (m.IsTable()) {
    *inner = m.Table();
    return Shape::Set;
  }
  // Also the answer for an empty table and for one with only unrecognised keys; `n` and `inner`
  // are then left alone.
  return Shape::Leaf;
}

// Checks the nesting of what will be written: at most kMaxReplyDepth
// levels, and no table that holds itself. Each table is walked once.
struct DepthCheck {
  std::unordered_map<lua::LTable*, int> depth;  // -1 while being walked

  bool ok(const lua::LValue& v, int level) {
    if (!v.IsTable()) return true;
    if (level > kMaxReplyDepth) return false;
    lua::LTable* t = v.Table();
    auto it = depth.find(t);
    // A table still being walked holds itself and is refused. A finished one is judged by its
    // stored depth: with 2 levels below it, it fits at level 998 but not at 999.
    if (it != depth.end()) return it->second >= 0 && level + it->second <= kMaxReplyDepth;
    depth[t] = -1;
    int below = 0;
    if (!children(t, level, &below)) return false;
    // A failed walk leaves the -1 behind, which does no harm because the failure ends the whole
    // check.
    depth[t] = below;
    return true;
  }

  bool child(const lua::LValue& v, int level, int* below) {
    if (!ok(v, level + 1)) return false;
    if (v.IsTable()) *below = std::max(*below, depth[v.Table()] + 1);
    return true;
  }

  bool children(lua::LTable* t, int level, int* below) {
    size_t n = 0;
    lua::LTable* inner = nullptr;
    switch (shapeOf(t, &n, &inner)) {
      case Shape::Leaf: return true;
      case Shape::Array:
        for (size_t i = 0; i < n; i++)
          if (!child(t->array[i], level, below)) return false;
        return true;
      case Shape::Map:
      case Shape::Set: {
        bool good = true;
        bool map = shapeOf(t, &n, &inner) == Shape::Map;
        // The callback can't end the walk, so `good` turns the remaining calls into no-ops. Set
        // values are not checked because only the keys are written.
        inner->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
          if (good && !child(k, level, below)) good = false;
          if (good && map && !child(v, level, below)) good = false;
        });
        return good;
      }
    }
    return true;
  }
};

bool integral(double d, int64_t* out) {
  // The range test comes first because casting a double outside int64 is undefined. 2^63 itself is
  // excluded, and the negated form also rejects NaN.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

void writeValue(Client* c, const lua::LValue& v, int luaResp, const std::string& fname);

void writeTable(Client* c, lua::LTable* t, int luaResp, const std::string& fname) {
  lua::LValue s = t->RawGetString("err");
  if (s.IsString()) {
    // `err` gets the script prefix and the call's name, while `error_reply` below is sent with
    // only a '-' in front.
    AddReplyError(c, "-Error running script (call to " + fname + "): @user_script:1: " + std::string(s.StrView()));
    return;
  }
  if ((s = t->RawGetString("error_reply")).IsString()) {
    AddReplyError(c, "-" + std::string(s.StrView()));
    return;
  }
  if ((s = t->RawGetString("ok")).IsString()) {
    AddReplyStatus(c, SanitizeErrorText(s.StrView()));
    return;
  }
  if ((s = t->RawGetString("double")).IsNumber()) {
    AddReplyDouble(c, s.Num());
    return;
  }
  size_t n = 0;
  lua::LTable* inner = nullptr;
  Shape shape = shapeOf(t, &n, &inner);
  if (shape == Shape::Array) {
    AddReplyArrayLen(c, static_cast<int64_t>(n));
    for (size_t i = 0; i < n; i++) writeValue(c, t->array[i], luaResp, fname);
    return;
  }
  if (shape == Shape::Map || shape == Shape::Set) {
    // The length goes out ahead of the elements, so the table is walked once to count and again to
    // write.
    int64_t count = 0;
    inner->ForEach([&](const lua::LValue&, const lua::LValue&) { count++; });
    if (shape == Shape::Map) {
      AddReplyMapLen(c, count);
    } else {
      AddReplySetLen(c, count);
    }
    inner->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
      writeValue(c, k, luaResp, fname);
      if (shape == Shape::Map) writeValue(c, v, luaResp, fname);
    });
    return;
  }
  // What is left has no reply form: {} becomes an empty array, {a=1} a null.
  bool empty = true;
  t->ForEach([&](const lua::LValue&, const lua::LValue&) { empty = false; });
  if (empty)
    AddReply(c, Shared.EmptyArray);
  else
    AddReplyNull(c);
}

void writeValue(Client* c, const lua::LValue& v, int luaResp, const std::string& fname) {
  switch (v.type) {
    case lua::LTBool:
      // Under RESP2 true is sent as the shared One reply and false as null.
      if (luaResp == 2) {
        if (v.Bool())
          AddReply(c, Shared.One);
        else
          AddReplyNull(c);
      } else {
        AddReplyBool(c, v.Bool());
      }
      return;
    case lua::LTNumber: {
      int64_t i = 0;
      // 3.0 is sent as the integer 3, while 3.5 goes out as a double.
      if (integral(v.Num(), &i))
        AddReplyLongLong(c, i);
      else
        AddReplyDouble(c, v.Num());
      return;
    }
    case lua::LTString: AddReplyBulkCBuffer(c, v.StrView()); return;
    case lua::LTTable: writeTable(c, v.Table(), luaResp, fname); return;
    default: AddReplyNull(c); return;
  }
}

}  // namespace

// Pushes one Lua value and returns the bytes after it. When the reply is malformed the fault is
// thrown before the push, so the stack gains nothing.
std::string_view dudodProtocolToLuaType(lua::LState* L, std::string_view reply) {
  if (reply.empty()) throw ScriptFault{"the command wrote no reply"};
  L->Push(readValue(L, reply));
  return reply;
}

void luaReplyToDudodReply(lua::LState* L, Client* c, int luaResp, const std::string& fname) {
  lua::LValue v = L->Get(-1);
  DepthCheck check;
  // Runs before the first write, so a refused value leaves no partial reply on the client. The
  // throw skips the Pop, and the value stays on the stack.
  if (!check.ok(v, 1)) throw ScriptFault{"reply nesting too deep"};
  writeValue(c, v, luaResp, fname);
  L->Pop(1);
}

}  // namespace velk::engine
