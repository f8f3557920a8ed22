#pragma once
// Runs list, hash, set and bit commands through the request path of an
// in-process engine and hands back the raw reply bytes.
#include <string>
#include <vector>

#include "engine/keyspace/db.h"
#include "engine/reqpath_fixture.h"

namespace velk::engine::testing {

inline std::string Encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

struct TypesTest : ReqPathTest {
  Client* c = nullptr;

  void SetUp() override {
    ReqPathTest::SetUp();
    c = NewTestClient();
  }

  DB* Db() { return c->db; }

  // Runs one command and returns what it replied.
  std::string Run(const std::vector<std::string>& args) {
    ClearOutput(c);
    Feed(c, Encode(args));
    std::string out = Output(c);
    ClearOutput(c);
    return out;
  }
};

}  // namespace velk::engine::testing
