// The reply buffers: the fixed buffer, the list of blocks, deferred lengths
// and the output limits.
#include "engine/net/networking.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/reply.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/batchio.h"
#include "util/shared.h"
#include "util/spinlock.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using util::Shared;

const clientBufferLimitsConfig client_obuf_limits[CLIENT_TYPE_OBUF_COUNT] = {
    {0, 0, 0},
    {268435456, 67108864, 60},
    {33554432, 8388608, 60},
};

// Reply buffers.

bool ClientHasPendingReplies(const Client* c) { return c->bufpos > 0 || !c->reply.empty(); }

namespace {

// Output may be added to a connected client: it is queued for writing (or
// noted by the reply gate) as its kind allows.
bool prepareOutput(Client* c) {
  if (!c->conn || c->fd <= 0) return false;
  if (c->out_gate >= 0) {
    ReplyGateNote(c);
    return true;
  }
  if (!ClientHasPendingReplies(c) && !c->HasFlags(CLIENT_PENDING_READ)) clientInstallWriteHandler(c);
  return true;
}

// A connection-less client with a cap takes no more output past it: its
// reply stops there instead.
bool withinCap(Client* c, int64_t blockSize) {
  if (c->replyCap == 0 || getClientOutputBufferMemoryUsage(c) + blockSize <= c->replyCap) return true;
  c->replyStopped = true;
  return false;
}

const clientBufferLimitsConfig& limitsOf(const Client* c) {
  int cls = c->GetClientType();
  if (cls == CLIENT_TYPE_MASTER) cls = CLIENT_TYPE_NORMAL;
  return client_obuf_limits[cls];
}

// The pending output at which a client is closed: its class's hard limit,
// the ceiling for a class without one (or with a larger one), less before
// authentication.
int64_t hardLimitOf(const Client* c, const clientBufferLimitsConfig& l) {
  int64_t limit = CLIENT_OUTPUT_HARD_CEILING;
  if (l.hard_limit_bytes > 0) limit = std::min(limit, l.hard_limit_bytes);
  if (!c->HasFlags(CLIENT_MASTER) && ClientBeforeAuthentication(c)) limit = std::min(limit, CLIENT_UNAUTH_OUTPUT_LIMIT);
  return limit;
}

// Bytes the client's reply mode keeps from being made count as if made:
// where they would have passed its output limit the reply stops.
void countUnsentReply(Client* c, size_t n) {
  if (!c->HasFlags(CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP) || !c->conn) return;
  c->unsentBytes += static_cast<int64_t>(n);
  const int64_t used = getClientOutputBufferMemoryUsage(c) + c->unsentBytes;
  // No limit is below the unauthenticated one: short replies cost one test.
  if (used >= CLIENT_UNAUTH_OUTPUT_LIMIT && used >= hardLimitOf(c, limitsOf(c))) c->replyStopped = true;
}

void appendOutput(Client* c, std::string_view bytes) {
  if (c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) return;
  if (c->reply.empty() && c->hasBuf &&
      static_cast<int64_t>(bytes.size()) <= PROTO_REPLY_CHUNK_BYTES - c->bufpos) {
    std::memcpy(c->buf + c->bufpos, bytes.data(), bytes.size());
    c->bufpos += static_cast<int64_t>(bytes.size());
    return;
  }
  _addReplyProtoToList(c, bytes);
}

}  // namespace

bool prepareClientToWrite(Client* c) {
  constexpr CLIENT_FLAG refuse = CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP | CLIENT_MASTER |
                                 CLIENT_SLAVE | CLIENT_LUA | CLIENT_MODULE;
  if (c->flags & refuse) {
    if (c->HasFlags(CLIENT_LUA | CLIENT_MODULE)) return !c->replyStopped;
    if (c->HasFlags(CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP)) return false;
    // A replica's output is the master's stream alone: no reply joins it.
    if (c->GetClientType() == CLIENT_TYPE_SLAVE) return false;
    if (c->HasFlags(CLIENT_MASTER) && !c->HasFlags(CLIENT_MASTER_FORCE_REPLY)) return false;
  }
  return prepareOutput(c);
}

namespace {

// Bytes the client is not sent. On the master's link an error reply (a reply
// that begins with '-') tells that a command of its stream failed here.
void dropReply(Client* c, std::string_view bytes, bool startsReply) {
  if (startsReply && bytes[0] == '-' && c->HasFlags(CLIENT_MASTER)) c->masterErrors++;
  countUnsentReply(c, bytes.size());
}

void addReplyBytes(Client* c, std::string_view bytes, bool startsReply) {
  if (bytes.empty()) return;
  if (!prepareClientToWrite(c)) [[unlikely]] {
    dropReply(c, bytes, startsReply);
    return;
  }
  appendOutput(c, bytes);
}

}  // namespace

void AddReply(Client* c, std::string_view bytes) { addReplyBytes(c, bytes, true); }

void AddReplyBody(Client* c, std::string_view bytes) { addReplyBytes(c, bytes, false); }

void AddReplicaStream(Client* c, std::string_view bytes) {
  if (bytes.empty() || c->HasFlags(CLIENT_CLOSE_ASAP) || !prepareOutput(c)) return;
  appendOutput(c, bytes);
}

void _addReplyProtoToList(Client* c, std::string_view bytes) {
  if (c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) return;
  const char* p = bytes.data();
  size_t len = bytes.size();
  if (!c->reply.empty() && !c->reply.back().IsPlaceholder()) {
    clientReplyBlock& tail = c->reply.back();
    size_t n = std::min(len, static_cast<size_t>(tail.size - tail.used));
    if (n) {
      std::memcpy(tail.buf.get() + tail.used, p, n);
      tail.used += static_cast<int64_t>(n);
      p += n;
      len -= n;
    }
  }
  if (len == 0) return;
  clientReplyBlock b;
  b.size = std::max<int64_t>(static_cast<int64_t>(len), PROTO_REPLY_CHUNK_BYTES);
  if (!withinCap(c, b.size)) return;
  b.buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.size));
  std::memcpy(b.buf.get(), p, len);
  b.used = static_cast<int64_t>(len);
  c->reply_bytes += b.size;
  c->reply.push_back(std::move(b));
  CloseClientOnOutputBufferLimitReached(c, true);
}

void clientInstallWriteHandler(Client* c) {
  if (c->HasFlags(CLIENT_PENDING_WRITE)) return;
  if (c->replstate == 0 || (c->replstate == SLAVE_STATE_ONLINE && c->repl_put_online_on_ack == 0)) {
    // Flagged only once listed: a flag alone would keep it from ever being.
    AddClientsPendingWrite(*c->engine, c);
    c->AddFlags(CLIENT_PENDING_WRITE);
  }
}

int64_t getClientOutputBufferMemoryUsage(const Client* c) {
  return c->reply_bytes + 16 * static_cast<int64_t>(c->reply.size());
}

bool checkClientOutputBufferLimits(Client* c) {
  const clientBufferLimitsConfig& l = limitsOf(c);
  int64_t used = getClientOutputBufferMemoryUsage(c);
  bool hard = used >= hardLimitOf(c, l);
  bool soft = l.soft_limit_bytes > 0 && used >= l.soft_limit_bytes;
  if (!soft) {
    c->obuf_soft_limit_reached_time = 0;
    return hard;
  }
  int64_t now = c->engine->unixtime.load();
  if (c->obuf_soft_limit_reached_time == 0) {
    c->obuf_soft_limit_reached_time = now;
    return hard;
  }
  return hard || now - c->obuf_soft_limit_reached_time > l.soft_limit_seconds;
}

int64_t ReplyRoom(const Client* c) {
  if (!c->conn) return c->replyCap ? std::max<int64_t>(0, c->replyCap - getClientOutputBufferMemoryUsage(c)) : INT64_MAX;
  const int64_t used = getClientOutputBufferMemoryUsage(c) + c->unsentBytes;
  return std::max<int64_t>(0, hardLimitOf(c, limitsOf(c)) - used);
}

bool CloseClientOnOutputBufferLimitReached(Client* c, bool async) {
  if (!c->conn || c->fd == -1 || c->reply_bytes == 0 || c->HasFlags(CLIENT_CLOSE_ASAP)) return false;
  if (!checkClientOutputBufferLimits(c)) return false;
  std::string info = c->ClientInfoString();
  if (async)
    FreeClientAsync(c);
  else
    FreeClient(c);
  log::Warnf("Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", info.c_str());
  return true;
}

DeferredLen AddReplyDeferredLen(Client* c) {
  if (!prepareClientToWrite(c)) return {};
  // While the reply still fits the client's buffer the length is patched in
  // there later; one such place is open at a time.
  if (c->deferredBufPos < 0 && c->reply.empty() && c->hasBuf && !c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) {
    c->deferredBufPos = c->bufpos;
    return DeferredLen{c->reply.end(), c->bufpos, true};
  }
  TrimReplyUnusedTailSpace(c);
  c->reply.emplace_back();
  return DeferredLen{std::prev(c->reply.end()), -1, true};
}

void TrimReplyUnusedTailSpace(Client* c) {
  if (c->reply.empty() || c->reply.back().IsPlaceholder()) return;
  clientReplyBlock& b = c->reply.back();
  if (b.size - b.used > b.size / 4 && b.size < PROTO_REPLY_CHUNK_BYTES && b.used + 16 < b.size) {
    int64_t size = b.used + 16;
    auto nb = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
    std::memcpy(nb.get(), b.buf.get(), static_cast<size_t>(b.used));
    c->reply_bytes -= b.size - size;
    b.buf = std::move(nb);
    b.size = size;
  }
}

namespace {

// Inserts `bytes` at the open place in the client's buffer. When they do not
// fit there, or the reply has already spilled into the list, the bytes after
// the place move with them into a block at the head of the list.
void setDeferredInBuf(Client* c, int64_t pos, std::string_view bytes) {
  c->deferredBufPos = -1;
  if (bytes.empty()) return;
  const int64_t len = static_cast<int64_t>(bytes.size());
  const int64_t tail = c->bufpos - pos;
  if (c->reply.empty() && c->bufpos + len <= PROTO_REPLY_CHUNK_BYTES) {
    std::memmove(c->buf + pos + len, c->buf + pos, static_cast<size_t>(tail));
    std::memcpy(c->buf + pos, bytes.data(), bytes.size());
    c->bufpos += len;
    return;
  }
  clientReplyBlock b;
  b.size = c->reply.empty() ? std::max(len + tail, PROTO_REPLY_CHUNK_BYTES) : len + tail;
  b.buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.size));
  std::memcpy(b.buf.get(), bytes.data(), bytes.size());
  std::memcpy(b.buf.get() + len, c->buf + pos, static_cast<size_t>(tail));
  b.used = len + tail;
  c->reply_bytes += b.size;
  c->reply.push_front(std::move(b));
  c->bufpos = pos;
  if (c->bufpos == c->sentlen) c->bufpos = c->sentlen = 0;
  CloseClientOnOutputBufferLimitReached(c, true);
}

}  // namespace

void SetDeferredReply(Client* c, DeferredLen node, std::string_view bytes) {
  if (!node) return;
  if (node.bufPos >= 0) {
    if (c->deferredBufPos == node.bufPos) setDeferredInBuf(c, node.bufPos, bytes);
    return;
  }
  auto it = node.it;
  const char* p = bytes.data();
  size_t len = bytes.size();
  if (it != c->reply.begin()) {
    clientReplyBlock& prev = *std::prev(it);
    if (!prev.IsPlaceholder() && prev.size - prev.used > 0) {
      size_t n = std::min(len, static_cast<size_t>(prev.size - prev.used));
      std::memcpy(prev.buf.get() + prev.used, p, n);
      prev.used += static_cast<int64_t>(n);
      p += n;
      len -= n;
      if (len == 0) {
        c->reply.erase(it);
        return;
      }
    }
  }
  auto nextIt = std::next(it);
  if (nextIt != c->reply.end()) {
    clientReplyBlock& next = *nextIt;
    if (!next.IsPlaceholder() && static_cast<size_t>(next.size - next.used) >= len && next.used <= 65535) {
      std::memmove(next.buf.get() + len, next.buf.get(), static_cast<size_t>(next.used));
      std::memcpy(next.buf.get(), p, len);
      next.used += static_cast<int64_t>(len);
      c->reply.erase(it);
      return;
    }
  }
  it->buf = std::make_unique_for_overwrite<char[]>(len ? len : 1);
  it->size = static_cast<int64_t>(len);
  it->used = static_cast<int64_t>(len);
  if (len) std::memcpy(it->buf.get(), p, len);
  c->reply_bytes += static_cast<int64_t>(len);
  CloseClientOnOutputBufferLimitReached(c, true);
}

}  // namespace velk::engine
