// WAIT latency against a master with replicas: N rounds of SET then
// WAIT <replicas> <timeout>, each exchange timed on its own; optionally with
// W writer connections keeping pipelined SETs in flight the whole time.
// Prints the median and the 99th percentile of both in microseconds.
// Build: g++ -O2 -std=c++20 -pthread waitlat.cpp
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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The settings of one run. replicas is both the count that WAIT asks for and the count its answer
// must show.
struct Options {
  int port = 6379;
  int rounds = 1000;
  int writers = 0;
  int pipeline = 16;
  int replicas = 1;
  int timeoutMs = 1000;
};

// Connects to the loopback address and returns the descriptor, which the caller closes. On failure
// it returns -1 and leaves no socket open.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, a small request could be held back to be joined with later data, and that delay
  // would show up in the latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Goes on after a partial write until all of s is handed over. False means the connection can no
// longer be used, as part of a request may already be out.
bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `replies` complete lines (single-line replies only) arrived;
// the last one goes to `last`.
bool readReplies(int fd, int replies, std::string* last) {
  // Kept across reads, because a reply may be split between two of them, for example ":1" in one
  // and its line end in the next.
  std::string line;
  char buf[4096];
  while (replies > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; i++) {
      line += buf[i];
      if (buf[i] != '\n') continue;
      // The stored line keeps its line end, which the comparison in timeRounds counts on. Callers
      // await exactly as many replies as they sent requests, so nothing should follow the last
      // line in the buffer.
      if (--replies == 0 && last) *last = line;
      line.clear();
    }
  }
  return true;
}

// Encodes a request as an array of length-prefixed strings. SET waitlat:key v becomes *3, $3, SET,
// $11, waitlat:key, $1, v, each followed by CR LF. Lengths are in bytes.
std::string command(std::initializer_list<std::string> args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

using Clock = std::chrono::steady_clock;

double usSince(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Each round times the SET's exchange and then the WAIT's.
bool timeRounds(int fd, const Options& o, std::vector<double>* setUs, std::vector<double>* waitUs) {
  // Both requests are built before the loop, so that formatting them is not part of the timing.
  const std::string set = command({"SET", "waitlat:key", "v"});
  const std::string wait = command({"WAIT", std::to_string(o.replicas), std::to_string(o.timeoutMs)});
  const std::string want = ":" + std::to_string(o.replicas) + "\r\n";
  std::string last;
  for (int i = 0; i < o.rounds; i++) {
    auto t = Clock::now();
    if (!sendAll(fd, set) || !readReplies(fd, 1, &last)) return false;
    setUs->push_back(usSince(t));
    // The clock starts afresh here, so that storing the SET's sample does not count towards the
    // WAIT.
    t = Clock::now();
    if (!sendAll(fd, wait) || !readReplies(fd, 1, &last)) return false;
    waitUs->push_back(usSince(t));
    // The answer must be exactly the count asked for, ":1" by default. A timeout that leaves fewer
    // replicas confirmed ends the run, and so does a higher count.
    if (last != want) {
      std::fprintf(stderr, "WAIT answered %s", last.c_str());
      return false;
    }
  }
  return true;
}

// Load in the background on a connection of its own. The id in the key names keeps writers from
// setting each other's keys, and one that cannot connect ends quietly.
void writer(int port, int pipeline, const std::atomic<bool>* stop, int id) {
  int fd = dial(port);
  if (fd < 0) return;
  std::string batch;
  for (int i = 0; i < pipeline; i++)
    batch += command({"SET", "waitlat:w" + std::to_string(id) + ":" + std::to_string(i), "xxxxxxxxxxxxxxxx"});
  // The stop flag is looked at between batches, so a normal end comes after all replies to the
  // last batch are read.
  while (!stop->load() && sendAll(fd, batch) && readReplies(fd, pipeline, nullptr)) {
  }
  ::close(fd);
}

// Takes the samples by value because it sorts them. The index is rounded to the nearest rank: with
// 1000 samples, 0.99 gives 989.51 and so index 989, while 1.0 gives index 999, the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int intArg(const char* s) { return std::atoi(s); }

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = intArg(argv[i + 1]);
    if (k == "--port") o.port = v;
    else if (k == "--rounds") o.rounds = v;
    else if (k == "--writers") o.writers = v;
    else if (k == "--pipeline") o.pipeline = v;
    else if (k == "--replicas") o.replicas = v;
    else if (k == "--timeout") o.timeoutMs = v;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < o.writers; i++) writers.emplace_back(writer, o.port, o.pipeline, &stop, i);
  int fd = dial(o.port);
  if (fd < 0) {
    std::fprintf(stderr, "cannot connect to port %d\n", o.port);
    return 1;
  }
  std::vector<double> setUs, waitUs;
  bool ok = timeRounds(fd, o, &setUs, &waitUs);
  // The writers hold a pointer to stop and must be joined before main returns, so this happens
  // whether or not the rounds succeeded.
  stop.store(true);
  for (std::thread& t : writers) t.join();
  ::close(fd);
  // Percentiles are printed only for a complete run, in which both vectors hold one sample for
  // each round.
  if (!ok) return 1;
  std::printf(
      "writers=%d set_p50_us=%.0f set_p99_us=%.0f wait_p50_us=%.0f wait_p99_us=%.0f wait_max_us=%.0f "
      "ratio_p50=%.2f\n",
      o.writers, percentile(setUs, 0.5), percentile(setUs, 0.99), percentile(waitUs, 0.5), percentile(waitUs, 0.99),
      percentile(waitUs, 1.0), percentile(waitUs, 0.5) / percentile(setUs, 0.5));
  return 0;
}
