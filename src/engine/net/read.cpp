// Reading requests into the query buffer and parsing them.
#include "engine/net/networking.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/core/upcalls.h"
#include "engine/net/clockchain.h"
#include "engine/net/ioworkers.h"
#include "engine/net/loopconf.h"
#include "engine/net/prefetch.h"
#include "engine/net/reply.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/batchio.h"
#include "util/shared.h"
#include "util/spinlock.h"
#include "util/strconv.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using util::Shared;

namespace {

// Reserves `n` argument slots from the slot slab.
void reserveArgv(Client* c, size_t n) {
  if (c->argv_back.size() < n) {
    // Called between requests, when no slot is in use: a slab that holds n
    // starts over.
    if (c->argvSlab && c->argvSlabSlots >= n) {
      c->argv_back = std::span<std::string_view>(c->argvSlab.get(), c->argvSlabSlots);
    } else {
      size_t size = n > ARGV_SLAB_SLOTS - 1 ? 2 * n : ARGV_SLAB_SLOTS;
      // Not zeroed: every slot is written before it is read.
      c->argvSlab.reset(static_cast<std::string_view*>(::operator new[](size * sizeof(std::string_view))));
      c->argv_back = std::span<std::string_view>(c->argvSlab.get(), size);
      c->argvSlabSlots = size;
    }
  }
  c->argv = c->argv_back.data();
  c->argv_back = c->argv_back.subspan(n);
  c->argvReserved = n;
}

// Grows the slots of the request being parsed, keeping the views taken.
void growArgv(Client* c, size_t want) {
  std::string_view* old = c->argv;
  auto oldSlab = std::move(c->argvSlab);
  c->argv_back = {};
  reserveArgv(c, want);
  std::copy(old, old + c->argc, c->argv);
}

// Copies one argument into the byte slab and returns its view.
std::string_view storeArg(Client* c, const char* p, size_t n) {
  c->reqArgBytes += n;
  if (static_cast<int64_t>(n) >= PROTO_MBULK_BIG_ARG) {
    // A big argument gets a slab of its own.
    auto slab = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(slab.get(), p, n);
    std::string_view v(slab.get(), n);
    c->argSlabsHeld.push_back(std::move(slab));
    return v;
  }
  // Before a request's first argument no byte is in use: the slab starts
  // over, so one slab serves every request that fits it.
  if (c->argc == 0 && c->argSlab) c->arg_back = std::span<char>(c->argSlab.get(), c->argSlabBytes);
  if (c->arg_back.size() < n) {
    size_t size = n > ARG_SLAB_BYTES - 1 ? 2 * n : ARG_SLAB_BYTES;
    // Arguments of the request in progress may still live in the old slab.
    if (c->argSlab) c->argSlabsHeld.push_back(std::move(c->argSlab));
    c->argSlab = std::make_unique_for_overwrite<char[]>(size);
    c->arg_back = std::span<char>(c->argSlab.get(), size);
    c->argSlabBytes = size;
  }
  char* dst = c->arg_back.data();
  if (n) std::memcpy(dst, p, n);
  c->arg_back = c->arg_back.subspan(n);
  return std::string_view(dst, n);
}

// A command of the master's stream did not apply here: it is neither
// counted nor passed on, and the link goes without being kept for a partial
// resynchronization (FreeClient), so the next one takes a full copy, and
// this server's replicas with it. Neither the line nor the closing
// allocates.
void dropDivergedMaster(Client* c) {
  log::Warnf("The master's command after offset %lld could not be applied here: dropping the link for a full "
             "resynchronization",
             static_cast<long long>(c->reploff));
  FreeClientAsync(c);
}

// A request that could not be held or dispatched for want of memory (a
// failure inside a command is the command's): the client is closed. Neither
// the line nor the closing allocates.
void requestOutOfMemory(Client* c) {
  log::Write(define::LEVEL_WARN, {}, "Closing a client whose request could not be held: out of memory");
  FreeClientAsync(c);
}

void protocolError(Client* c, const char* reply, std::string_view reason) {
  AddReplyError(c, reply);
  SetProtocolError(c, reason);
}

// "expected '$', got '%c'" with bytes above 127 as their code point in UTF-8.
std::string expectedDollarError(unsigned char b) {
  std::string s = "Protocol error: expected '$', got '";
  if (b < 0x80) {
    s += static_cast<char>(b);
  } else {
    s += static_cast<char>(0xC0 | (b >> 6));
    s += static_cast<char>(0x80 | (b & 0x3F));
  }
  s += '\'';
  return s;
}

// Reads wait for the pass before sleep when workers take them, or when the
// loop thread takes them in one batch.
bool postponeClientRead(Client* c) {
  Engine* e = c->engine;
  if (!e || ProcessingEventsWhileBlocked.load()) return false;
  if (c->HasFlags(CLIENT_MASTER | CLIENT_SLAVE | CLIENT_BLOCKED | CLIENT_CLOSE_ASAP | CLIENT_PENDING_READ))
    return false;
  const bool batched = connIsPlainSocket(c->conn) && util::BatchIOAvailable();
  if (!(e->io_threads_active && e->io_threads_do_reads) && !batched) return false;
  c->AddFlags(CLIENT_PENDING_READ);
  e->clients_pending_read.push_front(c);
  return true;
}

}  // namespace

// Query buffer.

QueryBuf::~QueryBuf() { std::free(data); }

void QueryBuf::MakeRoomFor(size_t need) {
  if (!TryMakeRoomFor(need)) throw std::bad_alloc();
}

bool QueryBuf::TryMakeRoomFor(size_t need) noexcept {
  if (alloc - len >= need) return true;
  size_t sum = len + need;
  size_t size = sum < 1048576 ? 2 * sum : sum + 1024;
  char* p = static_cast<char*>(std::realloc(data, size));
  if (!p) return false;
  data = p;
  alloc = size;
  return true;
}

void QueryBuf::Cut(size_t n) {
  if (n >= len) {
    len = 0;
    return;
  }
  std::memmove(data, data + n, len - n);
  len -= n;
}

void QueryBuf::ShrinkToFit() noexcept {
  if (len == 0) {
    Free();
    return;
  }
  if (char* p = static_cast<char*>(std::realloc(data, len))) {
    data = p;
    alloc = len;
  }
}

void QueryBuf::Free() {
  std::free(data);
  data = nullptr;
  len = alloc = 0;
}

// Reading.

char* BeginClientRead(Client* c, size_t* want) {
  if (postponeClientRead(c) || c->HasFlags(CLIENT_CLOSE_ASAP)) return nullptr;
  RefreshLoopConf();
  QueryBuf& qb = *c->querybuf;
  size_t readlen = PROTO_IOBUF_LEN;
  size_t limit = 0;  // a big argument in progress: read no further than its end
  if (c->reqtype == PROTO_REQ_MULTIBULK && c->multibulklen > 0 && c->bulklen != -1 &&
      c->bulklen >= PROTO_MBULK_BIG_ARG) {
    int64_t remaining = c->bulklen + 2 - static_cast<int64_t>(qb.len);
    if (remaining > 0) {
      limit = static_cast<size_t>(remaining);
      // Grow toward the announced length as the bytes arrive.
      readlen = std::min(limit, std::max(readlen, qb.len));
    }
  }
  if (static_cast<int64_t>(qb.len) > c->querybuf_peak) c->querybuf_peak = static_cast<int64_t>(qb.len);
  if (!qb.TryMakeRoomFor(readlen)) {
    log::Write(define::LEVEL_WARN, {}, "Closing client whose query buffer could not grow");
    FreeClientAsync(c);
    return nullptr;
  }
  *want = limit ? std::min(limit, qb.Avail()) : qb.Avail();
  return qb.data + qb.len;
}

void FinishClientRead(Client* c, ssize_t n) {
  Connection* conn = c->conn;
  if (n < 0) {
    if (conn->State == CONN_STATE_CONNECTED) return;
    log::Debug("Reading from client: ", conn->Ctype->get_last_error(conn).Text());
    FreeClientAsync(c);
    return;
  }
  if (n == 0) {
    FreeClientAsync(c);
    return;
  }
  QueryBuf& qb = *c->querybuf;
  if (c->HasFlags(CLIENT_MASTER)) c->pending_querybuf.append(qb.data + qb.len, static_cast<size_t>(n));
  qb.len += static_cast<size_t>(n);
  Engine* e = c->engine;
  c->lastInteraction = e->unixtime.load(std::memory_order_relaxed);
  if (c->HasFlags(CLIENT_MASTER)) c->read_reploff += n;
  if (c->server) c->server->AddStatNetInputBytes(n);
  if (qb.len + c->reqArgBytes > LoopConf().ClientQueryBufferLimit) {
    log::Warn("Closing client that reached max query buffer length");
    FreeClientAsync(c);
    return;
  }
  processInputBuffer(c);
}

void ReadQueryFromClient(Connection* conn) {
  auto* c = static_cast<Client*>(conn->private_data);
  if (!c) return;
  size_t want = 0;
  char* dest = BeginClientRead(c, &want);
  if (!dest) return;
  FinishClientRead(c, conn->Ctype->read(conn, dest, want));
}

void TlsReadQueryFromClient(Connection* conn) {
  conn->readFinished = false;
  for (int i = 0; i < 5; i++) {
    ReadQueryFromClient(conn);
    if (conn->fd == -1 || conn->readFinished || !conn->private_data) break;
  }
}

bool ReplyRightAfterRead(const Client* c) {
  constexpr CLIENT_FLAG hold = CLIENT_PENDING_READ | CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY |
                               CLIENT_SLAVE | CLIENT_MASTER | CLIENT_MONITOR | CLIENT_BLOCKED | CLIENT_PROTECTED;
  if (!c->HasFlags(CLIENT_PENDING_WRITE) || c->HasFlags(hold) || !c->conn) return false;
  const Engine* e = c->engine;
  if (!e || e->io_threads_active || !e->slaves.empty() || ProcessingEventsWhileBlocked.load()) return false;
  // The cluster's state goes before any reply, in the pass before the loop
  // sleeps; so does whatever the persistence must write first.
  if (LoopConf().ClusterEnabled) return false;
  return up::RepliesMayLeaveNow(*e);
}

void ReadQueryAndReplyFromClient(Connection* conn) {
  ReadQueryFromClient(conn);
  auto* c = static_cast<Client*>(conn->private_data);
  if (!c || !ReplyRightAfterRead(c)) return;
  WriteToClient(c, false);
  // What the socket did not take is written by the pass before sleep.
  if (ClientHasPendingReplies(c)) return;
  RemoveClientFromClientsPendingWrite(*c->engine, c);
  c->RemoveFlags(CLIENT_PENDING_WRITE);
}

// Parsing.

thread_local constinit int clockChainDepth = 0;
thread_local constinit int64_t clockChainUs = 0;

void BeginClockChain() {
  if (clockChainDepth++ == 0) clockChainUs = 0;
}

void EndClockChain() {
  if (--clockChainDepth == 0) clockChainUs = 0;
}

static bool takeScannedRequest(Client* c, RequestScan* scan);

int processInputBuffer(Client* c) {
  constexpr CLIENT_FLAG stop =
      CLIENT_BLOCKED | CLIENT_PENDING_COMMAND | CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP;
  BeginClockChain();
  struct ChainEnd {
    ~ChainEnd() { EndClockChain(); }
  } chainEnd;
  int64_t hinted = -1;  // where the last key prefetch scan stopped
  RequestScan scan;
  while (c->querybuf && c->qb_pos < static_cast<int64_t>(c->querybuf->len)) {
    if (c->HasFlags(stop)) break;
    if (c->engine->script_run.timedout && up::ScriptHoldsBack(c)) break;
    if (c->reqtype == PROTO_REQ_NONE) {
      if (c->qb_pos >= hinted || c->qb_pos == 0) hinted = static_cast<int64_t>(up::PrefetchQueuedKeys(c, &scan));
      c->reqtype = c->querybuf->data[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
    }
    bool done;
    try {
      done = c->reqtype == PROTO_REQ_INLINE ? processInlineBuffer(c)
             : takeScannedRequest(c, &scan)   ? true
                                              : processMultibulkBuffer(c);
    } catch (const std::bad_alloc&) {
      requestOutOfMemory(c);
      break;
    }
    // A request left incomplete may have moved the buffer's bytes.
    if (!done) break;
    if (c->argc == 0) {
      resetClient(c);
      continue;
    }
    if (c->HasFlags(CLIENT_PENDING_READ)) {
      c->AddFlags(CLIENT_PENDING_COMMAND);
      break;
    }
    if (processCommandAndResetClient(c) == C_ERR) return C_ERR;
  }
  if (c->querybuf && c->qb_pos > 0) {
    c->querybuf->Cut(static_cast<size_t>(c->qb_pos));
    c->qb_pos = 0;
    // A buffer grown for a big argument goes back with its request.
    if (c->querybuf->len == 0 && c->querybuf->alloc > static_cast<size_t>(PROTO_BULK_RESERVE_MAX)) c->querybuf->Free();
  }
  return C_OK;
}

// The request at the parse position as the scan laid it out, when it did
// and the request meets every limit the full parse checks; else false and
// nothing changed. Offsets hold while the buffer is only appended to: the
// only cut inside a parse is of a request not yet complete, which ends it.
static bool takeScannedRequest(Client* c, RequestScan* scan) {
  if (c->multibulklen != 0 || c->bulklen != -1) return false;
  const size_t pos = static_cast<size_t>(c->qb_pos);
  while (scan->next < scan->count && scan->reqs[scan->next].start < pos) scan->next++;
  if (scan->next == scan->count) return false;
  const ScannedRequest& r = scan->reqs[scan->next];
  if (r.start != pos || r.argc == 0 || r.end > c->querybuf->len) return false;
  if (r.maxLen >= PROTO_MBULK_BIG_ARG || r.maxLen > LoopConf().ProtoMaxBulkLen) return false;
  if ((r.argc > PROTO_UNAUTH_MULTIBULK_LEN || r.maxLen > PROTO_UNAUTH_BULK_LEN) && ClientBeforeAuthentication(c))
    return false;
  scan->next++;
  // The request's bytes move in one copy, framing included; the arguments
  // are views at their offsets in it.
  std::string_view bytes = storeArg(c, c->querybuf->data + r.start, r.end - r.start);
  const char* base = bytes.data() - r.start;
  reserveArgv(c, r.argc);
  const ScannedArg* args = scan->args + r.firstArg;
  std::string_view* argv = c->argv;
  for (size_t i = 0; i < r.argc; i++) argv[i] = std::string_view(base + args[i].off, args[i].len);
  c->argc = r.argc;
  c->qb_pos = r.end;
  if (r.hashed && c->argc > 1) {
    c->hashedKey = c->argv[1].data();
    c->hashedKeyHash = r.keyHash;
    c->hashedEntry = r.keyEntry;
    c->hashedTable = r.table;
    c->hashedRemovals = r.removals;
  }
  if (r.memberBy && r.memberArg < c->argc) {
    c->hashedMember = c->argv[r.memberArg].data();
    c->hashedMemberLen = c->argv[r.memberArg].size();
    c->hashedMemberBy = r.memberBy;
    c->hashedMemberHash = r.memberHash;
  }
  return true;
}

bool processInlineBuffer(Client* c) {
  QueryBuf& qb = *c->querybuf;
  const char* start = qb.data + c->qb_pos;
  size_t avail = qb.len - static_cast<size_t>(c->qb_pos);
  const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
  if (!nl) {
    if (avail > static_cast<size_t>(PROTO_INLINE_MAX_SIZE))
      protocolError(c, "Protocol error: too big inline request", "too big inline request");
    return false;
  }
  size_t linelen = static_cast<size_t>(nl - start);
  if (linelen > 0 && start[linelen - 1] == '\r') linelen--;
  std::string_view line(start, linelen);
  c->qb_pos += static_cast<int64_t>(nl - start) + 1;
  if (line.empty()) {
    if (c->GetClientType() == CLIENT_TYPE_SLAVE) c->repl_ack_time = c->engine->unixtime.load();
    return true;
  }
  size_t words = static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
  reserveArgv(c, words);
  c->argc = 0;
  size_t from = 0;
  for (;;) {
    size_t sp = line.find(' ', from);
    size_t end = sp == std::string_view::npos ? line.size() : sp;
    c->argv[c->argc++] = storeArg(c, line.data() + from, end - from);
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  return true;
}

bool processMultibulkBuffer(Client* c) {
  QueryBuf* qb = c->querybuf.get();
  if (c->multibulklen == 0) {
    const char* start = qb->data + c->qb_pos;
    size_t avail = qb->len - static_cast<size_t>(c->qb_pos);
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', avail));
    if (!cr) {
      if (avail > static_cast<size_t>(PROTO_INLINE_MAX_SIZE))
        protocolError(c, "Protocol error: too big mbulk count string", "too big mbulk count string");
      return false;
    }
    if (cr + 1 >= qb->data + qb->len) return false;
    if (*start != '*') log::Fatal("ERR multi bulk must begin with *");
    int64_t ll = 0;
    if (!util::ParseInt64({start + 1, static_cast<size_t>(cr - start - 1)}, &ll) || ll > PROTO_MAX_MULTIBULK_LEN) {
      protocolError(c, "Protocol error: invalid multibulk length", "invalid mbulk count");
      return false;
    }
    if (ll > PROTO_UNAUTH_MULTIBULK_LEN && ClientBeforeAuthentication(c)) {
      protocolError(c, "Protocol error: unauthenticated multibulk length", "unauth mbulk count");
      return false;
    }
    c->qb_pos = cr + 2 - qb->data;
    if (ll <= 0) return true;
    c->multibulklen = ll;
    // Slots are reserved as elements arrive, so that a large count alone
    // does not claim memory.
    reserveArgv(c, static_cast<size_t>(std::min<int64_t>(ll, 1024)));
    c->argc = 0;
  }
  const uint64_t maxBulkLen = LoopConf().ProtoMaxBulkLen;
  while (c->multibulklen > 0) {
    if (c->bulklen == -1) {
      const char* start = qb->data + c->qb_pos;
      size_t avail = qb->len - static_cast<size_t>(c->qb_pos);
      const char* cr = static_cast<const char*>(std::memchr(start, '\r', avail));
      if (!cr) {
        if (avail > static_cast<size_t>(PROTO_INLINE_MAX_SIZE)) {
          protocolError(c, "Protocol error: too big bulk count string", "too big bulk count string");
        }
        return false;
      }
      if (cr + 1 >= qb->data + qb->len) return false;
      if (*start != '$') {
        std::string msg = expectedDollarError(static_cast<unsigned char>(*start));
        protocolError(c, msg.c_str(), "expected $ but got something else");
        return false;
      }
      int64_t ll = 0;
      if (!util::ParseInt64({start + 1, static_cast<size_t>(cr - start - 1)}, &ll) || ll < 0 ||
          static_cast<uint64_t>(ll) > maxBulkLen) {
        protocolError(c, "Protocol error: invalid bulk length", "invalid bulk length");
        return false;
      }
      if (ll > PROTO_UNAUTH_BULK_LEN && ClientBeforeAuthentication(c)) {
        protocolError(c, "Protocol error: unauthenticated bulk length", "unauth bulk length");
        return false;
      }
      c->qb_pos = cr + 2 - qb->data;
      if (ll >= PROTO_MBULK_BIG_ARG &&
          static_cast<int64_t>(qb->len) - c->qb_pos <= ll + 2) {
        // Put the bulk at the start of the buffer with room for a bounded
        // part of it; the rest is made as it arrives.
        qb->Cut(static_cast<size_t>(c->qb_pos));
        c->qb_pos = 0;
        size_t want = static_cast<size_t>(std::min<int64_t>(ll + 2, PROTO_BULK_RESERVE_MAX));
        if (want > qb->len && !qb->TryMakeRoomFor(want - qb->len)) {
          log::Write(define::LEVEL_WARN, {}, "Closing client whose query buffer could not grow");
          FreeClientAsync(c);
          return false;
        }
      }
      c->bulklen = ll;
    }
    if (static_cast<int64_t>(qb->len) - c->qb_pos < c->bulklen + 2) return false;
    const char* tail = qb->data + c->qb_pos + c->bulklen;
    if (tail[0] != '\r' || tail[1] != '\n') {
      protocolError(c, "Protocol error: expected '\\r\\n' after bulk data", "bulk not followed by CRLF");
      return false;
    }
    if (static_cast<size_t>(c->argc) == c->argvReserved)
      growArgv(c, static_cast<size_t>(std::min<int64_t>(c->argc + c->multibulklen, 2 * c->argvReserved)));
    c->argv[c->argc++] = storeArg(c, qb->data + c->qb_pos, static_cast<size_t>(c->bulklen));
    c->qb_pos += c->bulklen + 2;
    c->bulklen = -1;
    c->multibulklen--;
  }
  return true;
}

namespace {

// The debug line of a protocol error; made only while Debug is on, and lost
// when its texts cannot be made for want of memory.
void logProtocolError(Client* c, std::string_view reason) noexcept {
  if (!log::Enabled(define::LEVEL_DEBUG)) return;
  try {
    std::string info = log::EscapeControls(c->ClientInfoString());
    std::string_view dump;
    if (c->querybuf) {
      size_t from = static_cast<size_t>(c->qb_pos);
      size_t n = std::min<size_t>(c->querybuf->len - from, PROTO_DUMP_LEN);
      dump = std::string_view(c->querybuf->data + from, n);
    }
    std::string escDump = log::EscapeControls(dump);
    log::Debug("Protocol error (", reason, ") from client: ", info, ". Query buffer during protocol error: '", escDump,
               "'");
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

void SetProtocolError(Client* c, std::string_view reason) {
  logProtocolError(c, reason);
  // A replica's output carries no error: its link ends now.
  if (c->GetClientType() == CLIENT_TYPE_SLAVE)
    FreeClientAsync(c);
  else
    c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
}

void resetClient(Client* c) {
  Command* prev = c->cmd;
  c->deferredBufPos = -1;
  c->argc = 0;
  c->argv = nullptr;
  c->argvReserved = 0;
  c->reqArgBytes = 0;
  c->hashedKey = nullptr;
  c->hashedMember = nullptr;
  c->cmd = nullptr;
  c->reqtype = PROTO_REQ_NONE;
  c->multibulklen = 0;
  c->bulklen = -1;
  if (!c->argSlabsHeld.empty()) c->argSlabsHeld.clear();
  if (!c->argvOwned.empty()) {
    c->argvOwned.clear();
    c->argvOwnedViews.clear();
  }
  if (c->argvText.size() > ARGV_TEXT_KEEP) {
    c->argvText.clear();
    c->argvText.shrink_to_fit();
  }
  if (c->HasFlags(CLIENT_ASKING) && !c->HasFlags(CLIENT_MULTI) && prev && up::commandName(prev) != "ASKING")
    c->RemoveFlags(CLIENT_ASKING);
  c->RemoveFlags(CLIENT_REPLY_SKIP);
  if (c->HasFlags(CLIENT_REPLY_SKIP_NEXT)) {
    c->RemoveFlags(CLIENT_REPLY_SKIP_NEXT);
    c->AddFlags(CLIENT_REPLY_SKIP);
  }
}

int processCommandAndResetClient(Client* c) {
  Engine* e = c->engine;
  Client*& current = CurrentClientRef(*e);
  Client* old = current;
  current = c;
  c->executing++;
  int rc;
  try {
    rc = up::processCommand(c);
  } catch (const std::bad_alloc&) {
    // A command of the master's stream may have applied in part or whole.
    if (c->HasFlags(CLIENT_MASTER)) c->masterApplyFailed = true;
    requestOutOfMemory(c);
    rc = C_ERR;
  }
  if (rc == C_OK && !c->freePending) commandProcessed(c);
  Client* cur = current;
  current = old == c ? nullptr : old;
  if (--c->executing == 0 && c->freePending) {
    delete c;
    return C_ERR;
  }
  return cur == nullptr ? C_ERR : C_OK;
}

void commandProcessed(Client* c) {
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  resetClient(c);
  if (!c->HasFlags(CLIENT_MASTER)) return;
  if (c->masterApplyFailed) [[unlikely]] {
    dropDivergedMaster(c);
    return;
  }
  int64_t prev = c->reploff;
  if (!c->HasFlags(CLIENT_MULTI) && c->querybuf)
    c->reploff = c->read_reploff - static_cast<int64_t>(c->querybuf->len - static_cast<size_t>(c->qb_pos));
  if (c->reploff != prev) {
    log::Debug("--------client on master proces Repl Feed-----");
    size_t applied = static_cast<size_t>(std::clamp<int64_t>(
        c->reploff - prev, 0, static_cast<int64_t>(c->pending_querybuf.size())));
    up::ReplicationFeedSlavesFromMasterStream(*c->engine,
                                                   std::string_view(c->pending_querybuf).substr(0, applied));
    c->pending_querybuf.erase(0, applied);
  }
}

void ProcessUnblockedClient(Client* c) {
  c->RemoveFlags(CLIENT_UNBLOCKED);
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  if (c->HasFlags(CLIENT_PENDING_COMMAND)) {
    c->RemoveFlags(CLIENT_PENDING_COMMAND);
    if (processCommandAndResetClient(c) == C_ERR) return;
  }
  if (c->querybuf && c->querybuf->len > 0) processInputBuffer(c);
}

void ReadyUnblockEntry(Client* c) {
  if (c->unblockedNode.empty() && !c->HasFlags(CLIENT_UNBLOCKED)) c->unblockedNode.push_back(c);
}

void QueueClientForReprocessing(Client* c) {
  if (c->HasFlags(CLIENT_UNBLOCKED)) return;
  ReadyUnblockEntry(c);
  std::list<Client*>& queue = c->engine->unblocked_clients;
  queue.splice(queue.end(), c->unblockedNode);
  c->AddFlags(CLIENT_UNBLOCKED);
}

void ProcessUnblockedClients(Engine& e) {
  if (!e.unblocked_clients.empty()) RefreshLoopConf();
  // What a busy script holds back stays queued for its end. Entries move
  // back to their clients, allocating nothing.
  std::list<Client*> held;
  while (!e.unblocked_clients.empty()) {
    Client* c = e.unblocked_clients.front();
    if (e.script_run.timedout && up::ScriptHoldsBack(c)) [[unlikely]] {
      held.splice(held.end(), e.unblocked_clients, e.unblocked_clients.begin());
      continue;
    }
    c->unblockedNode.splice(c->unblockedNode.end(), e.unblocked_clients, e.unblocked_clients.begin());
    ProcessUnblockedClient(c);
  }
  e.unblocked_clients.splice(e.unblocked_clients.begin(), held);
}

}  // namespace velk::engine
