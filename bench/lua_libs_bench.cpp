// Script library kernels next to the same work in C++ or a platform library.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "lua/cjson.h"
#include "lua/cmsgpack.h"
#include "lua/libs.h"
#include "lua/state.h"

namespace {

using namespace velk::lua;
using nlohmann::json;

// Times the script libraries for JSON, MessagePack, strings, struct packing, file reading and
// channels, and sets several of them beside nlohmann/json, the standard library or a mutex-guarded
// queue. Some cases call the library's C++ functions directly on a state; the others go through
// Chunk, which compiles a script once and runs it per iteration. The JSON and MessagePack cases
// all start from one document, built on first use and then shared. Each case makes its own Lua
// states, so no script globals pass between cases.
StatePtr newLibState() {
  Options o;
  o.RegistrySize = 20480;
  o.RegistryMaxSize = 81920;
  // Nothing is opened at creation, so the state holds just the libraries listed below.
  o.SkipOpenLibs = true;
  StatePtr L = NewState(o);
  for (LGFunction open : {OpenBase, OpenString, OpenTable, OpenMath, OpenCJson, OpenCMsgPack, OpenStruct, OpenIo, OpenChannel}) {
    L->Push(LObject(LTFunction, L->NewFunction(open)));
    // Each opener is called with no arguments and its results are dropped.
    L->Call(0, 0);
  }
  return L;
}

// Compiles src once; each Call runs it.
struct Chunk {
  LState* L;
  LValue fn;
  Chunk(LState* st, const std::string& src) : L(st) {
    auto [f, err] = L->Load(src, "bench");
    if (err) throw std::runtime_error(err->Error());
    fn = LObject(LTFunction, f);
    // The global makes the function reachable from the Lua state as well, not just from this C++
    // member.
    L->SetGlobal("_bench_fn", fn);
  }
  void Call() {
    L->Push(fn);
    // A script error becomes an exception, so a failing script cannot pass as a fast one.
    if (auto err = L->PCall(0, 0, nullptr)) throw std::runtime_error(err->Error());
  }
};

// About 1 MB of nested objects, arrays, strings and numbers.
const std::string& document() {
  // Built by the first caller and kept; the benchmarks fetch it before their timed loops.
  static const std::string doc = [] {
    json root = json::array();
    for (int i = 0; i < 3200; i++) {
      // nlohmann/json turns a braced list into an object when every element is a pair starting
      // with a string, and into an array otherwise. So item and dims become objects, while tags
      // and d become arrays.
      json item = {{"id", i},
                   {"name", "item-" + std::to_string(i)},
                   {"price", i * 1.25},
                   {"tags", {"alpha", "beta", "gamma"}},
                   {"active", i % 2 == 0},
                   {"dims", {{"w", i % 7}, {"h", i % 11}, {"d", {1, 2, 3, 4.5}}}},
                   {"notes", "some descriptive text for the item, with a \"quote\" and more words"}};
      root.push_back(item);
    }
    return root.dump();
  }();
  return doc;
}

void BM_CJsonDecode(benchmark::State& st) {
  StatePtr L = newLibState();
  const std::string& doc = document();
  for (auto _ : st) {
    LValue v = JsonDecode(L.get(), doc, jsonConfig());
    benchmark::DoNotOptimize(v);
    // Collecting inside the timed loop charges the decoder for reclaiming memory too. The
    // counterpart in BM_NlohmannParse is the destruction of j at the end of each pass.
    fullGC(L.get());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_CJsonDecode);

void BM_NlohmannParse(benchmark::State& st) {
  const std::string& doc = document();
  for (auto _ : st) {
    json j = json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_CJsonEncode(benchmark::State& st) {
  StatePtr L = newLibState();
  LValue v = JsonDecode(L.get(), document(), jsonConfig());
  // v is only a C++ local, so the global keeps the decoded table reachable from the state while it
  // is encoded.
  L->SetGlobal("doc", v);
  std::string out;
  for (auto _ : st) {
    // Clearing keeps the capacity in practice, so passes after the first do not pay for growing
    // the buffer.
    out.clear();
    JsonEncode(L.get(), v, jsonConfig(), out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_CJsonEncode);

void BM_NlohmannDump(benchmark::State& st) {
  json j = json::parse(document());
  size_t n = 0;
  for (auto _ : st) {
    std::string s = j.dump();
    // The string dies with the pass, so its size is saved for the byte count after the loop.
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_NlohmannDump);

// Gives the caller both forms of the document: the Lua value through v and its MessagePack bytes
// as the result. It does not root the value, so a caller that goes on using it must do so, as
// BM_CMsgPackPack does.
std::string packedDocument(LState* L, LValue* v) {
  *v = JsonDecode(L, document(), jsonConfig());
  std::string out;
  MsgPackEncode(*v, out);
  return out;
}

void BM_CMsgPackUnpack(benchmark::State& st) {
  StatePtr L = newLibState();
  LValue v;
  std::string packed = packedDocument(L.get(), &v);
  std::vector<LValue> vals;
  for (auto _ : st) {
    vals.clear();
    // The decoder takes the position by pointer, so it is set back to the start of the input for
    // every pass.
    size_t pos = 0;
    MsgPackDecode(L.get(), packed, &pos, -1, vals);
    benchmark::DoNotOptimize(vals.data());
    fullGC(L.get());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * packed.size()));
}
BENCHMARK(BM_CMsgPackUnpack);

void BM_NlohmannFromMsgPack(benchmark::State& st) {
  // Packed by nlohmann/json itself, so the length may differ from MsgPackEncode's; each benchmark
  // counts the bytes of its own input.
  std::vector<uint8_t> packed = json::to_msgpack(json::parse(document()));
  for (auto _ : st) {
    json j = json::from_msgpack(packed);
    benchmark::DoNotOptimize(j);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * packed.size()));
}
BENCHMARK(BM_NlohmannFromMsgPack);

void BM_CMsgPackPack(benchmark::State& st) {
  StatePtr L = newLibState();
  LValue v;
  std::string packed = packedDocument(L.get(), &v);
  L->SetGlobal("doc", v);
  std::string out;
  for (auto _ : st) {
    out.clear();
    MsgPackEncode(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_CMsgPackPack);

void BM_NlohmannToMsgPack(benchmark::State& st) {
  json j = json::parse(document());
  size_t n = 0;
  for (auto _ : st) {
    std::vector<uint8_t> out = json::to_msgpack(j);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_NlohmannToMsgPack);

// ---- string kernels (1000 operations per iteration) ----

void luaKernel(benchmark::State& st, const char* src) {
  StatePtr L = newLibState();
  Chunk c(L.get(), src);
  for (auto _ : st) c.Call();
  // Relies on every script passed in doing 1000 operations per run; a script with another loop
  // count would report a wrong rate.
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * 1000));
}

void BM_StringFormat(benchmark::State& st) {
  // For i = 10 the result is three spaces and 10, a bar, ab padded to eight characters, a bar, and
  // 3.333.
  luaKernel(st, "local f = string.format for i = 1, 1000 do local s = f('%5d|%-8s|%.3f', i, 'ab', i / 3) end");
}
BENCHMARK(BM_StringFormat);

void BM_Gsub(benchmark::State& st) {
  // Each call makes nine replacements, one per word, such as the becoming <the>.
  luaKernel(st, "local g = string.gsub local s = 'the quick brown fox jumps over the lazy dog' "
                "for i = 1, 1000 do local r = g(s, '(%w+)', '<%1>') end");
}
BENCHMARK(BM_Gsub);

void BM_TableConcat(benchmark::State& st) {
  // The 100-element table is rebuilt on every run, so its cost is spread over the 1000 joins.
  luaKernel(st, "local t = {} for i = 1, 100 do t[i] = 'item' .. i end local c = table.concat "
                "for i = 1, 1000 do local s = c(t, ',') end");
}
BENCHMARK(BM_TableConcat);

void BM_StructPackUnpack(benchmark::State& st) {
  // One operation is a full round trip: an integer, a double, five characters and a short are
  // packed little-endian and read back with the same format.
  luaKernel(st, "local p, u = struct.pack, struct.unpack for i = 1, 1000 do "
                "local s = p('<i4 d c5 H', i, i * 0.5, 'hello', 7) local a, b, c, d = u('<i4 d c5 H', s) end");
}
BENCHMARK(BM_StructPackUnpack);

// ---- reading a 10 MB file line by line ----

const std::string& linesFile() {
  static const std::string path = [] {
    std::string p = "/tmp/velk_lines_bench.txt";
    std::ofstream f(p);
    std::string line;
    // The size is tested before each line, so the file ends at or just past 10 MiB, on a whole
    // line.
    for (int i = 0; f.tellp() < 10 * 1024 * 1024; i++) f << "line " << i << " of the benchmark file, some text\n";
    return p;
  }();
  return path;
}

void BM_IoReadLines(benchmark::State& st) {
  StatePtr L = newLibState();
  // The file name is pasted into a single-quoted Lua string, so it must not contain quotes or
  // backslashes. Building the script also creates the file before timing starts.
  Chunk c(L.get(), "local f = io.open('" + linesFile() + "') local n = 0 "
                   "while true do local l = f:read('*l') if not l then break end n = n + 1 end f:close()");
  for (auto _ : st) c.Call();
}
BENCHMARK(BM_IoReadLines);

void BM_StdGetline(benchmark::State& st) {
  for (auto _ : st) {
    std::ifstream f(linesFile());
    std::string l;
    size_t n = 0;
    while (std::getline(f, l)) n++;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_StdGetline);

// ---- 100000 values back and forth between two threads ----

void BM_ChannelPingPong(benchmark::State& st) {
  for (auto _ : st) {
    StatePtr a = newLibState(), b = newLibState();
    // This temporary chunk only creates the two channels as globals of the first state. The next
    // lines make them available to the second state under the same names.
    Chunk(a.get(), "rawset(_G, 'ping', channel.make(1)) rawset(_G, 'pong', channel.make(1))").Call();
    b->SetGlobal("ping", ShareChannel(b.get(), a->GetGlobal("ping")));
    b->SetGlobal("pong", ShareChannel(b.get(), a->GetGlobal("pong")));
    // Both loops must run the same number of times, or one side would wait for a value that never
    // comes. 50000 values each way make the 100000. Each state is run by one thread only.
    Chunk cb(b.get(), "for i = 1, 50000 do local _, v = ping:receive() pong:send(v + 1) end");
    Chunk ca(a.get(), "for i = 1, 50000 do ping:send(i) pong:receive() end");
    std::thread t([&] { cb.Call(); });
    ca.Call();
    t.join();
  }
}
BENCHMARK(BM_ChannelPingPong)->Unit(benchmark::kMillisecond);

// A blocking queue that holds at most one value, to match channel.make(1). Senders and receivers
// wait on the same condition variable, so each change wakes all waiters and the predicates sort
// out who may go on.
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<double> q;
  void send(double v) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return q.size() < 1; });
    q.push_back(v);
    cv.notify_all();
  }
  double receive() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return !q.empty(); });
    double v = q.front();
    q.pop_front();
    cv.notify_all();
    return v;
  }
};

void BM_QueuePingPong(benchmark::State& st) {
  for (auto _ : st) {
    Queue ping, pong;
    // State creation has no counterpart here, but starting and joining the thread is timed in both
    // versions.
    std::thread t([&] {
      for (int i = 0; i < 50000; i++) pong.send(ping.receive() + 1);
    });
    for (int i = 0; i < 50000; i++) {
      ping.send(i);
      pong.receive();
    }
    t.join();
  }
}
BENCHMARK(BM_QueuePingPong)->Unit(benchmark::kMillisecond);

}  // namespace
