/*
 * Checks the rio streams over the three back ends built here: a memory buffer, a set of
 * descriptors and a file. A test creates a rio, may swap its function pointers or limits, then
 * reads or writes through the common functions. It judges the result by the bytes that come out,
 * the error and the counters in the rio. Descriptor and file writes are staged first, so what is
 * still held back matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <string>
#include <vector>

#include "datastruct/stream/consumer.h"
#include "datastruct/stream/id.h"
#include "engine/persist/rio.h"

namespace velk::engine {
namespace {

// A read that cannot be met in full takes nothing: asking for 4 of 3 bytes leaves the position at
// 0, so the read of 3 still gets the whole text.
TEST(Rio, BufferReadShortFailsAndKeepsPosition) {
  rio r = NewRioWithBuffer("abc");
  char out[4] = {};
  util::Error e = rioRead(r, out, 4);
  EXPECT_EQ(e.Text(), "ERR  not enough buffer to return len bytes");
  EXPECT_EQ(r.buffer->pos, 0);
  EXPECT_TRUE((rioRead(r, out, 3)).ok());
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(rioRemaining(r), 0);
}

// A back end that counts its calls and fails the third.
struct CountingBackEnd {
  static inline int reads = 0, hooks = 0;
  static util::Error read(rio&, void*, size_t len) {
    reads++;
    EXPECT_LE(len, size_t(2 << 20));
    if (reads == 3) return util::MakeError("boom");
    return {};
  }
  static void hook(rio&, const void*, size_t) { hooks++; }
};

// 5 MiB in chunks of at most 2 MiB makes calls of 2, 2 and 1 MiB. The third fails, so 4 MiB are
// reported as done and counted as processed, and the checksum hook has run only for the two chunks
// that succeeded.
TEST(Rio, ChunkedReadStopsAtTheFailedChunk) {
  rio r = NewRioWithBuffer();
  r.read = CountingBackEnd::read;
  r.update_cksum = CountingBackEnd::hook;
  r.max_processing_chunk = 2 << 20;
  std::vector<char> big(5 << 20);
  size_t done = 0;
  util::Error e = rioRead(r, big.data(), big.size(), &done);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(done, size_t(4 << 20));
  EXPECT_EQ(CountingBackEnd::reads, 3);
  EXPECT_EQ(CountingBackEnd::hooks, 2);
  EXPECT_EQ(r.processed_bytes, int64_t(4 << 20));
}

// The length counts the payload without its closing line break. 1e20 must come out as 21 plain
// digits with no exponent.
TEST(Rio, BulkWriters) {
  struct Case {
    void (*write)(rio&);
    std::string want;
  } cases[] = {
      {[](rio& r) { rioWriteBulkString(r, ""); }, "$0\r\n\r\n"},
      {[](rio& r) { rioWriteBulkString(r, "ab"); }, "$2\r\nab\r\n"},
      {[](rio& r) { rioWriteBulkCount(r, '*', 3); }, "*3\r\n"},
      {[](rio& r) { rioWriteBulkLongLong(r, -42); }, "$3\r\n-42\r\n"},
      {[](rio& r) { rioWriteBulkDouble(r, 1.5); }, "$3\r\n1.5\r\n"},
      {[](rio& r) { rioWriteBulkDouble(r, 1e20); }, "$21\r\n100000000000000000000\r\n"},
      {[](rio& r) { rioWriteBulkDouble(r, -1.0 / 0.0); }, "$4\r\n-Inf\r\n"},
      {[](rio& r) { rioWriteBulkStreamID(r, stream::ID{5, 7}); }, "$3\r\n5-7\r\n"},
  };
  for (const auto& c : cases) {
    rio r = NewRioWithBuffer();
    c.write(r);
    EXPECT_EQ(r.buffer->ptr, c.want);
  }
}

TEST(Rio, PendingEntryIsAFullXclaim) {
  rio r = NewRioWithBuffer();
  stream::Consumer consumer;
  consumer.Name = "alice";
  stream::NACK nack;
  nack.Delivery_time = 1000;
  nack.Delivery_count = 3;
  uint8_t raw[16];
  stream::ID{1, 2}.Encode(raw);
  int64_t n = rioWriteStreamPendingEntry(r, "k", "g", consumer, nack, raw);
  std::string want =
      "*12\r\n$6\r\nXCLAIM\r\n$1\r\nk\r\n$1\r\ng\r\n$5\r\nalice\r\n$1\r\n0\r\n$3\r\n1-2\r\n$4\r\nTIME\r\n"
      "$4\r\n1000\r\n$10\r\nRETRYCOUNT\r\n$1\r\n3\r\n$6\r\nJUSTID\r\n$5\r\nFORCE\r\n";
  EXPECT_EQ(r.buffer->ptr, want);
  EXPECT_EQ(n, int64_t(want.size()));
}

// The checksum carries over from one write to the next, so splitting the nine digits into 4 and 5
// bytes must not change it.
TEST(Rio, ChecksumHookFollowsWrites) {
  rio r = NewRioWithBuffer();
  r.update_cksum = rioGenericUpdateChecksum;
  rioWrite(r, "1234", 4);
  rioWrite(r, "56789", 5);
  EXPECT_EQ(r.cksum, 0xe9c6d914c4b8d9caULL);
}

// Takes whatever has arrived without waiting, so an empty result means that nothing was sent yet.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
  return out;
}

// SIGPIPE is ignored because a write to a closed peer would otherwise end the process instead of
// returning an error.
TEST(Rio, FdsetStagesThenSendsToEveryHealthyDescriptor) {
  ::signal(SIGPIPE, SIG_IGN);
  int p[3][2];
  for (auto& sp : p) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  for (auto& sp : p) {
    // Nobody reads while rioWrite runs, so the socket buffers must have room for a whole write.
    int size = 1 << 20;
    ::setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  rio r = NewRioWithFdset({p[0][0], p[1][0], p[2][0]});
  EXPECT_TRUE((rioWrite(r, "0123456789", 10)).ok());
  // The 10 bytes are only staged; the 20000 that follow push them out together, hence 20010 at
  // each peer.
  EXPECT_EQ(drain(p[0][1]), "");
  std::string first(20000, 'a');
  EXPECT_TRUE((rioWrite(r, first.data(), first.size())).ok());
  EXPECT_EQ(drain(p[0][1]).size(), 20010u);
  EXPECT_EQ(drain(p[2][1]).size(), 20010u);
  EXPECT_EQ(drain(p[1][1]).size(), 20010u);
  EXPECT_EQ(r.fdset->pos, 20010);
  // The second descriptor breaks mid-stream; the others keep receiving.
  ::close(p[1][1]);
  std::string second(20000, 'b');
  EXPECT_TRUE((rioWrite(r, second.data(), second.size())).ok());
  EXPECT_NE(r.fdset->state[1], 0);
  EXPECT_EQ(r.fdset->state[0], 0);
  EXPECT_EQ(drain(p[0][1]), second);
  EXPECT_EQ(drain(p[2][1]), second);
  // All broken before a slice starts: the write fails.
  ::close(p[0][1]);
  ::close(p[2][1]);
  // They break in the first slice; the next slice finds none healthy.
  util::Error e = rioWrite(r, second.data(), second.size());
  EXPECT_EQ(e.Text(), "ERR all fds broken");
  EXPECT_TRUE((rioFdsetRead(r, nullptr, 0)).ok());
  for (auto& sp : p) ::close(sp[0]);
}

TEST(Rio, FileWritesAutosyncsAndReadsBack) {
  char path[] = "/tmp/velk-rio-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  rio w = NewRioWithFile(fd);
  rioSetAutoSync(w, 5000);
  std::string data(12000, 'x');
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
  // 3000 bytes stay under the interval of 5000; the next 3000 make 6000, which passes it and
  // resets the count.
  ASSERT_TRUE((rioWrite(w, data.data(), 3000)).ok());
  EXPECT_EQ(w.file->buffered, 3000);
  ASSERT_TRUE((rioWrite(w, data.data() + 3000, 3000)).ok());
  EXPECT_EQ(w.file->buffered, 0);  // synced after passing the interval
  ASSERT_TRUE((rioWrite(w, data.data() + 6000, 6000)).ok());
  ASSERT_TRUE((rioFlush(w)).ok());
  // Writer and reader share one descriptor and thus one file offset, so the flush must come before
  // the rewind.
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  rio rd = NewRioWithFile(fd);
  std::string back(12000, '\0');
  ASSERT_TRUE((rioRead(rd, back.data(), back.size())).ok());
  EXPECT_EQ(back, data);
  char extra;
  EXPECT_FALSE((rioRead(rd, &extra, 1)).ok());
  ::close(fd);
  ::unlink(path);
}

TEST(Rio, FileWriteFailureSticks) {
  // Writes to this device fail for lack of space, so an error arises only when staged data is
  // really written: 4000 bytes stay under the interval of 4096, 5000 do not.
  int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  rio w = NewRioWithFile(fd);
  rioSetAutoSync(w, 4096);
  std::string data(5000, 'x');
  EXPECT_TRUE((rioWrite(w, data.data(), 4000)).ok());
  // The write-out inside the automatic sync fails silently here ...
  rioWrite(w, data.data(), 1000);
  // ... and every later write and the flush report it.
  EXPECT_FALSE((rioWrite(w, "x", 1)).ok());
  EXPECT_FALSE((rioFlush(w)).ok());
  ::close(fd);
}

}  // namespace
}  // namespace velk::engine
