// Reading and parsing requests, the reply buffers and the write path.
#include "engine/net/networking.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "conf/conf.h"
#include "engine/command/commands.h"
#include "engine/net/connection.h"
#include "engine/net/currentreadonly.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/prefetch.h"
#include "engine/net/reply.h"
#include "engine/command/router.h"
#include "engine/core/server.h"
#include "engine/persist/aofstate.h"
#include "engine/repl/replstate.h"
#include "engine/script/scriptstate.h"
#include "log/log.h"
#include "util/batchio.h"
#include "util/shared.h"
#include "util/spinlock.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using util::Shared;

// Indexed by client type, with a zero switching that limit off. The second row allows 256 MiB at
// once, or 64 MiB held for longer than 60 seconds. The first row sets no limit of its own, yet
// checkClientOutputBufferLimits still applies CLIENT_OUTPUT_HARD_CEILING to it.
const clientBufferLimitsConfig client_obuf_limits[CLIENT_TYPE_OBUF_COUNT] = {
    {0, 0, 0},
    {268435456, 67108864, 60},
    {33554432, 8388608, 60},
};

namespace {

// Guards additions to and removals from the pending-write list.
util::SpinLocker pendingWriteMu;

// Signed decimal with an optional sign; false on anything else or overflow.
bool parseSigned(const char* p, size_t n, int64_t* out) {
  if (n == 0) return false;
  bool neg = false;
  size_t i = 0;
  if (p[0] == '-' || p[0] == '+') {
    neg = p[0] == '-';
    i = 1;
    if (n == 1) return false;
  }
  uint64_t v = 0;
  for (; i < n; i++) {
    // A byte below '0' wraps round to a huge unsigned value, so the single test against 9 rejects
    // bytes on both sides of the digits.
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    // The negative range reaches one further than the positive one, so the magnitude of INT64_MIN
    // is let through here.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool beforeAuthentication(const Client* c) {
  return !c->authenticated && features.DefaultUserNeedsAuth();
}

// Reserves `n` argument slots from the slot slab.
void reserveArgv(Client* c, size_t n) {
  if (c->argv_back.size() < n) {
    // Called between requests, when no slot is in use: a slab that holds n
    // starts over.
    if (c->argvSlab && c->argvSlabSlots >= n) {
      c->argv_back = std::span<std::string_view>(c->argvSlab.get(), c->argvSlabSlots);
    } else {
      // A request too big for the standard slab gets twice the slots it needs, so a somewhat
      // larger one that follows can reuse the slab.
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
  // The old slab is held in a local until the copy below is done, since `old` points into it.
  // Moving it out also leaves argvSlab empty, which makes reserveArgv allocate a new slab instead
  // of starting the old one over.
  auto oldSlab = std::move(c->argvSlab);
  c->argv_back = {};
  reserveArgv(c, want);
  std::copy(old, old + c->argc, c->argv);
}

// Copies one argument into the byte slab and returns its view.
std::string_view storeArg(Client* c, const char* p, size_t n) {
  if (static_cast<int64_t>(n) >= PROTO_MBULK_BIG_ARG) {
    // A big argument gets a slab of its own.
    auto slab = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(slab.get(), p, n);
    std::string_view v(slab.get(), n);
    // The held slab lives until resetClient clears the list, so the view stays valid for the whole
    // command.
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

// The reply has to be added first: SetProtocolError sets CLIENT_CLOSE_AFTER_REPLY, and AddReply
// drops whatever comes after that flag.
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
    // Two-byte UTF-8: the top two bits go into the lead byte and the low six into the next. 0xE9
    // becomes 0xC3 0xA9.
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
  // A client that already carries CLIENT_PENDING_READ is not postponed again. This lets the later
  // pass come through the same read functions and really read, and it keeps a client from being
  // listed twice.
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

// Throws where TryMakeRoomFor returns false. The read path uses the other form, so that running
// out of memory closes one client instead of unwinding.
void QueryBuf::MakeRoomFor(size_t need) {
  if (!TryMakeRoomFor(need)) throw std::bad_alloc();
}

bool QueryBuf::TryMakeRoomFor(size_t need) noexcept {
  if (alloc - len >= need) return true;
  size_t sum = len + need;
  // Doubles below 1 MiB and adds a fixed 1024 bytes from there on. With len 1000 and need 16384
  // the sum is 17384 and the new size 34768.
  size_t size = sum < 1048576 ? 2 * sum : sum + 1024;
  char* p = static_cast<char*>(std::realloc(data, size));
  // A failed realloc leaves the old block allocated, so data, len and alloc still describe a
  // usable buffer.
  if (!p) return false;
  data = p;
  alloc = size;
  return true;
}

// Drops the first n bytes and moves the rest to the front, so pointers and offsets taken earlier
// no longer match. Callers set qb_pos back to 0 along with it. The memory stays allocated for the
// next read.
void QueryBuf::Cut(size_t n) {
  if (n >= len) {
    len = 0;
    return;
  }
  std::memmove(data, data + n, len - n);
  len -= n;
}

void QueryBuf::Free() {
  std::free(data);
  data = nullptr;
  len = alloc = 0;
}

// Reading.

char* BeginClientRead(Client* c, size_t* want) {
  // A null return means there is nothing to read now: the client was put off to the pass before
  // sleep, or it is closing. Otherwise the caller reads up to *want bytes at the returned place
  // and hands the count to FinishClientRead.
  if (postponeClientRead(c) || c->HasFlags(CLIENT_CLOSE_ASAP)) return nullptr;
  RefreshLoopConf();
  QueryBuf& qb = *c->querybuf;
  size_t readlen = PROTO_IOBUF_LEN;
  size_t limit = 0;  // a big argument in progress: read no further than its end
  if (c->reqtype == PROTO_REQ_MULTIBULK && c->multibulklen > 0 && c->bulklen != -1 &&
      c->bulklen >= PROTO_MBULK_BIG_ARG) {
    // Between reads the bulk sits at the start of the buffer, so what is missing is its length
    // plus CRLF less the bytes held. With bulklen 100000 and 30000 bytes held, 70002 remain.
    // Stopping there keeps the next request's bytes out of the buffer while the big argument is
    // collected.
    int64_t remaining = c->bulklen + 2 - static_cast<int64_t>(qb.len);
    if (remaining > 0) {
      limit = static_cast<size_t>(remaining);
      // Grow toward the announced length as the bytes arrive.
      readlen = std::min(limit, std::max(readlen, qb.len));
    }
  }
  if (static_cast<int64_t>(qb.len) > c->querybuf_peak) c->querybuf_peak = static_cast<int64_t>(qb.len);
  if (!qb.TryMakeRoomFor(readlen)) {
    log::Warn("Closing client whose query buffer could not grow");
    FreeClientAsync(c);
    return nullptr;
  }
  *want = limit ? std::min(limit, qb.Avail()) : qb.Avail();
  return qb.data + qb.len;
}

void FinishClientRead(Client* c, ssize_t n) {
  Connection* conn = c->conn;
  if (n < 0) {
    // A negative count on a connection that still counts as connected means no data was ready, so
    // the client stays and waits for the next event.
    if (conn->State == CONN_STATE_CONNECTED) return;
    log::Debug("Reading from client: " + conn->Ctype->get_last_error(conn).Text());
    FreeClientAsync(c);
    return;
  }
  if (n == 0) {
    FreeClientAsync(c);
    return;
  }
  QueryBuf& qb = *c->querybuf;
  // The raw bytes of a master's stream are kept as well, because commandProcessed passes them on
  // to replicas. The copy must come before len moves, as it starts at the old end of the buffer.
  if (c->HasFlags(CLIENT_MASTER)) c->pending_querybuf.append(qb.data + qb.len, static_cast<size_t>(n));
  qb.len += static_cast<size_t>(n);
  Engine* e = c->engine;
  c->lastInteraction = e->unixtime.load(std::memory_order_relaxed);
  if (c->HasFlags(CLIENT_MASTER)) c->read_reploff += n;
  if (c->server) c->server->AddStatNetInputBytes(n);
  // Checked after the bytes are counted but before they are parsed, so a buffer over the limit
  // runs no further command.
  if (qb.len > LoopConf().ClientQueryBufferLimit) {
    log::Warn("Closing client that reached max query buffer length");
    FreeClientAsync(c);
    return;
  }
  // This stays the last step: a command run inside may delete the client, so nothing here touches
  // it afterwards.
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

// Makes at most five reads per event, so one busy connection cannot hold the thread. It stops
// early when the connection reports it is finished, or when a read has closed it or detached its
// client.
void TlsReadQueryFromClient(Connection* conn) {
  conn->readFinished = false;
  for (int i = 0; i < 5; i++) {
    ReadQueryFromClient(conn);
    if (conn->fd == -1 || conn->readFinished || !conn->private_data) break;
  }
}

// Tells whether the replies may go out at once instead of in the pass before sleep. That needs an
// ordinary client with a write pending, no I/O threads, no replicas, and no setting that ties
// replies to work done in that pass.
bool ReplyRightAfterRead(const Client* c) {
  constexpr CLIENT_FLAG hold = CLIENT_PENDING_READ | CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY |
                               CLIENT_SLAVE | CLIENT_MASTER | CLIENT_MONITOR | CLIENT_BLOCKED | CLIENT_PROTECTED;
  if (!c->HasFlags(CLIENT_PENDING_WRITE) || c->HasFlags(hold) || !c->conn) return false;
  const Engine* e = c->engine;
  if (!e || e->io_threads_active || !e->repl->slaves.empty() || ProcessingEventsWhileBlocked.load()) return false;
  // The cluster's state, and under appendfsync always the synced file,
  // go before any reply, in the pass before the loop sleeps.
  const conf::Conf& cf = LoopConf();
  if (cf.ClusterEnabled) return false;
  // While the append-only file is off in the engine but already on in the configuration, the
  // answer is no, and the replies wait for the pass.
  if (e->aof->aof_state == AOF_OFF) return cf.AppendOnly.load() == conf::AOF_OFF;
  return cf.AppendFSync != conf::AOF_FSYNC_ALWAYS;
}

void ReadQueryAndReplyFromClient(Connection* conn) {
  ReadQueryFromClient(conn);
  // The client is fetched only after the read, since a command run by that read may have freed it.
  auto* c = static_cast<Client*>(conn->private_data);
  // Replies wait for append-only bytes not yet written: the pass before
  // sleep writes them once, then the replies.
  if (!c || !ReplyRightAfterRead(c) || !c->engine->aof->aof_buf.empty()) return;
  WriteToClient(c, false);
  // What the socket did not take is written by the pass before sleep.
  if (ClientHasPendingReplies(c)) return;
  // Everything was sent, so the client leaves the pending list here, and the flag goes too so that
  // the next reply can list it again.
  RemoveClientFromClientsPendingWrite(*c->engine, c);
  c->RemoveFlags(CLIENT_PENDING_WRITE);
}

// Parsing.

static bool takeScannedRequest(Client* c, RequestScan* scan);

// Runs as many complete requests as the buffer holds. Each round picks a parser by the first byte,
// fills argv, then either executes the command or, for a client marked CLIENT_PENDING_READ, leaves
// it for the event-loop thread. C_ERR means the client may be gone and must not be touched.
int processInputBuffer(Client* c) {
  constexpr CLIENT_FLAG stop =
      CLIENT_BLOCKED | CLIENT_PENDING_COMMAND | CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP;
  BeginClockChain();
  // Ends the clock chain on every way out, including the early return after which the client may
  // no longer exist.
  struct ChainEnd {
    ~ChainEnd() { EndClockChain(); }
  } chainEnd;
  int64_t hinted = -1;  // where the last key prefetch scan stopped
  RequestScan scan;
  while (c->querybuf && c->qb_pos < static_cast<int64_t>(c->querybuf->len)) {
    if (c->HasFlags(stop)) break;
    if (c->HasFlags(CLIENT_MASTER) && c->engine->script->lua_timedout) break;
    if (c->reqtype == PROTO_REQ_NONE) {
      // Scans ahead again only once parsing has reached the end of the last scan, so queued
      // requests are not scanned once per command.
      if (c->qb_pos >= hinted || c->qb_pos == 0) hinted = static_cast<int64_t>(PrefetchQueuedKeys(c, &scan));
      c->reqtype = c->querybuf->data[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
    }
    bool done = c->reqtype == PROTO_REQ_INLINE ? processInlineBuffer(c)
                : takeScannedRequest(c, &scan)   ? true
                                                 : processMultibulkBuffer(c);
    // A request left incomplete may have moved the buffer's bytes.
    if (!done) break;
    // An empty inline line or a multibulk count of zero or less gives no arguments. It is consumed
    // without running a command.
    if (c->argc == 0) {
      resetClient(c);
      continue;
    }
    // The reading thread may be a worker, so it only parses. CLIENT_PENDING_COMMAND marks argv as
    // ready, and runPendingClient executes it later and then parses what is left in the buffer.
    if (c->HasFlags(CLIENT_PENDING_READ)) {
      c->AddFlags(CLIENT_PENDING_COMMAND);
      break;
    }
    if (processCommandAndResetClient(c) == C_ERR) return C_ERR;
  }
  if (c->querybuf && c->qb_pos > 0) {
    // Cutting once at the end saves a move per request. It does not disturb a parsed command still
    // waiting, because its arguments are copies in the slabs and not views of this buffer.
    c->querybuf->Cut(static_cast<size_t>(c->qb_pos));
    c->qb_pos = 0;
  }
  return C_OK;
}

// The request at the parse position as the scan laid it out, when it did
// and the request meets every limit the full parse checks; else false and
// nothing changed. Offsets hold while the buffer is only appended to: the
// only cut inside a parse is of a request not yet complete, which ends it.
static bool takeScannedRequest(Client* c, RequestScan* scan) {
  // Either value being set means that processMultibulkBuffer has already consumed part of this
  // request, so only that parser can finish it.
  if (c->multibulklen != 0 || c->bulklen != -1) return false;
  const size_t pos = static_cast<size_t>(c->qb_pos);
  while (scan->next < scan->count && scan->reqs[scan->next].start < pos) scan->next++;
  if (scan->next == scan->count) return false;
  const ScannedRequest& r = scan->reqs[scan->next];
  if (r.start != pos || r.argc == 0 || r.end > c->querybuf->len) return false;
  // Big arguments, and below them oversized or unauthenticated ones, are left to the full parser,
  // which stores them separately or answers with the right error.
  if (r.maxLen >= PROTO_MBULK_BIG_ARG || r.maxLen > LoopConf().ProtoMaxBulkLen) return false;
  if ((r.argc > PROTO_UNAUTH_MULTIBULK_LEN || r.maxLen > PROTO_UNAUTH_BULK_LEN) && beforeAuthentication(c))
    return false;
  scan->next++;
  // The request's bytes move in one copy, framing included; the arguments
  // are views at their offsets in it.
  std::string_view bytes = storeArg(c, c->querybuf->data + r.start, r.end - r.start);
  // Shifts the base so that offsets counted from the start of the query buffer land in the copy.
  // With r.start 100, an argument at offset 108 is byte 8 of the copied bytes.
  const char* base = bytes.data() - r.start;
  reserveArgv(c, r.argc);
  const ScannedArg* args = scan->args + r.firstArg;
  std::string_view* argv = c->argv;
  for (size_t i = 0; i < r.argc; i++) argv[i] = std::string_view(base + args[i].off, args[i].len);
  c->argc = r.argc;
  c->qb_pos = r.end;
  // The hash belongs to argv[1], so there must be one. These fields serve a single command:
  // resetClient clears hashedKey and hashedMember before the next request.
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
    // Without a newline the request is merely incomplete, unless it has already grown past the
    // inline limit. qb_pos does not move, so the next read starts again at the beginning of the
    // line.
    if (avail > static_cast<size_t>(PROTO_INLINE_MAX_SIZE))
      protocolError(c, "Protocol error: too big inline request", "too big inline request");
    return false;
  }
  size_t linelen = static_cast<size_t>(nl - start);
  if (linelen > 0 && start[linelen - 1] == '\r') linelen--;
  std::string_view line(start, linelen);
  c->qb_pos += static_cast<int64_t>(nl - start) + 1;
  if (line.empty()) {
    // An empty line from a replica counts as a sign of life and refreshes its acknowledgement
    // time.
    if (c->GetClientType() == CLIENT_TYPE_SLAVE) c->repl_ack_time = c->engine->unixtime.load();
    return true;
  }
  // One slot more than there are spaces is exactly what the loop fills. Two spaces in a row give
  // an empty argument: "a  b" has two spaces and yields three arguments, the middle one empty.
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

// Can be resumed: multibulklen (elements left), bulklen (length of the current bulk, -1 before its
// header is read) and qb_pos keep the progress between reads. False means more bytes are needed or
// the client is being closed; true means that argv is complete, or that the count was zero or
// negative.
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
    // The CR is the last byte held, so its LF has not arrived yet. Going on would put qb_pos past
    // the end of the data.
    if (cr + 1 >= qb->data + qb->len) return false;
    if (*start != '*') log::Fatal("ERR multi bulk must begin with *");
    int64_t ll = 0;
    if (!parseSigned(start + 1, static_cast<size_t>(cr - start - 1), &ll) || ll > PROTO_MAX_MULTIBULK_LEN) {
      protocolError(c, "Protocol error: invalid multibulk length", "invalid mbulk count");
      return false;
    }
    // Before authentication both the count and the bulk lengths are held to smaller limits, which
    // bounds what such a connection can make the server store.
    if (ll > PROTO_UNAUTH_MULTIBULK_LEN && beforeAuthentication(c)) {
      protocolError(c, "Protocol error: unauthenticated multibulk length", "unauth mbulk count");
      return false;
    }
    // Steps over the count line and its two end bytes. For "*2\r\n" the CR is at offset 2 and the
    // next element starts at 4.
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
      if (!parseSigned(start + 1, static_cast<size_t>(cr - start - 1), &ll) || ll < 0 ||
          static_cast<uint64_t>(ll) > maxBulkLen) {
        protocolError(c, "Protocol error: invalid bulk length", "invalid bulk length");
        return false;
      }
      if (ll > PROTO_UNAUTH_BULK_LEN && beforeAuthentication(c)) {
        protocolError(c, "Protocol error: unauthenticated bulk length", "unauth bulk length");
        return false;
      }
      c->qb_pos = cr + 2 - qb->data;
      // Applies only when the buffer holds nothing beyond this bulk, so the cut moves little more
      // than the bulk's own first bytes. BeginClientRead relies on the bulk starting at offset 0
      // when it works out what is still missing.
      if (ll >= PROTO_MBULK_BIG_ARG &&
          static_cast<int64_t>(qb->len) - c->qb_pos <= ll + 2) {
        // Put the bulk at the start of the buffer with room for a bounded
        // part of it; the rest is made as it arrives.
        qb->Cut(static_cast<size_t>(c->qb_pos));
        c->qb_pos = 0;
        size_t want = static_cast<size_t>(std::min<int64_t>(ll + 2, PROTO_BULK_RESERVE_MAX));
        // The bulk header is consumed by now, but bulklen is not yet set. That is no harm on this
        // path, as the client is being closed.
        if (want > qb->len && !qb->TryMakeRoomFor(want - qb->len)) {
          log::Warn("Closing client whose query buffer could not grow");
          FreeClientAsync(c);
          return false;
        }
      }
      c->bulklen = ll;
    }
    // Waits for the payload and its CRLF together: a bulk of length 3 needs 5 bytes. bulklen stays
    // set, so the header is not read again.
    if (static_cast<int64_t>(qb->len) - c->qb_pos < c->bulklen + 2) return false;
    const char* tail = qb->data + c->qb_pos + c->bulklen;
    if (tail[0] != '\r' || tail[1] != '\n') {
      protocolError(c, "Protocol error: expected '\\r\\n' after bulk data", "bulk not followed by CRLF");
      return false;
    }
    // Doubles the slots, but never beyond the announced total. For 3000 elements the steps are
    // 1024, 2048 and 3000.
    if (static_cast<size_t>(c->argc) == c->argvReserved)
      growArgv(c, static_cast<size_t>(std::min<int64_t>(c->argc + c->multibulklen, 2 * c->argvReserved)));
    c->argv[c->argc++] = storeArg(c, qb->data + c->qb_pos, static_cast<size_t>(c->bulklen));
    c->qb_pos += c->bulklen + 2;
    c->bulklen = -1;
    c->multibulklen--;
  }
  return true;
}

// Logs the state and marks the client instead of freeing it: the flag stops processInputBuffer,
// and AfterClientWrite closes the client once the error reply is sent. At most PROTO_DUMP_LEN
// bytes of the buffer are logged, with control characters escaped.
void SetProtocolError(Client* c, std::string_view reason) {
  std::string info = c->ClientInfoString();
  std::string dump;
  if (c->querybuf) {
    size_t from = static_cast<size_t>(c->qb_pos);
    size_t n = std::min<size_t>(c->querybuf->len - from, PROTO_DUMP_LEN);
    dump.assign(c->querybuf->data + from, n);
  }
  std::string text = "Query buffer during protocol error: '" + log::EscapeControls(dump) + "'";
  log::Debug("Protocol error (" + std::string(reason) + ") from client: " + log::EscapeControls(info) + ". " + text);
  c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
}

// Makes the client ready for the next request and releases what the last one held. Every view in
// argv is invalid afterwards. The standard byte and slot slabs stay, to be used again.
void resetClient(Client* c) {
  Command* prev = c->cmd;
  c->deferredBufPos = -1;
  c->argc = 0;
  c->argv = nullptr;
  c->argvReserved = 0;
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
  if (c->argvText.size() > ARGV_TEXT_KEEP) std::string().swap(c->argvText);
  // The ASKING flag has to survive the reset of the ASKING command itself, so that it covers the
  // one that follows. Inside a MULTI it is kept longer.
  if (c->HasFlags(CLIENT_ASKING) && !c->HasFlags(CLIENT_MULTI) && prev && prev->name != "ASKING")
    c->RemoveFlags(CLIENT_ASKING);
  // The skip moves on by one command: SKIP_NEXT set during one command becomes SKIP at its reset,
  // mutes the following command's reply, and is cleared at that command's reset.
  c->RemoveFlags(CLIENT_REPLY_SKIP);
  if (c->HasFlags(CLIENT_REPLY_SKIP_NEXT)) {
    c->RemoveFlags(CLIENT_REPLY_SKIP_NEXT);
    c->AddFlags(CLIENT_REPLY_SKIP);
  }
}

// Runs the parsed command with c as the thread's current client, then restores the one before.
// `executing` counts nested runs for the same client, and a client marked freePending is deleted
// only when the outermost run ends. After C_ERR callers must not touch c.
int processCommandAndResetClient(Client* c) {
  Engine* e = c->engine;
  Client*& current = CurrentClientRef(*e);
  Client* old = current;
  current = c;
  c->executing++;
  if (processCommand(c) == C_OK && !c->freePending) commandProcessed(c);
  // Saved before the old value is put back: a null here means the current client was cleared while
  // the command ran, which is reported as C_ERR.
  Client* cur = current;
  current = old == c ? nullptr : old;
  if (--c->executing == 0 && c->freePending) {
    delete c;
    return C_ERR;
  }
  return cur == nullptr ? C_ERR : C_OK;
}

void commandProcessed(Client* c) {
  // A blocked client keeps its arguments, because the command needs them when it resumes.
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  resetClient(c);
  if (!c->HasFlags(CLIENT_MASTER)) return;
  int64_t prev = c->reploff;
  // The applied offset is what was read less what is still unparsed. With read_reploff 1000, 300
  // bytes in the buffer and qb_pos 100, it becomes 800. It stands still inside a MULTI, so the
  // whole transaction goes to the replicas in one piece.
  if (!c->HasFlags(CLIENT_MULTI) && c->querybuf)
    c->reploff = c->read_reploff - static_cast<int64_t>(c->querybuf->len - static_cast<size_t>(c->qb_pos));
  if (c->reploff != prev) {
    log::Debug("--------client on master proces Repl Feed-----");
    // From an earlier offset of 700 to 800, the first 100 kept bytes are forwarded and then
    // erased, which keeps pending_querybuf lined up with reploff.
    size_t applied = static_cast<size_t>(std::clamp<int64_t>(
        c->reploff - prev, 0, static_cast<int64_t>(c->pending_querybuf.size())));
    features.ReplicationFeedSlavesFromMasterStream(*c->engine,
                                                   std::string_view(c->pending_querybuf).substr(0, applied));
    c->pending_querybuf.erase(0, applied);
  }
}

void ProcessUnblockedClient(Client* c) {
  c->RemoveFlags(CLIENT_UNBLOCKED);
  if (c->HasFlags(CLIENT_BLOCKED)) return;
  // A request that was parsed while the client was blocked runs first, ahead of anything still in
  // the buffer, which keeps the requests in order.
  if (c->HasFlags(CLIENT_PENDING_COMMAND)) {
    c->RemoveFlags(CLIENT_PENDING_COMMAND);
    if (processCommandAndResetClient(c) == C_ERR) return;
  }
  if (c->querybuf && c->querybuf->len > 0) processInputBuffer(c);
}

void ProcessUnblockedClients(Engine& e) {
  if (!e.unblocked_clients.empty()) RefreshLoopConf();
  while (!e.unblocked_clients.empty()) {
    Client* c = e.unblocked_clients.front();
    // Taken off before it is processed, as running its commands may free this client or change the
    // list.
    e.unblocked_clients.pop_front();
    ProcessUnblockedClient(c);
  }
}

// Reply buffers.

bool ClientHasPendingReplies(const Client* c) { return c->bufpos > 0 || !c->reply.empty(); }

// Decides whether a reply may be added, and puts the client on the pending-write list when this is
// its first unsent output. Script and module clients are accepted without a connection. A master
// gets replies only with CLIENT_MASTER_FORCE_REPLY.
bool prepareClientToWrite(Client* c) {
  constexpr CLIENT_FLAG refuse = CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP | CLIENT_MASTER |
                                 CLIENT_LUA | CLIENT_MODULE;
  if (c->flags & refuse) {
    if (c->HasFlags(CLIENT_LUA | CLIENT_MODULE)) return true;
    if (c->HasFlags(CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP)) return false;
    if (!c->HasFlags(CLIENT_MASTER_FORCE_REPLY)) return false;
  }
  if (!c->conn || c->fd <= 0) return false;
  // Not done while CLIENT_PENDING_READ is set, since the caller may be a worker thread.
  // runPendingClient installs the handler later on the event-loop thread.
  if (!ClientHasPendingReplies(c) && !c->HasFlags(CLIENT_PENDING_READ)) clientInstallWriteHandler(c);
  return true;
}

void AddReply(Client* c, std::string_view bytes) {
  if (bytes.empty() || !prepareClientToWrite(c)) return;
  if (c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) return;
  // The buffer is always sent before the list, so once the list holds anything new bytes must go
  // there too, even if the buffer has room. Otherwise they would overtake earlier output.
  if (c->reply.empty() && c->hasBuf &&
      static_cast<int64_t>(bytes.size()) <= PROTO_REPLY_CHUNK_BYTES - c->bufpos) {
    std::memcpy(c->buf + c->bufpos, bytes.data(), bytes.size());
    c->bufpos += static_cast<int64_t>(bytes.size());
    return;
  }
  _addReplyProtoToList(c, bytes);
}

void _addReplyProtoToList(Client* c, std::string_view bytes) {
  if (c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) return;
  const char* p = bytes.data();
  size_t len = bytes.size();
  // Fills the free space of the last block first. A placeholder is passed over, because its bytes
  // are set later by SetDeferredReply.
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
  b.buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.size));
  std::memcpy(b.buf.get(), p, len);
  b.used = static_cast<int64_t>(len);
  // Counts the capacity of the block, not the bytes in use. Whoever removes a block must therefore
  // subtract its size.
  c->reply_bytes += b.size;
  c->reply.push_back(std::move(b));
  CloseClientOnOutputBufferLimitReached(c, true);
}

void clientInstallWriteHandler(Client* c) {
  if (c->HasFlags(CLIENT_PENDING_WRITE)) return;
  // A replica is listed only once it is online and no acknowledgement is awaited. Until then its
  // output just collects in the buffers.
  if (c->replstate == 0 || (c->replstate == SLAVE_STATE_ONLINE && c->repl_put_online_on_ack == 0)) {
    c->AddFlags(CLIENT_PENDING_WRITE);
    AddClientsPendingWrite(*c->engine, c);
  }
}

int64_t getClientOutputBufferMemoryUsage(const Client* c) {
  // Charges 16 bytes per block on top of its capacity: 50000 bytes in 3 blocks count as 50048. The
  // client's fixed buffer is not included.
  return c->reply_bytes + 16 * static_cast<int64_t>(c->reply.size());
}

bool checkClientOutputBufferLimits(Client* c) {
  int cls = c->GetClientType();
  if (cls == CLIENT_TYPE_MASTER) cls = CLIENT_TYPE_NORMAL;
  const clientBufferLimitsConfig& l = client_obuf_limits[cls];
  int64_t used = getClientOutputBufferMemoryUsage(c);
  // A class without a hard limit, or with a larger one, still stops here.
  bool hard = (l.hard_limit_bytes > 0 && used >= l.hard_limit_bytes) || used >= CLIENT_OUTPUT_HARD_CEILING;
  bool soft = l.soft_limit_bytes > 0 && used >= l.soft_limit_bytes;
  if (!soft) {
    c->obuf_soft_limit_reached_time = 0;
    return hard;
  }
  int64_t now = c->engine->unixtime.load();
  // The first sight over the soft limit only starts the clock. With a limit of 60 seconds and a
  // start at 100, the client still passes at 160 and fails at 161. Dropping below the limit in
  // between sets the clock back to 0.
  if (c->obuf_soft_limit_reached_time == 0) {
    c->obuf_soft_limit_reached_time = now;
    return hard;
  }
  return hard || now - c->obuf_soft_limit_reached_time > l.soft_limit_seconds;
}

bool CloseClientOnOutputBufferLimitReached(Client* c, bool async) {
  if (!c->conn || c->fd == -1 || c->reply_bytes == 0 || c->HasFlags(CLIENT_CLOSE_ASAP)) return false;
  if (!checkClientOutputBufferLimits(c)) return false;
  // Taken before the client is freed, as the log line below still needs it.
  std::string info = c->ClientInfoString();
  if (async)
    FreeClientAsync(c);
  else
    FreeClient(c);
  log::Warnf("Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", info.c_str());
  return true;
}

// Reserves a place for a length that is known only after the elements are written;
// SetDeferredReply fills it. The place is either an offset in the fixed buffer or an empty block
// in the list. A refused client gets an empty result, which SetDeferredReply ignores.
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
    // The total counts capacities, so it must shrink with the block.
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
    // Opens a gap at the place. With "abcdef" in the buffer, the place at 2 and 4 bytes to insert,
    // "cdef" moves to offset 6 and bufpos goes from 6 to 10.
    std::memmove(c->buf + pos + len, c->buf + pos, static_cast<size_t>(tail));
    std::memcpy(c->buf + pos, bytes.data(), bytes.size());
    c->bufpos += len;
    return;
  }
  clientReplyBlock b;
  // With an empty list this block is also the tail and gets room for later appends. Otherwise it
  // sits in front of other blocks and is made to fit exactly.
  b.size = c->reply.empty() ? std::max(len + tail, PROTO_REPLY_CHUNK_BYTES) : len + tail;
  b.buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.size));
  std::memcpy(b.buf.get(), bytes.data(), bytes.size());
  std::memcpy(b.buf.get() + len, c->buf + pos, static_cast<size_t>(tail));
  b.used = len + tail;
  c->reply_bytes += b.size;
  c->reply.push_front(std::move(b));
  c->bufpos = pos;
  // When all that is left in the buffer has been sent, both counters go to 0. With bufpos at 0,
  // sentlen is read as an offset into the first block, so an old value would skip bytes there.
  if (c->bufpos == c->sentlen) c->bufpos = c->sentlen = 0;
  CloseClientOnOutputBufferLimitReached(c, true);
}

}  // namespace

void SetDeferredReply(Client* c, DeferredLen node, std::string_view bytes) {
  if (!node) return;
  if (node.bufPos >= 0) {
    // If the open place has changed or was closed by a reset, the handle is out of date and
    // nothing is inserted.
    if (c->deferredBufPos == node.bufPos) setDeferredInBuf(c, node.bufPos, bytes);
    return;
  }
  auto it = node.it;
  const char* p = bytes.data();
  size_t len = bytes.size();
  // Tries three homes in turn: free space in the block before, the front of the block after, and
  // last a buffer of its own. The first may take only part of the bytes, and the others then get
  // the rest, so the order on the wire holds.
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
    // The rest must fit as a whole, and the block may hold at most 65535 bytes, which bounds the
    // move that makes room at its front.
    if (!next.IsPlaceholder() && static_cast<size_t>(next.size - next.used) >= len && next.used <= 65535) {
      std::memmove(next.buf.get() + len, next.buf.get(), static_cast<size_t>(next.used));
      std::memcpy(next.buf.get(), p, len);
      next.used += static_cast<int64_t>(len);
      c->reply.erase(it);
      return;
    }
  }
  // Even an empty value gets a buffer, and the block stays in the list with no bytes in use.
  // WriteToClient drops such blocks.
  it->buf = std::make_unique_for_overwrite<char[]>(len ? len : 1);
  it->size = static_cast<int64_t>(len);
  it->used = static_cast<int64_t>(len);
  if (len) std::memcpy(it->buf.get(), p, len);
  c->reply_bytes += static_cast<int64_t>(len);
  CloseClientOnOutputBufferLimitReached(c, true);
}

// Writing.

// Points `iov` at the unsent bytes: the buffer, then the list's blocks up to
// a placeholder, at most `max` pieces. Returns the number of pieces and their
// total in `total`.
int GatherReplies(const Client* c, iovec* iov, int max, size_t* total) {
  int n = 0;
  // sentlen counts inside the buffer while bufpos is above 0, and inside the first block
  // otherwise. With bufpos 100, sentlen 40 and a block of 500 bytes, the pieces are 60 and 500.
  int64_t skip = c->sentlen;
  *total = 0;
  if (c->bufpos > 0) {
    iov[n++] = {const_cast<char*>(c->buf + skip), static_cast<size_t>(c->bufpos - skip)};
    *total += iov[0].iov_len;
    skip = 0;
  }
  for (const clientReplyBlock& b : c->reply) {
    // Bytes after a placeholder cannot go out before its own are known.
    if (n == max || b.IsPlaceholder()) break;
    if (b.used > skip) {
      iov[n] = {b.buf.get() + skip, static_cast<size_t>(b.used - skip)};
      *total += iov[n++].iov_len;
    }
    skip = 0;
  }
  return n;
}

// Drops `n` written bytes from the front of the buffer and the list.
void DropSentReplies(Client* c, int64_t n) {
  // Follows the order of GatherReplies. If 200 bytes went out with 60 left in the buffer, the
  // buffer is emptied and sentlen becomes 140 in the first block.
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

// Writes until the socket takes no more, the output is used up or the limit per event is reached,
// and leaves the follow-up to AfterClientWrite. A partial write is remembered in sentlen, so a
// later call goes on from there.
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
      // A short write means the socket is full, so trying again now would gain nothing. A result
      // of 0 falls through to the code below, which can remove an empty block or a placeholder at
      // the head.
      if (n < 0 || (n > 0 && !more)) break;
      if (n > 0) continue;
    }
    if (c->bufpos > 0) {
      n = conn->Ctype->write(conn, c->buf + c->sentlen, static_cast<size_t>(c->bufpos - c->sentlen));
      if (n <= 0) break;
      c->sentlen += n;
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
      n = conn->Ctype->write(conn, o.buf.get() + c->sentlen, static_cast<size_t>(o.used - c->sentlen));
      if (n <= 0) break;
      c->sentlen += n;
      totwritten += n;
      if (c->sentlen == o.used) {
        c->reply_bytes -= o.size;
        c->reply.pop_front();
        c->sentlen = 0;
        if (c->reply.empty() && c->reply_bytes != 0)
          log::Warn("ERR expect the count of reply bytes to be exactly zero");
      }
    }
    // Leaves the thread to other clients after a large write; the rest goes out on a later event.
    // Replicas are exempt, and so is everyone while memory use is at or above MaxMemory, because
    // sending replies frees memory.
    if (totwritten > NET_MAX_WRITES_PER_EVENT && !c->HasFlags(CLIENT_SLAVE)) {
      auto cf = CurrentConf();
      if (!(cf->MaxMemory && c->engine->usedMemory >= cf->MaxMemory)) break;
    }
  }
  return AfterClientWrite(c, totwritten, handlerInstalled);
}

// Shared end of a write. While output remains, the write handler is left as it is. Once all is
// sent, the handler is removed if one was installed, and a client marked CLIENT_CLOSE_AFTER_REPLY
// is scheduled to be freed, which gives C_ERR.
int AfterClientWrite(Client* c, int64_t written, bool handlerInstalled) {
  if (written > 0) {
    if (c->server) c->server->AddStatNetOutputBytes(written);
    // Writing to a master does not count as contact with it; for a master only received bytes
    // refresh the time, in FinishClientRead.
    if (!c->HasFlags(CLIENT_MASTER)) c->lastInteraction = c->engine->unixtime.load(std::memory_order_relaxed);
  }
  if (ClientHasPendingReplies(c)) return C_OK;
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
  // Passes true because it runs as the installed write handler, which has to be removed once
  // nothing is left to send.
  if (c) WriteToClient(c, true);
}

void AddClientsPendingWrite(Engine& e, Client* c) {
  util::SpinGuard g(pendingWriteMu);
  // The client owns its list node, made on first use and moved between the two lists by splice.
  // Later additions therefore allocate nothing, and the stored position allows removal without a
  // search. The client must not be on the list already.
  if (c->pendingWriteNode.empty()) c->pendingWriteNode.push_back(c);
  e.clients_pending_write.splice(e.clients_pending_write.end(), c->pendingWriteNode);
  c->pendingWritePos = std::prev(e.clients_pending_write.end());
  c->inPendingWrite = true;
}

void RemoveClientFromClientsPendingWrite(Engine& e, Client* c) {
  util::SpinGuard g(pendingWriteMu);
  // Makes a second removal harmless, as pendingWritePos is valid only while the client is listed.
  if (!c->inPendingWrite) return;
  c->pendingWriteNode.splice(c->pendingWriteNode.end(), e.clients_pending_write, c->pendingWritePos);
  c->inPendingWrite = false;
}

}  // namespace velk::engine
