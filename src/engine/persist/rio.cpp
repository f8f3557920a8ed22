// The byte stream and its three back ends.
#include "engine/persist/rio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "datastruct/stream/consumer.h"
#include "datastruct/stream/id.h"
#include "util/crc64.h"
#include "util/number.h"

namespace velk::engine {

namespace {

const util::Error kErrNotEnough = util::MakeError("ERR  not enough buffer to return len bytes");
const util::Error kErrAllBroken = util::MakeError("ERR all fds broken");
const util::Error kErrEOF = util::MakeError("unexpected end of file");

// The first failure stays in werr and is returned to each later write, sync or flush, so a stream
// that has lost bytes can't report success further on.
util::Error fileWriteOut(rioFile& f) {
  if (!f.werr.ok()) return f.werr;
  if (f.wbuf.empty()) return {};
  util::Error e = util::WriteAll(f.fd, {reinterpret_cast<const char*>(f.wbuf.data()), f.wbuf.size()});
  // The buffer is emptied even when the write failed. Its bytes are not tried again, and werr
  // keeps the loss from going unnoticed.
  f.wbuf.clear();
  if (!e.ok()) f.werr = e;
  return e;
}

util::Error fileSync(rioFile& f) {
  if (!f.werr.ok()) return f.werr;
  if (::fdatasync(f.fd) != 0) f.werr = util::ErrnoError(errno);
  return f.werr;
}

// Sends `len` bytes to every healthy descriptor of the set.
void fdsetSendSlice(rioFdset& s, const char* p, size_t len) {
  // fds and state run in parallel: state[j] is 0 while fds[j] is healthy, and otherwise the errno
  // that broke it. A broken descriptor is skipped for good, since bytes it missed would leave a
  // hole in its copy of the stream.
  for (int j = 0; j < s.numfds; j++) {
    if (s.state[j]) continue;
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(s.fds[j], p + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that takes no byte counts as broken.
        s.state[j] = n < 0 ? errno : EIO;
        break;
      }
      // A short write goes on from where it stopped: with 10 bytes to send and 4 taken, the next
      // call offers the 6 from offset 4.
      off += size_t(n);
    }
  }
}

int healthyCount(const rioFdset& s) {
  int n = 0;
  for (int st : s.state) n += st == 0;
  return n;
}

rio rioWithCalls(RioReadFn read, RioWriteFn write, RioFlushFn flush) {
  rio r;
  r.read = read;
  r.write = write;
  r.flush = flush;
  return r;
}

}  // namespace

// Builders.

rio NewRioWithFile(int fd) {
  rio r = rioWithCalls(rioFileRead, rioFileWrite, rioFileFlush);
  r.file = std::make_unique<rioFile>();
  r.file->fd = fd;
  // rioFileWrite never holds more than RIO_FILE_BUF bytes and clearing keeps the capacity, so this
  // one reservation spares the appends any regrowth.
  r.file->wbuf.reserve(RIO_FILE_BUF);
  return r;
}

rio NewRioWithBuffer(std::string bytes) {
  rio r = rioWithCalls(rioBufferRead, rioBufferWrite, rioBufferFlush);
  r.buffer = std::make_unique<rdbBuffer>();
  // The size must be taken before the string is moved from on the next line.
  r.input_limit = int64_t(bytes.size());
  r.buffer->ptr = std::move(bytes);
  return r;
}

rio NewRioWithFdset(const std::vector<int>& fds) {
  rio r = rioWithCalls(rioFdsetRead, rioFdsetWrite, rioFdsetFlush);
  r.fdset = std::make_unique<rioFdset>();
  r.fdset->fds = fds;
  r.fdset->state.assign(fds.size(), 0);
  r.fdset->numfds = int(fds.size());
  return r;
}

// Does nothing for the memory and descriptor-set streams, which have no rioFile.
void rioSetAutoSync(rio& r, int64_t bytes) {
  if (r.file) r.file->autosync = bytes;
}

// Chunked operations.

util::Error rioRead(rio& r, void* buf, size_t len, size_t* done) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t moved = 0;
  // Works in chunks of at most max_processing_chunk, so the checksum callback runs between them:
  // with a limit of 4, a 10-byte request moves as 4, 4 and 2. On failure `done` counts the whole
  // chunks finished, not bytes the back end moved within the failing one.
  while (moved < len) {
    size_t chunk = len - moved;
    if (r.max_processing_chunk > 0 && chunk > size_t(r.max_processing_chunk))
      chunk = size_t(r.max_processing_chunk);
    if (util::Error e = r.read(r, p + moved, chunk); !e.ok()) {
      if (done) *done = moved;
      return e;
    }
    // The checksum comes after the read because the bytes exist only then. loadTrailer counts on
    // this: it copies cksum before it reads the stored value, which would otherwise be summed in
    // too.
    if (r.update_cksum) r.update_cksum(r, p + moved, chunk);
    r.processed_bytes += int64_t(chunk);
    moved += chunk;
  }
  if (done) *done = moved;
  return {};
}

util::Error rioWrite(rio& r, const void* buf, size_t len, size_t* done) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t moved = 0;
  while (moved < len) {
    size_t chunk = len - moved;
    if (r.max_processing_chunk > 0 && chunk > size_t(r.max_processing_chunk))
      chunk = size_t(r.max_processing_chunk);
    // Summed before the bytes go out, so a chunk whose write fails is already in cksum, though not
    // in processed_bytes.
    if (r.update_cksum) r.update_cksum(r, p + moved, chunk);
    if (util::Error e = r.write(r, p + moved, chunk); !e.ok()) {
      if (done) *done = moved;
      return e;
    }
    r.processed_bytes += int64_t(chunk);
    moved += chunk;
  }
  if (done) *done = moved;
  return {};
}

util::Error rioFlush(rio& r) { return r.flush(r); }

// A negative input_limit means the length is unknown, and the answer is then INT64_MAX. Otherwise
// a limit of 100 with 30 bytes processed leaves 70. loadResizeDb caps its table sizes with this.
int64_t rioRemaining(const rio& r) {
  if (r.input_limit < 0) return INT64_MAX;
  return std::max<int64_t>(0, r.input_limit - r.processed_bytes);
}

// Continues from the current cksum, so the result doesn't depend on how the data was cut into
// chunks.
void rioGenericUpdateChecksum(rio& r, const void* buf, size_t len) { r.cksum = util::Crc64(r.cksum, buf, len); }

// File back end.

util::Error rioFileRead(rio& r, void* buf, size_t len) {
  rioFile& f = *r.file;
  auto* out = static_cast<uint8_t*>(buf);
  while (len > 0) {
    // Everything buffered has been handed out, which also holds before the first read, when both
    // are zero.
    if (f.rpos == f.rbuf.size()) {
      f.rbuf.resize(RIO_FILE_READ_BUF);
      ssize_t n;
      do n = ::read(f.fd, f.rbuf.data(), RIO_FILE_READ_BUF);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        // The buffer was resized to full length before the read; left so, the next call would
        // serve its filler as file data.
        f.rbuf.clear();
        f.rpos = 0;
        return util::ErrnoError(errno);
      }
      f.rbuf.resize(size_t(n));
      f.rpos = 0;
      if (n == 0) return kErrEOF;
    }
    size_t take = std::min(len, f.rbuf.size() - f.rpos);
    if (take) std::memcpy(out, f.rbuf.data() + f.rpos, take);
    f.rpos += take;
    out += take;
    len -= take;
  }
  return {};
}

util::Error rioFileWrite(rio& r, const void* buf, size_t len) {
  rioFile& f = *r.file;
  if (!f.werr.ok()) return f.werr;
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t left = len;
  while (left > 0) {
    // A buffer that is exactly full stays in memory until another byte arrives or a flush comes,
    // so the end of a save reaches the file only through rioFlush.
    size_t room = RIO_FILE_BUF - f.wbuf.size();
    if (room == 0) {
      if (util::Error e = fileWriteOut(f); !e.ok()) return e;
      continue;
    }
    size_t take = std::min(room, left);
    f.wbuf.insert(f.wbuf.end(), p, p + take);
    p += take;
    left -= take;
  }
  // `buffered` counts bytes accepted since the last autosync, not what wbuf holds now, so it goes
  // on growing when wbuf is written out in between.
  f.buffered += int64_t(len);
  if (f.autosync > 0 && f.buffered >= f.autosync) {
    // Failures stick in werr and come back from the next write or flush.
    if (fileWriteOut(f).ok()) fileSync(f);
    f.buffered = 0;
  }
  return {};
}

util::Error rioFileFlush(rio& r) {
  rioFile& f = *r.file;
  // The buffered bytes must reach the descriptor first, as fdatasync covers only what has been
  // written to it.
  if (util::Error e = fileWriteOut(f); !e.ok()) return e;
  return fileSync(f);
}

// Replica-socket back end.

util::Error rioFdsetWrite(rio& r, const void* buf, size_t len) {
  rioFdset& s = *r.fdset;
  // Small writes gather until they exceed RIO_FDSET_STAGE. A zero length is the flush signal from
  // rioFdsetFlush and sends whatever is staged.
  if (len > 0) {
    s.buf.append(static_cast<const char*>(buf), len);
    if (s.buf.size() <= RIO_FDSET_STAGE) return {};
  }
  size_t off = 0;
  while (off < s.buf.size()) {
    // A descriptor that fails during a slice counts as broken from the next.
    if (healthyCount(s) == 0) {
      s.buf.clear();
      return kErrAllBroken;
    }
    size_t slice = std::min(RIO_FDSET_SLICE, s.buf.size() - off);
    fdsetSendSlice(s, s.buf.data() + off, slice);
    // Advances by the slice whether or not each descriptor took it.
    s.pos += int64_t(slice);
    off += slice;
  }
  s.buf.clear();
  return {};
}

util::Error rioFdsetFlush(rio& r) { return rioFdsetWrite(r, nullptr, 0); }

util::Error rioFdsetRead(rio&, void*, size_t) { return {}; }

// Memory back end.

util::Error rioBufferRead(rio& r, void* buf, size_t len) {
  rdbBuffer& b = *r.buffer;
  // All or nothing: unlike the file back end, a request beyond the remaining bytes copies none of
  // them and leaves pos alone.
  if (b.ptr.size() - size_t(b.pos) < len) return kErrNotEnough;
  if (len == 0) return {};  // an empty buffer may have no bytes at all
  std::memcpy(buf, b.ptr.data() + b.pos, len);
  b.pos += int64_t(len);
  return {};
}

util::Error rioBufferWrite(rio& r, const void* buf, size_t len) {
  rdbBuffer& b = *r.buffer;
  b.ptr.append(static_cast<const char*>(buf), len);
  // A write moves the same pos that reads use.
  b.pos += int64_t(len);
  return {};
}

util::Error rioBufferFlush(rio&) { return {}; }

// Protocol writers.

namespace {

// The protocol writers return a byte count or -1; the error itself is left in r.err for the caller
// to fetch.
int64_t writeOrFail(rio& r, std::string_view s) {
  if (util::Error e = rioWrite(r, s.data(), s.size()); !e.ok()) {
    r.err = e;
    return -1;
  }
  return int64_t(s.size());
}

}  // namespace

int64_t rioWriteBulkCount(rio& r, char prefix, int64_t count) {
  char buf[32];
  buf[0] = prefix;
  // The last two bytes of buf are kept back for the line end. Prefix '$' and count 5 give
  // "$5\r\n", 4 bytes.
  auto res = std::to_chars(buf + 1, buf + sizeof(buf) - 2, count);
  *res.ptr++ = '\r';
  *res.ptr++ = '\n';
  return writeOrFail(r, std::string_view(buf, size_t(res.ptr - buf)));
}

int64_t rioWriteBulkString(rio& r, std::string_view s) {
  int64_t n = rioWriteBulkCount(r, '$', int64_t(s.size()));
  if (n < 0) return -1;
  if (!s.empty() && writeOrFail(r, s) < 0) return -1;
  if (writeOrFail(r, "\r\n") < 0) return -1;
  // "hello" counts 4 + 5 + 2 = 11 bytes; an empty string is "$0\r\n\r\n", 6 bytes.
  return n + int64_t(s.size()) + 2;
}

int64_t rioWriteBulkLongLong(rio& r, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), n);
  return rioWriteBulkString(r, std::string_view(buf, size_t(res.ptr - buf)));
}

int64_t rioWriteBulkDouble(rio& r, double d) {
  // NaN and the infinities get fixed spellings here, so WriteShortestDecimal sees only finite
  // values.
  if (std::isnan(d)) return rioWriteBulkString(r, "NaN");
  if (std::isinf(d)) return rioWriteBulkString(r, d > 0 ? "+Inf" : "-Inf");
  char buf[util::kShortestDecimalMax];
  return rioWriteBulkString(r, std::string_view(buf, size_t(util::WriteShortestDecimal(buf, d) - buf)));
}

int64_t rioWriteBulkStreamID(rio& r, const stream::ID& id) {
  char buf[stream::STREAM_ID_STR_LEN];
  size_t n = id.Format(buf);
  return rioWriteBulkString(r, std::string_view(buf, n));
}

int64_t rioWriteStreamPendingEntry(rio& r, std::string_view key, std::string_view group,
                                   const stream::Consumer& consumer, const stream::NACK& nack,
                                   const uint8_t* rawid) {
  stream::ID id;
  id.Decode(rawid);
  int64_t total = 0;
  // Once a write fails the total stays at -1, even if a later one succeeds.
  auto add = [&](int64_t n) {
    if (n < 0 || total < 0) {
      total = -1;
      return;
    }
    total += n;
  };
  // The count must match the bulk strings that follow, from XCLAIM to FORCE: a reader takes
  // exactly that many as one command, so adding or dropping an argument means changing it too.
  add(rioWriteBulkCount(r, '*', 12));
  add(rioWriteBulkString(r, "XCLAIM"));
  add(rioWriteBulkString(r, key));
  add(rioWriteBulkString(r, group));
  add(rioWriteBulkString(r, consumer.Name));
  add(rioWriteBulkString(r, "0"));
  add(rioWriteBulkStreamID(r, id));
  add(rioWriteBulkString(r, "TIME"));
  add(rioWriteBulkLongLong(r, nack.Delivery_time));
  add(rioWriteBulkString(r, "RETRYCOUNT"));
  add(rioWriteBulkLongLong(r, int64_t(nack.Delivery_count)));
  add(rioWriteBulkString(r, "JUSTID"));
  add(rioWriteBulkString(r, "FORCE"));
  return total;
}

}  // namespace velk::engine
