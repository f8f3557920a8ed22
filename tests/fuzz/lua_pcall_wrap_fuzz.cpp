// A differential target: a Lua chunk run as a call, inside pcall and inside
// xpcall must compute the same. A caught error changes nothing but where
// control goes, so the three replies agree; a mismatch aborts.
//
// All three runs see the same call levels above the chunk, since an error
// level may reach past it: one level with no position (pcall, xpcall, or in
// the plain run the tail call that replaced the Lua function calling the
// chunk), then the main chunk at the same line, then nothing. Each rethrows
// the chunk's error unchanged. The pcall and xpcall runs must give the same
// reply byte for byte; the plain run the same success reply, or an error
// when they give one.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lua/argapi.h"
#include "script_sandbox.h"

namespace {

using namespace velk::engine;
using namespace velk::engine::fuzzing;

// Every run's first line: __w rethrows a caught error as it was, or returns
// the chunk's results; __p tail-calls the chunk (the plain run). All three
// runs define both, so a chunk naming them sees the same upvalues.
constexpr std::string_view kPrelude =
    "local function __w(ok, ...) if not ok then error((...), 0) end return ... end "
    "local function __p(f) return f() end ";

// Chunks whose result depends on more than their own code: the call stack
// seen by the debug library, time, randomness, memory and the collector.
constexpr std::string_view kSkipWords[] = {"debug", "fenv",  "traceback", "collectgarbage", "gcinfo",
                                           "os.",   "clock", "rand",      "time",           "memory",
                                           "info",  "scan",  "pop",       "object"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool skipped(std::string_view chunk) {
  std::string l = lower(chunk);
  for (std::string_view w : kSkipWords)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// Everything queued for the caller since the last take, with object
// addresses and the body's digest in error replies masked (each run makes
// its objects anew, and each wrapper is another body).
std::string takeReply(Client* c) {
  std::string out(c->buf + c->sentlen, static_cast<size_t>(c->bufpos - c->sentlen));
  for (const auto& b : c->reply)
    if (!b.IsPlaceholder()) out.append(b.buf.get(), static_cast<size_t>(b.used));
  c->bufpos = 0;
  c->sentlen = 0;
  c->reply.clear();
  c->reply_bytes = 0;
  std::string masked;
  for (size_t i = 0; i < out.size(); i++) {
    masked.push_back(out[i]);
    bool hexRun = (out[i] == '0' && i + 1 < out.size() && out[i + 1] == 'x') ||
                  (out[i] == 'f' && i + 1 < out.size() && out[i + 1] == '_');
    if (hexRun) {
      masked.push_back(out[i + 1]);
      for (i += 2; i < out.size() && std::isxdigit(static_cast<unsigned char>(out[i])); i++) {
      }
      i--;
    }
  }
  return masked;
}

// A caller whose replies stay in its buffer (a client without a connection
// keeps them only as the scripting client does).
Client* keeper(ScriptSandbox& box) {
  static Client* c = [&box] {
    Client* k = NewFakeClient(box.e);
    k->AddFlags(CLIENT_LUA);
    k->user = box.user.get();
    return k;
  }();
  return c;
}

std::string run(ScriptSandbox& box, const std::string& body) {
  Client* c = keeper(box);
  SetArgs(c, {"EVAL", body, "0", "a", "b"});
  c->resp = 2;
  execEval(c);
  SetArgs(c, {});
  std::string r = takeReply(c);
  Reset(box);
  return r;
}

bool isError(const std::string& reply) { return !reply.empty() && reply[0] == '-'; }

// A run that hit a bound (time, memory, stack) may stop at another point in
// another run: such runs are not compared.
bool hitBound(const std::string& reply) {
  std::string l = lower(reply);
  for (std::string_view w : {"memory", "killed", "overflow", "too large", "too many", "too deep", "busy"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

[[noreturn]] void mismatch(std::string_view chunk, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "runs disagree on chunk:\n%.*s\n--- one:\n%s\n--- other:\n%s\n",
               static_cast<int>(chunk.size()), chunk.data(), a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

// The replies are read from the caller's buffer: make sure they are there.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ScriptSandbox& box = Sandbox();
  if (run(box, "return 1") != ":1\r\n" || !isError(run(box, "error('x')"))) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view chunk(reinterpret_cast<const char*>(data), size);
  if (skipped(chunk)) return 0;
  ScriptSandbox& box = Sandbox();
  // Only a chunk that compiles alone is a block the wrappers keep whole.
  auto [fn, err] = velk::lua::LoadString(scriptingState(*box.e).L.get(), chunk);
  if (err || !fn) return 0;
  std::string inner = "function(...) " + std::string(chunk) + "\nend";
  std::string plain = run(box, std::string(kPrelude) + "return __w(true, __p(" + inner + "))");
  std::string caught = run(box, std::string(kPrelude) + "return __w(pcall(" + inner + "))");
  std::string handled =
      run(box, std::string(kPrelude) + "return __w(xpcall(" + inner + ", function(m) return m end))");
  if (hitBound(plain) || hitBound(caught) || hitBound(handled)) return 0;
  if (caught != handled) mismatch(chunk, caught, handled);
  if (isError(plain) != isError(caught)) mismatch(chunk, plain, caught);
  if (!isError(plain) && plain != caught) mismatch(chunk, plain, caught);
  return 0;
}
