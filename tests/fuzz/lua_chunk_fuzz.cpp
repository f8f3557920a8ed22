// A Lua chunk compiled and run in the scripting sandbox as EVAL runs it,
// under a small time limit and memory budget. The first byte picks the
// caller's protocol; the rest is the chunk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "script_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::engine::fuzzing;
  if (size == 0) return 0;
  ScriptSandbox& box = Sandbox();
  std::string_view chunk(reinterpret_cast<const char*>(data + 1), size - 1);
  Eval(box, chunk, {"a", "b"}, (data[0] & 1) ? 3 : 2);
  Reset(box);
  return 0;
}
