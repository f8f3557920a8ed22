#pragma once
// Small helpers of the stream tests: appending by ID, reading a node's
// elements as text, and node limits changed for one test.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "datastruct/stream/stream.h"

namespace velk::stream::testing {

inline void Add(Stream& s, ID id, std::initializer_list<std::string> kv) {
  std::vector<std::string_view> argv(kv.begin(), kv.end());
  ID out;
  ASSERT_TRUE(s.AppendItem(argv.data(), int64_t(argv.size() / 2), &out, &id).empty()) << id.CreateString();
  ASSERT_EQ(out, id);
}

inline std::vector<ID> NodeKeys(Stream& s) {
  std::vector<ID> out;
  rax::Iterator ri;
  ri.Start(&s.rx);
  ri.Seek("^", nullptr, 0);
  while (ri.Next()) {
    ID id;
    id.Decode(ri.Key());
    out.push_back(id);
  }
  ri.Stop();
  return out;
}

inline Listpack* Node(Stream& s, ID master) {
  uint8_t k[16];
  master.Encode(k);
  void* v = s.rx.Find(k, 16);
  return v == rax::raxNotFound ? nullptr : static_cast<Listpack*>(v);
}

inline std::vector<std::string> Elements(Listpack* lp) {
  std::vector<std::string> out;
  if (!lp) return out;
  uint8_t buf[listpack::LP_INTBUF_SIZE];
  for (uint8_t* p = lp->First(); p; p = lp->Next(p)) {
    int64_t n;
    const uint8_t* e = listpack::LpGet(p, &n, buf);
    out.emplace_back(reinterpret_cast<const char*>(e), size_t(n));
  }
  return out;
}

// Node limits for the life of the object.
struct NodeLimits {
  uint32_t bytes, entries;
  NodeLimits(uint32_t b, uint32_t e) : bytes(stream_node_max_bytes), entries(stream_node_max_entries) {
    stream_node_max_bytes = b;
    stream_node_max_entries = e;
  }
  ~NodeLimits() {
    stream_node_max_bytes = bytes;
    stream_node_max_entries = entries;
  }
};

}  // namespace velk::stream::testing
