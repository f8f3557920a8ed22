// Blocking ping-pong: two connections hand one element back and forth
// through BLPOP and LPUSH on two keys, while --idle other connections wait
// in BLPOP on keys nobody pushes to. Prints ops_per_sec=N (round trips of
// one LPUSH plus one served BLPOP each).
// Build: g++ -O2 -std=c++20 -pthread blockpp.cpp
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

void send(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) std::exit(1);
    off += static_cast<size_t>(n);
  }
}

// Lines of the complete reply at `pos` (an integer is one line, an array
// of two bulk strings five), or 0 while it is incomplete.
size_t replyEnd(const std::string& buf, size_t pos) {
  size_t lines = buf[pos] == '*' ? 5 : 1;
  size_t p = pos;
  for (size_t l = 0; l < lines; l++) {
    size_t e = buf.find("\r\n", p);
    if (e == std::string::npos) return 0;
    p = e + 2;
  }
  return p;
}

// Reads until `n` replies have arrived and drops them from `buf`.
void readReplies(int fd, int n, std::string& buf) {
  size_t pos = 0;
  while (n > 0) {
    size_t end = pos < buf.size() ? replyEnd(buf, pos) : 0;
    if (end) {
      pos = end;
      n--;
      continue;
    }
    char tmp[4096];
    ssize_t r = ::read(fd, tmp, sizeof tmp);
    if (r <= 0) std::exit(1);
    buf.append(tmp, static_cast<size_t>(r));
  }
  buf.erase(0, pos);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 6359, idle = 0;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = std::atoi(argv[i + 1]);
    else if (k == "--idle") idle = std::atoi(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::vector<int> waiters;
  for (int i = 0; i < idle; i++) {
    int fd = dial(port);
    send(fd, encode({"BLPOP", "idle:" + std::to_string(i), "0"}));
    waiters.push_back(fd);
  }
  int a = dial(port), b = dial(port);
  std::string abuf, bbuf;
  send(a, encode({"DEL", "pp:a", "pp:b"}));
  readReplies(a, 1, abuf);
  // b waits on pp:a; a pushes to pp:a and then waits on pp:b, which b fills.
  const std::string waitA = encode({"BLPOP", "pp:a", "0"}), pushA = encode({"LPUSH", "pp:a", "x"});
  const std::string waitB = encode({"BLPOP", "pp:b", "0"}), pushB = encode({"LPUSH", "pp:b", "x"});
  long rounds = 0;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  send(b, waitA);
  while (std::chrono::steady_clock::now() < until) {
    send(a, pushA + waitB);
    readReplies(a, 1, abuf);  // LPUSH's count
    readReplies(b, 1, bbuf);  // b's BLPOP served
    send(b, pushB + waitA);
    readReplies(b, 1, bbuf);
    readReplies(a, 1, abuf);  // a's BLPOP served
    rounds += 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ops_per_sec=%.0f idle=%d\n", rounds / secs, idle);
  for (int fd : waiters) ::close(fd);
  ::close(a);
  ::close(b);
  return 0;
}
