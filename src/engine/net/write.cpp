// The write path: sending the reply buffers and the pending-write list.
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

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using util::Shared;

// Writing.

// Points `iov` at the unsent bytes the client may send: the buffer, then
// the list's blocks up to a placeholder, at most `max` pieces. Returns the
// number of pieces and their total in `total`.
int GatherReplies(const Client* c, iovec* iov, int max, size_t* total) {
  int n = 0;
  int64_t skip = c->sentlen;
  int64_t room = c->SendableBytes();
  *total = 0;
  auto add = [&](const char* p, int64_t len) {
    len = std::min(len, room);
    iov[n++] = {const_cast<char*>(p), static_cast<size_t>(len)};
    *total += static_cast<size_t>(len);
    room -= len;
  };
  if (room == 0) return 0;
  if (c->bufpos > 0) {
    add(c->buf + skip, c->bufpos - skip);
    skip = 0;
  }
  for (const clientReplyBlock& b : c->reply) {
    if (n == max || room == 0 || b.IsPlaceholder()) break;
    if (b.used > skip) add(b.buf.get() + skip, b.used - skip);
    skip = 0;
  }
  return n;
}

// Drops `n` written bytes from the front of the buffer and the list.
void DropSentReplies(Client* c, int64_t n) {
  c->sent_total += n;
  if (c->bufpos > 0) {
    int64_t k = std::min(n, c->bufpos - c->sentlen);
    c->sentlen += k;
    n -= k;
    if (c->sentlen < c->bufpos) return;
    c->bufpos = 0;
    c->sentlen = 0;
  }
  while (n > 0 && !c->reply.empty() && !c->reply.front().IsPlaceholder()) {
    clientReplyBlock& o = c->reply.front();
    int64_t k = std::min(n, o.used - c->sentlen);
    c->sentlen += k;
    n -= k;
    if (c->sentlen < o.used) return;
    c->reply_bytes -= o.size;
    c->reply.pop_front();
    c->sentlen = 0;
  }
}

namespace {

constexpr int REPLY_GATHER_MAX = 64;

// A replica's stream goes out in one gathering write per pass: one packet
// and one wake-up of the replica instead of one per block. Returns the bytes
// written, 0 when nothing could be gathered, -1 on a full or failed socket;
// `more` says whether a further call may write more.
ssize_t writeGatheredReplies(Client* c, Connection* conn, bool* more) {
  iovec iov[REPLY_GATHER_MAX];
  size_t total = 0;
  int n = GatherReplies(c, iov, REPLY_GATHER_MAX, &total);
  *more = false;
  if (n == 0) return 0;
  ssize_t w = conn->Ctype->writev(conn, iov, n);
  if (w <= 0) return -1;
  DropSentReplies(c, w);
  *more = static_cast<size_t>(w) == total;
  return w;
}

}  // namespace

int WriteToClient(Client* c, bool handlerInstalled) {
  Connection* conn = c->conn;
  if (!conn) return C_OK;
  int64_t totwritten = 0;
  while (true) {
    ssize_t n;
    if (!c->reply.empty() && c->HasFlags(CLIENT_SLAVE) && conn->Ctype->writev) {
      bool more = false;
      n = writeGatheredReplies(c, conn, &more);
      if (n > 0) totwritten += n;
      if (n < 0 || (n > 0 && !more)) break;
      if (n > 0) continue;
    }
    const int64_t room = c->SendableBytes();
    if (room == 0) break;
    if (c->bufpos > 0) {
      n = conn->Ctype->write(conn, c->buf + c->sentlen, static_cast<size_t>(std::min(c->bufpos - c->sentlen, room)));
      if (n <= 0) break;
      c->sentlen += n;
      c->sent_total += n;
      totwritten += n;
      if (c->sentlen == c->bufpos) {
        c->bufpos = 0;
        c->sentlen = 0;
      }
    } else if (c->reply.empty()) {
      break;
    } else {
      clientReplyBlock& o = c->reply.front();
      if (o.IsPlaceholder()) {
        log::Error("c.reply.Front() is not *clientReplyBlock");
        c->reply.pop_front();
        continue;
      }
      if (o.used == 0) {
        c->reply_bytes -= o.size;
        c->reply.pop_front();
        continue;
      }
      n = conn->Ctype->write(conn, o.buf.get() + c->sentlen, static_cast<size_t>(std::min(o.used - c->sentlen, room)));
      if (n <= 0) break;
      c->sentlen += n;
      c->sent_total += n;
      totwritten += n;
      if (c->sentlen == o.used) {
        c->reply_bytes -= o.size;
        c->reply.pop_front();
        c->sentlen = 0;
        if (c->reply.empty() && c->reply_bytes != 0)
          log::Warn("ERR expect the count of reply bytes to be exactly zero");
      }
    }
    if (totwritten > NET_MAX_WRITES_PER_EVENT && !c->HasFlags(CLIENT_SLAVE)) {
      auto cf = CurrentConf();
      if (!(cf->MaxMemory && c->engine->usedMemory >= cf->MaxMemory)) break;
    }
  }
  return AfterClientWrite(c, totwritten, handlerInstalled);
}

int AfterClientWrite(Client* c, int64_t written, bool handlerInstalled) {
  if (written > 0) {
    if (c->server) c->server->AddStatNetOutputBytes(written);
    if (!c->HasFlags(CLIENT_MASTER)) c->lastInteraction = c->engine->unixtime.load(std::memory_order_relaxed);
  }
  if (ClientHasPendingReplies(c)) {
    // Held back by the reply gate: its release writes the rest.
    if (handlerInstalled && c->SendableBytes() == 0) c->conn->Ctype->set_write_handler(c->conn, nullptr, 0);
    return C_OK;
  }
  c->sentlen = 0;
  if (handlerInstalled) c->conn->Ctype->set_write_handler(c->conn, nullptr, 0);
  if (c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) {
    FreeClientAsync(c);
    return C_ERR;
  }
  return C_OK;
}

void SendReplyToClient(Connection* conn) {
  auto* c = static_cast<Client*>(conn->private_data);
  if (c) WriteToClient(c, true);
}

void AddClientsPendingWrite(Engine& e, Client* c) {
  if (c->pendingWriteNode.empty()) c->pendingWriteNode.push_back(c);
  e.clients_pending_write.splice(e.clients_pending_write.end(), c->pendingWriteNode);
  c->pendingWritePos = std::prev(e.clients_pending_write.end());
  c->inPendingWrite = true;
}

void RemoveClientFromClientsPendingWrite(Engine& e, Client* c) {
  if (!c->inPendingWrite) return;
  c->pendingWriteNode.splice(c->pendingWriteNode.end(), e.clients_pending_write, c->pendingWritePos);
  c->inPendingWrite = false;
}

}  // namespace velk::engine
