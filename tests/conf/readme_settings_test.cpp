// The README's table of settings is made from the field declarations, so
// a setting added, renamed or given another default shows there. Run with
// VELK_WRITE_README=1 to write the table into the README.
#include <cstdlib>
#include <fstream>
#include <string>

#include "conf/config.h"
#include "helpers.h"

namespace velk::conf {
namespace {

using testing::DefaultsConfig;
using testing::readText;
using testing::ScratchDir;

constexpr std::string_view kBegin = "<!-- settings: made from the field declarations by tests/conf/readme_settings_test.cpp -->\n";
constexpr std::string_view kEnd = "<!-- end of settings -->\n";

std::string code(std::string_view s) { return "`" + std::string(s) + "`"; }

// The default as the server starts with it.
std::string defaultText(const FieldDecl& f, Config& defaults) {
  if (!f.def.empty()) return code(f.def);
  switch (f.kind) {
    case read::Kind::Int64: return code(std::to_string(*static_cast<int64_t*>(f.addr(defaults))));
    case read::Kind::Bool: return code("false");
    case read::Kind::String: return "empty";
    default: return "none";
  }
}

// What the setting takes, as a table cell: angle brackets would read as
// markup.
std::string valuesCell(const FieldDecl& f) {
  std::string out;
  for (char ch : ValuesText(f)) {
    if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}

std::string settingsTable() {
  Config defaults = DefaultsConfig();
  std::string t = "| File key | Environment | Default | `.conf` key | Values |\n|---|---|---|---|---|\n";
  for (const SectionDecl& s : Sections())
    for (const FieldDecl& f : s.fields)
      t += "| " + code(QualifiedName(s, f)) + " | " + (f.env.empty() ? "none" : code(f.env)) + " | " +
           defaultText(f, defaults) + " | " + (f.dudod.empty() ? "none" : code(f.dudod)) + " | " + valuesCell(f) +
           " |\n";
  return t;
}

TEST(ReadmeSettings, TableListsEverySettingWithItsNamesAndDefault) {
  const std::string path = std::string(VELK_SOURCE_DIR) + "/README.md";
  std::string readme = readText(path);
  size_t begin = readme.find(kBegin), end = readme.find(kEnd);
  ASSERT_NE(begin, std::string::npos) << "the README marks its settings table";
  ASSERT_NE(end, std::string::npos);
  begin += kBegin.size();
  ASSERT_LE(begin, end);
  std::string want;
  {
    ScratchDir dir;  // no configuration file: the declared defaults
    want = settingsTable();
  }
  if (std::getenv("VELK_WRITE_README")) {
    readme.replace(begin, end - begin, want);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << readme;
    return;
  }
  EXPECT_EQ(readme.substr(begin, end - begin), want)
      << "the README's settings table is out of date: run test_conf with VELK_WRITE_README=1";
}

}  // namespace
}  // namespace velk::conf
