// Encoding and decoding a bus PING with 10 gossip entries.
#include <benchmark/benchmark.h>

#include "engine/cluster/codec.h"

namespace {

using namespace velk::engine;

// Both benchmarks work on this same message, so the encoder's output is exactly what the decoder
// reads.
clusterMsg pingWithGossip() {
  clusterMsg m;
  m.Ver = 1;
  m.Port = 6359;
  m.CPort = 16359;
  m.Flags = 17;
  m.CurrentEpoch = 12;
  m.ConfigEpoch = 4;
  m.Sender = std::string(40, 'a');
  for (size_t i = 0; i < m.MySlots.size() / 3; i++) m.MySlots[i] = 0xff;
  for (int i = 0; i < 10; i++) {
    clusterMsgDataGossip g;
    // The names run from forty 'b' to forty 'k', so none equals the sender's forty 'a'.
    g.NodeName = std::string(40, static_cast<char>('b' + i));
    g.PingSent = 1700000000;
    g.PongReceived = 1700000001;
    g.Ip = "10.0.0." + std::to_string(i);
    g.Port = 6359;
    g.CPort = 16359;
    g.Flags = 1;
    m.MsgDataGossip.push_back(g);
  }
  // Set by hand and must follow the loop bound above.
  m.Count = 10;
  return m;
}

void BM_EncodePing10(benchmark::State& st) {
  clusterMsg m = pingWithGossip();
  for (auto _ : st) benchmark::DoNotOptimize(clusterMsgToBytes(m));
}
BENCHMARK(BM_EncodePing10);

void BM_DecodePing10(benchmark::State& st) {
  std::string body = clusterMsgToBytes(pingWithGossip());
  // Declared outside the loop, so from the second pass on the decoder writes into a message that
  // already holds the previous result.
  clusterMsg m;
  std::string err;
  for (auto _ : st) benchmark::DoNotOptimize(DecodeClusterMsg(body, &m, &err));
  st.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodePing10);

}  // namespace
