#pragma once
// A server's keyspace read out by value: type, canonical value and expiry.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/resp.h"

namespace velk::model {

struct KeyState {
  std::string type;
  std::string value;     // canonical: members sorted, times left out
  long long pttl = -2;   // -1 without expiry
  long long seenFrom = 0, seenTo = 0;  // wall-clock ms around the read of pttl
};

using Where = std::pair<int, std::string>;  // database, key
using State = std::map<Where, KeyState>;

// The wall clock in milliseconds.
long long NowMs();

// The databases the workload touches.
inline constexpr int kDbs = 2;

// Replies to `cmds`, sent pipelined in chunks; type 0 where none came.
std::vector<test::Reply> Pipeline(test::RespClient& c, const std::vector<std::vector<std::string>>& cmds);

// What a comparison leaves out.
struct ReadOptions {
  // The cardinality a HyperLogLog caches in its header: PFCOUNT writes it
  // and is not replicated.
  bool hllCache = true;
  int dbs = kDbs;  // databases read, from 0
  // The name the server's rename rules give a command; none: its own.
  std::function<std::string(const std::string&)> name;
};

// Every key of `names` and every key the server lists, in each database.
State ReadState(test::RespClient& c, const std::vector<std::string>& names, ReadOptions opt = {});

// `text` with bytes outside printable ASCII written as \xNN.
std::string Printable(const std::string& text);

// "ttl" or "persist": what is compared of an expiry.
std::string TtlClass(long long pttl);

// The keys where `want` and `got` differ, `skip` aside, each with both sides.
std::vector<std::string> Differences(const State& want, const State& got, const std::set<Where>& skip,
                                     const std::string& wantName, const std::string& gotName);

}  // namespace velk::model
