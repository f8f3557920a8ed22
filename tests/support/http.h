#pragma once
// Plain TCP and HTTP/1.0 exchanges with a server's side ports.
#include <string>

namespace velk::test {

// A connected socket to `port` on 127.0.0.1, or -1.
int Dial(int port);

// Reads `fd` until the peer closes or `ms` passed, then closes it: all that
// arrived ("" when nothing did).
std::string ReadToClose(int fd, int ms = 5000);

// Sends `req` (then ends the write side when `shutWrite`) and reads until
// the peer closes or `ms` passed; "" when nothing answered.
std::string HttpExchange(int port, const std::string& req, int ms = 5000, bool shutWrite = false);

// One HTTP/1.0 GET of `path`: the whole answer, or "".
std::string HttpGet(int port, const std::string& path);

// HttpGet, tried until something answers.
std::string WaitHttp(int port, const std::string& path);

}  // namespace velk::test
