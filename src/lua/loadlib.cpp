// The package library: package.path from the environment, the loaders
// that require tries, package.loadlib and package.seeall.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lua/argapi.h"
#include "lua/libs.h"

namespace velk::lua {

namespace {

// The variable's value with every ";;" standing for the default, or the
// default when the variable is empty.
std::string loGetPath(const char* var, const std::string& dflt) {
  const char* v = std::getenv(var);
  // An unset variable and an empty one are treated alike.
  if (!v || !*v) return dflt;
  std::string s = v;
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == ';' && i + 1 < s.size() && s[i + 1] == ';') {
      // The default goes in between separators: with default D, "a;;b" becomes "a;D;b". The extra
      // step of i passes the second semicolon, so it is not copied again.
      out += ";" + dflt + ";";
      i++;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Reads the name through the running function's environment, not the registry, so it can be nil;
// the callers test for that before they take a field.
LValue packageTable(LState* L) { return L->GetField(L->Get(EnvironIndex), "package"); }

// Lowers the first letter of the system's text, as in "stat ./a.lua: no such file or directory".
std::string statError(const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return "stat " + path + ": " + why;
}

// The first existing file of the templates in package[field], or empty
// and the status errors joined by a line feed and a tab.
std::string loFindFile(LState* L, std::string name, std::string_view field, std::string* messages) {
  // Dots become directory separators: module a.b with the template "./?.lua" is looked for as
  // "./a/b.lua".
  for (char& c : name)
    if (c == '.') c = '/';
  LValue pkg = packageTable(L);
  LValue path = pkg.IsNil() ? LNil : L->GetField(pkg, field);
  if (!path.IsString()) L->RaiseError(fmtMsg("package.%s must be a string", {field}));
  std::string_view templates = path.StrView();
  for (;;) {
    // For the last template semi is npos; substr then takes all that remains, and the search ends
    // below if that file is missing too.
    size_t semi = templates.find(';');
    std::string file;
    for (char c : templates.substr(0, semi)) {
      if (c == '?')
        file += name;
      else
        file.push_back(c);
    }
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) return file;
    if (!messages->empty()) *messages += "\n\t";
    *messages += statError(file, errno);
    if (semi == std::string_view::npos) return "";
    templates.remove_prefix(semi + 1);
  }
}

// A loader answers with a function when it finds the module and with a string that says why when
// it does not. A miss is therefore not an error here.
int loLoaderPreload(LState* L) {
  std::string_view name = CheckString(L, 1);
  LValue pkg = packageTable(L);
  LValue preload = pkg.IsNil() ? LNil : L->GetField(pkg, "preload");
  if (!preload.IsTable()) L->RaiseError("package.preload must be a table");
  LValue v = L->GetField(preload, name);
  if (v.IsNil())
    L->PushString(fmtMsg("no field package.preload['%s']", {name}));
  else
    L->Push(v);
  return 1;
}

int loLoaderLua(LState* L) {
  std::string name(CheckString(L, 1));
  std::string messages;
  std::string file = loFindFile(L, name, "path", &messages);
  // Empty means that no template matched; the collected stat errors become the explanation.
  if (file.empty()) {
    L->PushString(messages);
    return 1;
  }
  auto [fn, err] = LoadFile(L, file);
  // A file that exists but does not load raises an error instead of counting as a miss.
  if (err) L->RaiseError(String(err->Object));
  L->Push(LObject(LTFunction, fn));
  return 1;
}

int loLoadLib(LState* L) { L->RaiseError("loadlib is not supported"); }

// Lets a module read globals through its metatable's __index. An existing metatable is changed in
// place, so other tables that share it are affected too.
int loSeeAll(LState* L) {
  LTable* t = CheckTable(L, 1);
  if (!t->Metatable.IsTable()) L->SetMetatable(LObject(LTTable, t), LObject(LTTable, L->NewTable()));
  L->SetField(t->Metatable, "__index", L->Get(GlobalsIndex));
  return 0;
}

constexpr LuaReg loFuncs[] = {{"loadlib", loLoadLib}, {"seeall", loSeeAll}};

}  // namespace

int OpenPackage(LState* L) {
  LTable* pkg = RegisterModule(L, "package", loFuncs);
  LValue pv = LObject(LTTable, pkg);
  LTable* reg = L->G->Registry;
  L->SetField(pv, "preload", LObject(LTTable, L->NewTable()));
  // The preload loader has index 1, ahead of the file search at index 2.
  LTable* loaders = L->CreateTable(2, 0);
  loaders->RawSetInt(1, LObject(LTFunction, L->NewFunction(loLoaderPreload)));
  loaders->RawSetInt(2, LObject(LTFunction, L->NewFunction(loLoaderLua)));
  L->SetField(pv, "loaders", LObject(LTTable, loaders));
  // The registry and package.loaders hold the same table, so a change to its entries shows in
  // both, but assigning a new table to the field leaves the registry entry as it was. The same
  // goes for package.loaded and _LOADED below.
  L->RawSet(reg, L->NewString("_LOADERS"), LObject(LTTable, loaders));
  LValue loaded = LObject(LTTable, L->NewTable());
  L->SetField(pv, "loaded", loaded);
  L->RawSet(reg, L->NewString("_LOADED"), loaded);
  // The environment is read once, when the library opens.
  L->SetField(pv, "path", L->NewString(loGetPath(std::string(LuaPath).c_str(), LuaPathDefault)));
  L->SetField(pv, "cpath", L->NewString(""));
  L->Push(pv);
  return 1;
}

}  // namespace velk::lua
