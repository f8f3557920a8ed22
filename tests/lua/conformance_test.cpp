// The conformance table on a state with the standard and extension
// libraries: every script returns the string Lua 5.1 gives, or, on a row
// that records a departure, the design's result.
#include <gtest/gtest.h>

#include "conformance_cases.h"
#include "lua/argapi.h"
#include "lua/libs.h"

namespace velk::lua::testing {
namespace {

StatePtr fullState() {
  StatePtr L = NewState();
  for (const auto& lib : ExtensionLibs()) OpenLib(L.get(), lib.libName, lib.libFunc);
  return L;
}

// The script's first result as text, or "error: " and the message.
std::string runScript(LState* L, const char* script) {
  int base = L->GetTop();
  auto err = DoString(L, script);
  std::string out = err ? "error: " + String(err->Object) : L->GetTop() > base ? String(L->Get(base + 1)) : "(none)";
  L->SetTop(base);
  return out;
}

void runTable(const std::vector<ConformanceCase>& cases) {
  StatePtr L = fullState();
  for (const auto& c : cases) {
    EXPECT_EQ(runScript(L.get(), c.script), c.want) << c.script;
    if (c.lua51) {
      EXPECT_STRNE(c.want, c.lua51) << "a departure row states two results: " << c.script;
    }
  }
}

TEST(Conformance, UpvaluesAroundErrors) { runTable(kUpvalueCases); }
TEST(Conformance, NumericCoercion) { runTable(kCoercionCases); }
TEST(Conformance, ErrorLevels) { runTable(kErrorCases); }
TEST(Conformance, General) { runTable(kGeneralCases); }

// Each row runs on a fresh state too: no row depends on what another left.
TEST(Conformance, RowsStandAlone) {
  for (const auto* table : {&kUpvalueCases, &kCoercionCases, &kErrorCases, &kGeneralCases})
    for (const auto& c : *table) {
      StatePtr L = fullState();
      EXPECT_EQ(runScript(L.get(), c.script), c.want) << c.script;
    }
}

}  // namespace
}  // namespace velk::lua::testing
