#pragma once
// Table-driven command steps checked against rendered replies, the error
// replies many tables share, and a wait for blocked clients.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {

// One command and the rendering (Show) of the reply it must get.
struct Step {
  std::vector<std::string> cmd;
  std::string want;
};

// A command's words on one line, for failure messages.
inline std::string Joined(const std::vector<std::string>& cmd) {
  std::string s;
  for (const auto& a : cmd) s += (s.empty() ? "" : " ") + a;
  return s;
}

inline void RunSteps(RespClient& c, const std::vector<Step>& steps) {
  for (const auto& st : steps) EXPECT_EQ(Show(c.Cmd(st.cmd)), st.want) << Joined(st.cmd);
}

// Clients whose CLIENT LIST flags include "b".
inline int BlockedCount(RespClient& c) {
  std::string list = c.Cmd({"CLIENT", "LIST"}).str;
  int n = 0;
  for (size_t p = 0; (p = list.find(" flags=", p)) != std::string::npos; p++) {
    size_t end = list.find(' ', p + 1);
    if (list.substr(p + 7, end - p - 7).find('b') != std::string::npos) n++;
  }
  return n;
}

// Waits until `n` clients are blocked.
inline bool WaitBlocked(RespClient& c, int n) {
  return Eventually([&] { return BlockedCount(c) == n; }, kWaitMs, 10);
}

inline const std::string kWrongType = "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>";
inline const std::string kSyntax = "ERR<ERR syntax error>";
inline const std::string kNotInt = "ERR<ERR value is not an integer or out of range>";

}  // namespace velk::test
