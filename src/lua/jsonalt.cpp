// The second cjson module over a platform JSON codec. Nothing registers it;
// it is kept built and tested.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

namespace {

using nlohmann::json;

// Conversions stop here rather than recurse further.
constexpr int kMaxDepth = 1000;

// Thrown from any depth of the recursion and caught in apiDecode or apiEncode, where msg becomes
// the second result.
struct CodecError {
  std::string msg;
};

// Converts depth first, children before the table that holds them is returned. All three JSON
// number kinds become a double, so integers above 2^53 can be rounded: 9007199254740993 is read as
// 9007199254740992.
LValue fromJson(LState* L, const json& j, int depth) {
  // The outermost value has depth 0, so a value at depth 1000 still converts and one at 1001
  // throws.
  if (depth > kMaxDepth) throw CodecError{"nesting too deep"};
  switch (j.type()) {
    case json::value_t::string: return L->NewString(j.get_ref<const std::string&>());
    case json::value_t::boolean: return LBool(j.get<bool>());
    case json::value_t::number_integer: return LNumber(static_cast<double>(j.get<int64_t>()));
    case json::value_t::number_unsigned: return LNumber(static_cast<double>(j.get<uint64_t>()));
    case json::value_t::number_float: return LNumber(j.get<double>());
    case json::value_t::array: {
      // The size is only a hint, held to 1048576 slots; the loop still appends the elements beyond
      // it.
      LTable* t = L->CreateTable(static_cast<int>(std::min<size_t>(j.size(), 1 << 20)), 0);
      for (const auto& e : j) t->Append(fromJson(L, e, depth + 1));
      return LObject(LTTable, t);
    }
    case json::value_t::object: {
      LTable* t = L->CreateTable(0, static_cast<int>(std::min<size_t>(j.size(), 1 << 20)));
      for (const auto& [k, v] : j.items()) t->RawSetString(k, fromJson(L, v, depth + 1));
      return LObject(LTTable, t);
    }
    // JSON null arrives here.
    default: return LNil;
  }
}

struct Encoder {
  std::unordered_set<const LTable*> seen;

  // Maps one Lua value and calls table() for tables, which calls back here for each element with
  // depth + 1.
  json value(const LValue& v, int depth) {
    if (depth > kMaxDepth) throw CodecError{"nesting too deep"};
    switch (v.type) {
      case LTNil: return nullptr;
      case LTBool: return v.Bool();
      case LTNumber: return v.Num();
      case LTString: return std::string(v.StrView());
      case LTTable: return table(v.Table(), depth);
      default: throw CodecError{std::string("cannot encode ") + TypeName(v.type) + " to JSON"};
    }
  }

  json table(const LTable* t, int depth) {
    // A table that contains itself is met again here and refused before the recursion can run on.
    if (!seen.insert(t).second) throw CodecError{"cannot encode recursively nested tables to JSON"};
    // The first key decides the form: none gives [], a number an array, a string an object. A
    // later key of the other kind throws.
    auto [k, v] = t->Next(LNil);
    if (k.IsNil()) return json::array();
    if (k.IsNumber()) {
      json arr = json::array();
      double want = 1;
      // Needs the keys to arrive as 1, 2, 3 and so on; keys 1, 2, 4 fail at 4, where want is 3.
      for (; !k.IsNil(); std::tie(k, v) = t->Next(k), want++) {
        if (!k.IsNumber()) throw CodecError{"cannot encode mixed or invalid key types"};
        if (k.Num() != want) throw CodecError{"cannot encode sparse array"};
        arr.push_back(value(v, depth + 1));
      }
      return arr;
    }
    if (!k.IsString()) throw CodecError{"cannot encode mixed or invalid key types"};
    json obj = json::object();  // keeps its keys sorted
    for (; !k.IsNil(); std::tie(k, v) = t->Next(k)) {
      if (!k.IsString()) throw CodecError{"cannot encode mixed or invalid key types"};
      obj[std::string(k.StrView())] = value(v, depth + 1);
    }
    return obj;
  }
};

int fail(LState* L, const std::string& msg) {
  L->Push(LNil);
  L->PushString(msg);
  return 2;
}

int apiDecode(LState* L) {
  // Stands outside the try, so a bad argument does not become a nil and message result.
  std::string_view s = CheckString(L, 1);
  try {
    json j = json::parse(s);
    L->Push(fromJson(L, j, 0));
    return 1;
  } catch (const json::exception& e) {
    return fail(L, e.what());
  } catch (const CodecError& e) {
    return fail(L, e.msg);
  }
}

int apiEncode(LState* L) {
  LValue v = CheckAny(L, 1);
  try {
    Encoder enc;
    // Text that is not valid UTF-8 makes dump() throw, which happens before anything is pushed.
    L->PushString(enc.value(v, 0).dump());
    return 1;
  } catch (const json::exception& e) {
    return fail(L, e.what());
  } catch (const CodecError& e) {
    return fail(L, e.msg);
  }
}

}  // namespace

int OpenJsonAlt(LState* L) {
  static const LuaReg kFuncs[] = {{"decode", apiDecode}, {"encode", apiEncode}};
  LTable* t = RegisterModule(L, "cjson", kFuncs);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
