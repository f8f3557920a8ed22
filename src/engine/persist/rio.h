#pragma once
// The byte stream under snapshot saves and loads, DUMP, RESTORE and MIGRATE:
// chunked reads and writes over a file, a set of replica sockets or a
// memory buffer, with a running CRC-64 through an optional hook and writers
// of protocol bulk strings and array headers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velk::stream {
struct Consumer;
struct NACK;
struct ID;
}  // namespace velk::stream

namespace velk::engine {

struct rio;

// Back-end operations: a read fills the whole buffer or fails.
using RioReadFn = util::Error (*)(rio& r, void* buf, size_t len);
using RioWriteFn = util::Error (*)(rio& r, const void* buf, size_t len);
using RioFlushFn = util::Error (*)(rio& r);

// Block size of the file back end's buffered writer, and of its reader.
inline constexpr size_t RIO_FILE_BUF = 4096;
inline constexpr size_t RIO_FILE_READ_BUF = 65536;
// Default automatic sync interval of a file stream.
inline constexpr int64_t RIO_FILE_AUTOSYNC = 33554432;
// Staging size and slice size of the replica-socket back end.
inline constexpr size_t RIO_FDSET_STAGE = 16384;
inline constexpr size_t RIO_FDSET_SLICE = 1024;
// Bound of each back-end call while loading.
inline constexpr int64_t loading_process_events_interval_bytes = 2097152;

struct rioFile {
  int fd = -1;
  int64_t buffered = 0;  // bytes accepted since the last automatic sync
  int64_t autosync = RIO_FILE_AUTOSYNC;
  std::vector<uint8_t> wbuf;  // pending output, at most RIO_FILE_BUF
  util::Error werr;           // sticky write-out or sync failure
  std::vector<uint8_t> rbuf;  // input block
  size_t rpos = 0;
};

struct rioFdset {
  std::vector<int> fds;
  std::vector<int> state;  // 0 healthy, else the errno of the first failed write
  int numfds = 0;
  int64_t pos = 0;
  std::string buf;
};

struct rdbBuffer {
  std::string ptr;
  int64_t pos = 0;
};

struct rio {
  uint64_t cksum = 0;
  int64_t processed_bytes = 0;
  int64_t max_processing_chunk = 0;
  RioReadFn read = nullptr;
  RioWriteFn write = nullptr;
  RioFlushFn flush = nullptr;
  void (*update_cksum)(rio& r, const void* buf, size_t len) = nullptr;
  std::unique_ptr<rioFdset> fdset;
  std::unique_ptr<rioFile> file;
  std::unique_ptr<rdbBuffer> buffer;
  // Bytes a reader can still be given from the start (-1: unknown); loads
  // size nothing beyond what is left.
  int64_t input_limit = -1;
  // Whether strings above 20 bytes may be written compressed.
  bool compress = false;
  // The last failure of a writer or reader built on this stream.
  util::Error err;
  // Scratch room of the string readers, kept across records.
  std::string scratchText, scratchLzf;
};

// Builders.
rio NewRioWithFile(int fd);
// A memory stream: empty for writing, or reading `bytes` from the start.
rio NewRioWithBuffer(std::string bytes = {});
rio NewRioWithFdset(const std::vector<int>& fds);

void rioSetAutoSync(rio& r, int64_t bytes);

// Chunked operations; `done` (when given) gets the bytes moved before a
// failure, or all of them.
util::Error rioRead(rio& r, void* buf, size_t len, size_t* done = nullptr);
// The same for a read the file back end's block already holds, without the
// chunked path's calls; false (nothing moved) otherwise.
bool rioReadBuffered(rio& r, void* buf, size_t len);
util::Error rioWrite(rio& r, const void* buf, size_t len, size_t* done = nullptr);
util::Error rioFlush(rio& r);
// Bytes a reader can still deliver (INT64_MAX when unknown).
int64_t rioRemaining(const rio& r);

void rioGenericUpdateChecksum(rio& r, const void* buf, size_t len);

// Back ends.
util::Error rioFileRead(rio& r, void* buf, size_t len);

inline bool rioReadBuffered(rio& r, void* buf, size_t len) {
  rioFile* f = r.file.get();
  if (!f || r.read != rioFileRead || f->rbuf.size() - f->rpos < len) return false;
  if (r.max_processing_chunk > 0 && len > size_t(r.max_processing_chunk)) return false;
  if (len) std::memcpy(buf, f->rbuf.data() + f->rpos, len);
  f->rpos += len;
  if (r.update_cksum) r.update_cksum(r, buf, len);
  r.processed_bytes += int64_t(len);
  return true;
}
util::Error rioFileWrite(rio& r, const void* buf, size_t len);
util::Error rioFileFlush(rio& r);
util::Error rioFdsetRead(rio& r, void* buf, size_t len);
util::Error rioFdsetWrite(rio& r, const void* buf, size_t len);
util::Error rioFdsetFlush(rio& r);
util::Error rioBufferRead(rio& r, void* buf, size_t len);
util::Error rioBufferWrite(rio& r, const void* buf, size_t len);
util::Error rioBufferFlush(rio& r);

// Protocol writers: the bytes written, or -1 with r.err set.
int64_t rioWriteBulkCount(rio& r, char prefix, int64_t count);
int64_t rioWriteBulkString(rio& r, std::string_view s);
int64_t rioWriteBulkLongLong(rio& r, int64_t n);
int64_t rioWriteBulkDouble(rio& r, double d);
int64_t rioWriteBulkStreamID(rio& r, const stream::ID& id);
int64_t rioWriteStreamPendingEntry(rio& r, std::string_view key, std::string_view group,
                                   const stream::Consumer& consumer, const stream::NACK& nack,
                                   const uint8_t* rawid);

}  // namespace velk::engine
