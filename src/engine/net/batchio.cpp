/*
 * Gathers the reads or writes of many clients into one batch, then settles each client from its
 * own result. A first loop hands clients that cannot be batched to the plain path at once and
 * queues the others; after the batch has run, a second loop notes each result on its connection
 * and finishes as the plain path would. The write pass feeds this by emptying the engine's
 * pending-write list.
 */
#include "engine/net/batchio.h"

#include <iterator>
#include <vector>

#include "define/define.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/connection.h"
#include "engine/net/networking.h"
#include "util/batchio.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;

namespace {

// Pieces of one client's replies a batched write gathers; the plain path
// writes on when there are more.
constexpr int kGather = 8;

// ops[i] belongs to owners[i]: the two are cleared and pushed together, and results are matched by
// index.
struct ReadBatch {
  std::vector<util::BatchRecv> ops;
  std::vector<Client*> owners;
};

struct WriteBatch {
  std::vector<util::BatchSend> ops;
  std::vector<Client*> owners;
  std::vector<size_t> totals;
  std::vector<iovec> iov;
};

// One of each per thread, so threads share no batch state, and the vectors keep their capacity
// between passes.
thread_local ReadBatch readBatch;
thread_local WriteBatch writeBatch;

// An operation the batch did not run is written the plain way. Otherwise the sent bytes are
// dropped first: with 100 bytes gathered, 100 written and replies left, writing goes on; with 60
// written it stops, since the socket took less than it was offered.
void finishBatchedWrite(Client* c, ssize_t res, size_t gathered, void (*after)(Client*, int)) {
  int rc;
  if (res == util::BATCH_NOT_RUN) {
    rc = WriteToClient(c, false);
  } else {
    connSocketNoteWrite(c->conn, res);
    const int64_t written = res > 0 ? res : 0;
    if (written > 0) DropSentReplies(c, written);
    rc = AfterClientWrite(c, written, false);
    // All the gathered pieces went and more wait: the plain path goes on.
    if (rc == C_OK && static_cast<size_t>(written) == gathered && ClientHasPendingReplies(c))
      rc = WriteToClient(c, false);
  }
  if (after) after(c, rc);
}

}  // namespace

void ReadFromClients(std::span<Client* const> clients, void (*one)(Client*)) {
  ReadBatch& b = readBatch;
  b.ops.clear();
  b.owners.clear();
  const bool batch = util::BatchIOAvailable();
  for (Client* c : clients) {
    if (!batch || !connIsPlainSocket(c->conn)) {
      one(c);
      continue;
    }
    c->conn->mask = AE_READABLE;  // as the pass's own read step marks it
    size_t want = 0;
    char* dest = BeginClientRead(c, &want);
    if (!dest) continue;
    b.ops.push_back({.fd = c->conn->fd, .buf = dest, .len = want});
    b.owners.push_back(c);
  }
  if (b.ops.empty()) return;
  util::RunRecvs(b.ops.data(), b.ops.size());
  for (size_t i = 0; i < b.ops.size(); i++) {
    Client* c = b.owners[i];
    const ssize_t res = b.ops[i].result;
    if (res == util::BATCH_NOT_RUN) {
      one(c);
      continue;
    }
    // The connection gets the raw result before the next call folds every error into -1.
    connSocketNoteRead(c->conn, res);
    FinishClientRead(c, res < 0 ? -1 : res);
  }
}

void WriteToClients(std::span<Client* const> clients, void (*after)(Client*, int rc)) {
  WriteBatch& b = writeBatch;
  b.ops.clear();
  b.owners.clear();
  b.totals.clear();
  const bool batch = util::BatchIOAvailable();
  // Sized before the loop because each queued op keeps a pointer into this array, and growing it
  // later would move the slots. Three clients need 24 slots; the second one batched starts at slot
  // 8.
  if (batch && b.iov.size() < clients.size() * kGather) b.iov.resize(clients.size() * kGather);
  for (Client* c : clients) {
    size_t total = 0;
    iovec* iov = batch ? b.iov.data() + b.ops.size() * kGather : nullptr;
    int n = batch && connIsPlainSocket(c->conn) && !c->HasFlags(CLIENT_SLAVE) ? GatherReplies(c, iov, kGather, &total) : 0;
    if (n == 0) {
      int rc = WriteToClient(c, false);
      if (after) after(c, rc);
      continue;
    }
    b.ops.push_back({.fd = c->conn->fd, .iov = iov, .iovcnt = n});
    b.owners.push_back(c);
    b.totals.push_back(total);
  }
  if (b.ops.empty()) return;
  util::RunSends(b.ops.data(), b.ops.size());
  for (size_t i = 0; i < b.ops.size(); i++) finishBatchedWrite(b.owners[i], b.ops[i].result, b.totals[i], after);
}

namespace {

// What the socket did not take waits for the socket to take more.
void afterPassWrite(Client* c, int rc) {
  // rc is tested first, so a client whose write failed is not looked at further. One held back by
  // its out_gate gets no handler, as it has nothing it may send.
  if (rc != C_OK || !ClientHasPendingReplies(c) || !c->conn || c->SendableBytes() == 0) return;
  if (c->conn->Ctype->set_write_handler(c->conn, SendReplyToClient, 0) == C_ERR) FreeClientAsync(c);
}

int writePass(Engine& e, bool skipClosing) {
  int n = static_cast<int>(e.clients_pending_write.size());
  thread_local std::vector<Client*> writing;
  writing.clear();
  auto it = e.clients_pending_write.begin();
  while (it != e.clients_pending_write.end()) {
    auto next = std::next(it);
    Client* c = *it;
    c->RemoveFlags(CLIENT_PENDING_WRITE);
    // The node moves back into the client's own list without allocating. `next` was taken
    // beforehand because `it` no longer leads through the engine's list after this.
    c->pendingWriteNode.splice(c->pendingWriteNode.end(), e.clients_pending_write, it);
    c->inPendingWrite = false;
    it = next;
    // A skipped client is already off the list; for a protected one, UnProtectClient asks for the
    // write again if replies are still pending.
    if (c->HasFlags(CLIENT_PROTECTED) || (skipClosing && c->HasFlags(CLIENT_CLOSE_ASAP))) continue;
    writing.push_back(c);
  }
  WriteToClients(writing, afterPassWrite);
  return n;
}

}  // namespace

int handleClientsWithPendingWrites(Engine& e) { return writePass(e, true); }

int HandleClientsWithPendingWrites(Engine& e) { return writePass(e, false); }

}  // namespace velk::engine
