// dudod.call with an argument vector taken from the input, against a small
// data set. The first byte picks the protocols and the way of calling; the
// rest, split at NUL bytes, is the vector (command name first).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script_sandbox.h"

namespace {

using namespace velk::engine::fuzzing;

constexpr size_t kMaxArgs = 64;

constexpr std::string_view kDataSet =
    "dudod.call('SET', 's', 'hello') dudod.call('SET', 'n', '42') "
    "dudod.call('RPUSH', 'l', 'a', 'b', 'c') dudod.call('HSET', 'h', 'f', 'v', 'g', '1') "
    "dudod.call('SADD', 'st', 'x', 'y') dudod.call('ZADD', 'z', '1', 'm', '2.5', 'n') "
    "dudod.call('XADD', 'x', '1-1', 'f', 'v') dudod.call('PFADD', 'hll', 'a', 'b') "
    "dudod.call('SETBIT', 'bits', '7', '1') return 1";

// Each call is followed by one with the name alone, which must not see the
// first call's arguments.
constexpr std::string_view kBodies[] = {
    "local ok, r = pcall(dudod.call, unpack(ARGV)) pcall(dudod.pcall, ARGV[1]) return r",
    "local r = dudod.pcall(unpack(ARGV)) pcall(dudod.call, ARGV[1]) return r",
    "dudod.setresp(3) local ok, r = pcall(dudod.call, unpack(ARGV)) pcall(dudod.call, ARGV[1]) return r",
    "local ok, r = pcall(dudod.call, unpack(ARGV)) return {r, ok, 'tail'}",
};

std::vector<std::string> splitArgs(std::string_view rest) {
  std::vector<std::string> argv;
  while (argv.size() < kMaxArgs) {
    size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ScriptSandbox& box = Sandbox();
  Eval(box, kDataSet, {});
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t mode = data[0];
  Eval(box, kBodies[mode % std::size(kBodies)], splitArgs(rest), (mode & 4) ? 3 : 2);
  Reset(box);
  return 0;
}
