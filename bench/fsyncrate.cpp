// Data syncs a second from one writer: 64-byte appends to a scratch file in
// the given directory, each followed by fdatasync, for the given seconds.
// Usage: fsyncrate DIR [seconds]; prints fdatasync_per_sec=N.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fsyncrate DIR [seconds]\n");
    return 2;
  }
  std::string path = std::string(argv[1]) + "/fsyncrate.tmp";
  double secs = argc > 2 ? std::atof(argv[2]) : 1.0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  char block[64] = {};
  long n = 0;
  auto start = std::chrono::steady_clock::now();
  double spent = 0;
  while (spent < secs) {
    if (::write(fd, block, sizeof block) != ssize_t(sizeof block) || ::fdatasync(fd) != 0) {
      std::perror("write/fdatasync");
      return 1;
    }
    n++;
    spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(fd);
  ::unlink(path.c_str());
  std::printf("fdatasync_per_sec=%.0f\n", double(n) / spent);
  return 0;
}
