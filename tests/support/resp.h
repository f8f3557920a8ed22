#pragma once
// A small blocking RESP2/RESP3 client for end-to-end tests.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::test {

struct Reply {
  char type = 0;            // first byte: + - : $ * % ~ > _ , # ( = |
  std::string str;          // simple string, error, bulk, verbatim, double, big number
  int64_t integer = 0;      // ':' and boolean '#' (1/0)
  bool null = false;        // $-1, *-1 or _
  std::vector<Reply> elems; // arrays, sets, pushes; maps flattened key, value, ...
  bool ok() const { return type != 0; }
  bool isError() const { return type == '-'; }
};

// Renders a reply as one line, e.g. [1, "a", (nil)], for assertion messages.
std::string Show(const Reply& r);

struct RespClient {
  int fd = -1;
  std::string buf;  // bytes read but not consumed
  int timeoutMs = 5000;

  RespClient() = default;
  RespClient(const RespClient&) = delete;
  RespClient& operator=(const RespClient&) = delete;
  ~RespClient();

  bool Connect(const std::string& host, int port);
  void Close();
  bool SendRaw(std::string_view bytes);
  bool Send(const std::vector<std::string>& args);
  // Reads one reply; type 0 on time-out or closed connection.
  Reply Read();
  Reply Cmd(const std::vector<std::string>& args);
  // Sends every command in one write, then reads one reply per command
  // (type 0 for those that did not arrive).
  std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& cmds);
  // Reads raw bytes until `n` are available or time-out.
  std::string ReadRaw(size_t n);
  // The next raw line, its line end included, skipping the lone newlines a
  // master sends to keep a link alive; "" on time-out.
  std::string ReadLine();
  // True when the peer closed the connection within the time-out.
  bool WaitClosed(int ms = 3000);
};

std::string EncodeCommand(const std::vector<std::string>& args);

// The value of the `name:` line of an INFO text; "" when it has none.
std::string InfoField(const std::string& info, const std::string& name);
// The same, read from the default INFO sections through `c`.
std::string InfoField(RespClient& c, const std::string& name);

// Parses one reply from the front of `buf`, calling `fill` to append more
// bytes when needed; consumes the reply's bytes. Type 0 when `fill` fails
// first or the bytes are not a reply.
Reply ReadReply(std::string& buf, const std::function<bool()>& fill);

}  // namespace velk::test
