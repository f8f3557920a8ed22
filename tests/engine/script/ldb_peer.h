#pragma once
// The far end of a debugging session's connection, for tests.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::engine {

inline std::string command(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const auto& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
  return out;
}

// The far end of the debugger's connection.
struct Peer {
  int fd;
  std::string buf;

  std::string line() {
    // Each read is searched once: long lines cost no rescans.
    for (size_t from = 0;;) {
      size_t nl = buf.find("\r\n", from);
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return l;
      }
      from = buf.empty() ? 0 : buf.size() - 1;
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return "<eof>";
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // One array of status lines, without the "+".
  std::vector<std::string> logs() {
    std::string head = line();
    if (head.empty() || head[0] != '*') return {"<bad head " + head + ">"};
    std::vector<std::string> out;
    for (int n = std::stoi(head.substr(1)); n > 0; n--) out.push_back(line().substr(1));
    return out;
  }
  void send(const std::vector<std::string>& words) {
    std::string c = command(words);
    ASSERT_EQ(::write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
  }
  std::vector<std::string> ask(const std::vector<std::string>& words) {
    send(words);
    return logs();
  }
};

}  // namespace velk::engine
