// The longest pause a steady writer sees while a large set is deleted.
// Fills set "big" with N members, then one client writes small values one
// after another while another deletes the set (UNLINK, DEL, or FLUSHALL
// ASYNC, which hands the whole table to the worker; FLUSHKEYS fills N
// string keys instead and flushes them the same way; FLUSHSYNC is FLUSHALL
// without ASYNC); prints the longest and the 99.9th percentile gap between
// two replies, over the delete and the given seconds after it, and the
// longest the writer waited after the delete's reply (a delete done on the
// loop takes its time; nothing should follow it). FLUSHTTL fills keys with
// a time to live, so the expiry table is freed too; FLUSHCLUSTER fills keys
// of one slot on a cluster node (started with ClusterEnabled), claiming
// every slot first, so the slot-to-key index is freed too; ZUNLINK unlinks
// a sorted set of N members.
// Usage: lazyfree_gap PORT MEMBERS UNLINK|DEL|FLUSHALL|FLUSHKEYS|FLUSHTTL|FLUSHCLUSTER|FLUSHSYNC|ZUNLINK SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string encode(const std::vector<std::string>& args) {
  std::string s = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return s;
}

void sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) exit(1);
    off += size_t(n);
  }
}

// Reads until `lines` reply lines (simple or integer replies) arrived.
void readLines(int fd, size_t lines) {
  char buf[65536];
  size_t seen = 0;
  while (seen < lines) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) exit(1);
    for (ssize_t i = 0; i < n; i++) seen += buf[i] == '\n';
  }
}

// One reply line, without its line end.
std::string readLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Claims every slot and waits until the node serves them.
void claimSlots(int fd) {
  std::vector<std::string> add = {"CLUSTER", "ADDSLOTS"};
  for (int slot = 0; slot < 16384; slot++) add.push_back(std::to_string(slot));
  sendAll(fd, encode(add));
  readLine(fd);
  for (;;) {
    sendAll(fd, encode({"SET", "{t}probe", "1"}));
    if (readLine(fd) == "+OK") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The commands that add members at..at+999 for the given delete.
void fillCommands(const std::string& del, long at, long members, std::string* out, size_t* count) {
  const bool keys = del == "FLUSHKEYS" || del == "FLUSHCLUSTER";
  if (del == "FLUSHTTL") {
    for (long j = at; j < at + 1000 && j < members; j++, ++*count)
      *out += encode({"SET", "member:" + std::to_string(j), "v", "EX", "100000"});
    return;
  }
  std::vector<std::string> add = {keys ? "MSET" : del == "ZUNLINK" ? "ZADD" : "SADD"};
  if (!keys) add.push_back("big");
  for (long j = at; j < at + 1000 && j < members; j++) {
    if (del == "ZUNLINK") add.push_back(std::to_string(j % 9973));
    add.push_back((del == "FLUSHCLUSTER" ? "{t}member:" : "member:") + std::to_string(j));
    if (keys) add.push_back("v");
  }
  *out += encode(add);
  ++*count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT MEMBERS UNLINK|DEL|FLUSHALL|FLUSHKEYS|FLUSHSYNC SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long members = std::atol(argv[2]);
  const std::string del = argv[3];
  const int seconds = std::atoi(argv[4]);
  int fill = dial(port);
  if (del == "FLUSHCLUSTER") claimSlots(fill);
  size_t batch = 0, replies = 0;
  std::string out;
  for (long at = 0; at < members; at += 1000) {
    fillCommands(del, at, members, &out, &replies);
    if (++batch == 100) {
      sendAll(fill, out);
      readLines(fill, replies);
      out.clear();
      batch = replies = 0;
    }
  }
  if (batch) {
    sendAll(fill, out);
    readLines(fill, replies);
  }
  std::atomic<bool> stop{false};
  std::vector<long> gapsUs;
  std::atomic<long> worstAtUs{0}, afterReplyUs{0};
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> answeredAt{Clock::time_point::max().time_since_epoch().count()};
  std::chrono::steady_clock::time_point t0;
  std::thread writer([&] {
    int w = dial(port);
    const std::string set = encode({"SET", "steady", "1"});
    auto last = std::chrono::steady_clock::now();
    long maxSeen = 0;
    while (!stop.load()) {
      sendAll(w, set);
      readLines(w, 1);
      auto now = std::chrono::steady_clock::now();
      const long gap = long(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
      if (gap > maxSeen) {
        maxSeen = gap;
        worstAtUs = long(std::chrono::duration_cast<std::chrono::microseconds>(last - t0).count());
      }
      const auto since = std::max(last, Clock::time_point(Clock::duration(answeredAt.load())));
      const long waited = long(std::chrono::duration_cast<std::chrono::microseconds>(now - since).count());
      if (waited > afterReplyUs.load()) afterReplyUs = waited;
      gapsUs.push_back(gap);
      last = now;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t0 = std::chrono::steady_clock::now();
  const bool flush = del.rfind("FLUSH", 0) == 0;
  const std::vector<std::string> cmd = del == "FLUSHSYNC" ? std::vector<std::string>{"FLUSHALL"}
                                      : flush               ? std::vector<std::string>{"FLUSHALL", "ASYNC"}
                                      : del == "ZUNLINK"    ? std::vector<std::string>{"UNLINK", "big"}
                                                            : std::vector<std::string>{del, "big"};
  sendAll(fill, encode(cmd));
  readLines(fill, 1);
  auto answered = std::chrono::steady_clock::now();
  answeredAt = answered.time_since_epoch().count();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  writer.join();
  std::sort(gapsUs.begin(), gapsUs.end());
  const long p999 = gapsUs.empty() ? 0 : gapsUs[gapsUs.size() * 999 / 1000];
  std::printf("%s of %ld members answered in %.1f ms; writer: %zu replies, longest gap %.1f ms, p99.9 %.2f ms, the longest starting %.1f ms after the delete; after the reply %.1f ms\n",
              del.c_str(), members,
              std::chrono::duration_cast<std::chrono::microseconds>(answered - t0).count() / 1000.0, gapsUs.size(),
              gapsUs.empty() ? 0.0 : gapsUs.back() / 1000.0, p999 / 1000.0, worstAtUs.load() / 1000.0,
              afterReplyUs.load() / 1000.0);
  return 0;
}
