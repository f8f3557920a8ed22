/*
 * Finds or builds a library's module table, so that a dotted name such as a.b becomes table b
 * inside global table a.
 */
#include "lua/libsupport.h"

namespace velk::lua::lib {

namespace {

// Creates the table when the key is nil; null means that a value of another type holds the key.
LTable* subTable(LState* L, LTable* t, std::string_view key) {
  LValue v = t->RawGetString(key);
  if (v.IsTable()) return v.Table();
  if (!v.IsNil()) return nullptr;
  LTable* nt = L->NewTable();
  t->RawSetString(key, LObject(LTTable, nt));
  return nt;
}

}  // namespace

LTable* RegisterModule(LState* L, std::string_view name, const std::vector<Reg>& fns) {
  LTable* loaded = subTable(L, L->G->Registry, "_LOADED");
  LValue cur = L->GetField(LObject(LTTable, loaded), name);
  // A module already loaded is returned as it stands; fns is not added again.
  if (cur.IsTable()) return cur.Table();
  LTable* t = L->G->Globals;
  size_t start = 0;
  while (t) {
    size_t dot = name.find('.', start);
    t = subTable(L, t, name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!t) L->raiseError(1, "name conflict for module(" + std::string(name) + ")");
  for (const auto& r : fns) t->RawSetString(r.name, LObject(LTFunction, L->NewFunction(r.fn)));
  L->SetField(LObject(LTTable, loaded), name, LObject(LTTable, t));
  return t;
}

}  // namespace velk::lua::lib
