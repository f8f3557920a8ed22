// Compiler throughput on a generated 2,000-line chunk of typical script
// code: locals, arithmetic, calls, tables, branches, loops and closures.
#include <benchmark/benchmark.h>

#include <string>

#include "lua/compile.h"
#include "lua/parse/lexer.h"

namespace {

// Generates a Lua source text and times its compilation, once from a syntax tree parsed beforehand
// and once with parsing included, so the gap between the two shows the parser's share. Both report
// source bytes per second over the same text. The loop index goes into the names and constants, so
// every repeat defines its own function and global.
std::string generatedChunk() {
  std::string s;
  int lines = 0;
  for (int i = 0; lines < 2000; ++i) {
    const std::string n = std::to_string(i);
    s += "local function f" + n + "(a, b, ...)\n";
    s += "  local t = {a, b, x = " + n + ", y = \"k" + n + "\", ...}\n";
    s += "  local s = 0\n";
    s += "  for i = 1, #t do s = s + t[i] * 2 - (a or 1) end\n";
    s += "  for k, v in pairs(t) do if v == a and k ~= \"x\" then s = s .. k elseif v then break end end\n";
    s += "  while s > 10 do s = s / 2 end\n";
    s += "  repeat s = s - 1 until s < 0 or not b\n";
    s += "  dudod.call('set', KEYS[1], ARGV[1] .. s .. \":\" .. " + n + ")\n";
    s += "  return function() return s + a, t.x end\n";
    s += "end\n";
    s += "g" + n + " = f" + n + "(1, 2, 3)\n";
    // Each pass writes 11 lines, so the loop ends after 182 passes with 2002 lines. Keep this in
    // step with the strings above.
    lines += 11;
  }
  return s;
}

void BM_CompileChunk(benchmark::State& state) {
  const std::string src = generatedChunk();
  // Parsed once outside the timed loop; every pass compiles the same tree.
  auto parsed = velk::parse::Parse(src, "bench");
  if (parsed.err) {
    state.SkipWithError(parsed.err->Text().c_str());
    return;
  }
  for (auto _ : state) {
    // A fresh heap per pass keeps compiled code from piling up; its setup and teardown are part of
    // the time.
    velk::lua::Heap heap;
    auto res = velk::lua::Compile(parsed.chunk->Stmts, "bench", heap);
    benchmark::DoNotOptimize(res.proto);
    if (res.err) {
      state.SkipWithError(res.err->Error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_CompileChunk)->Unit(benchmark::kMicrosecond);

void BM_ParseAndCompileChunk(benchmark::State& state) {
  const std::string src = generatedChunk();
  for (auto _ : state) {
    auto parsed = velk::parse::Parse(src, "bench");
    velk::lua::Heap heap;
    auto res = velk::lua::Compile(parsed.chunk->Stmts, "bench", heap);
    benchmark::DoNotOptimize(res.proto);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ParseAndCompileChunk)->Unit(benchmark::kMicrosecond);

}  // namespace
