// The replication backlog, the stream fed to replicas and the relay of the
// master's stream on a replica.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/repl/repl.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// The command in RESP form, built once per propagated command into the
// engine's scratch buffer.
std::string_view encodeCommand(Engine& e, Argv argv) {
  // The returned view points into the scratch buffer and holds only until the next command is
  // encoded there.
  std::string& out = e.repl->repl_scratch;
  out.clear();
  util::AppendCommandText(out, argv);
  return out;
}

// For database numbers outside the shared table of ready SELECT commands. Database 12 gives a
// two-element array of the bulk strings SELECT and 12.
std::string selectCommand(int dbid) {
  std::string id = std::to_string(dbid);
  const std::string_view sel[] = {"SELECT", id};
  std::string out;
  util::AppendCommandText(out, sel);
  return out;
}

// Adds bytes to every replica that is not waiting for its snapshot to start.
void feedReplicas(Engine& e, std::string_view bytes) {
  // A replica in that state will find the change in its snapshot; feeding it as well would apply
  // the change twice.
  for (Client* s : e.slaves)
    if (s->replstate != SLAVE_STATE_WAIT_BGSAVE_START) AddReplicaStream(s, bytes);
}

// A fresh replication ID written over the old one without allocating, and
// no second one: no replica can go on from the stream it had.
void forgetReplicationHistory(Engine& e) {
  static const char digits[] = "0123456789abcdef";
  uint64_t r = 0;
  for (size_t i = 0; i < e.replid.size(); i++) {
    // One 64-bit random number yields 16 hex digits, so a 40-character ID draws new ones at
    // positions 0, 16 and 32.
    if (i % 16 == 0) r = util::RandUint64();
    e.replid[i] = digits[r & 15];
    r >>= 4;
  }
  // Leaves the same state as ClearReplicationId2, which builds a new string and so could fail when
  // memory is short.
  std::fill(e.repl->replid2.begin(), e.repl->replid2.end(), '0');
  e.repl->second_replid_offset = -1;
}

// The replicas' stream misses a change: each is closed and, refused a
// partial resynchronization, takes a full copy.
void replicaStreamLost(Engine& e) {
  // A replica passes on its master's stream and must not change that stream's ID. On a master, a
  // backlog without replicas still matters: one that is away could come back and ask to continue
  // from it.
  if (!e.master_host.empty() || (e.slaves.empty() && !e.repl_backlog_exists)) return;
  forgetReplicationHistory(e);
  for (Client* s : e.slaves) FreeClientAsync(s);
  log::Write(define::LEVEL_WARN, {},
             "A change could not be sent to the replicas for want of memory: they resynchronize in full");
}

void feedCommand(Engine& e, int dbid, Argv argv);

}  // namespace

// The new buffer is allocated in full before any state changes, so on failure the old backlog
// stays usable and the caller can retry with a smaller size.
bool NewReplicationBacklog(Engine& e, int64_t size) {
  std::string fresh;
  try {
    fresh.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    // A size beyond what a string can hold throws length_error rather than bad_alloc; callers see
    // both as the same false.
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  // Swapping cannot fail, and the old buffer is released when fresh goes out of scope.
  e.repl_backlog.swap(fresh);
  e.repl->repl_backlog_size = size;
  e.repl_backlog_exists = true;
  e.repl_backlog_histlen = 0;
  e.repl->repl_backlog_idx = 0;
  // The history is empty, so its first byte will be the next one fed: at master offset 100 this is
  // 101.
  e.repl->repl_backlog_off = e.master_repl_offset + 1;
  return true;
}

void CreateReplicationBacklog(Engine& e) {
  if (e.repl_backlog_exists) return;
  // At least 1, because the ring's index arithmetic divides by the size.
  int64_t size = std::max<int64_t>(static_cast<int64_t>(CurrentConf()->ReplBacklogSize), 1);
  if (NewReplicationBacklog(e, size)) return;
  // Only the history a partial resynchronisation can take is shorter.
  log::Warnf("Can't allocate a replication backlog of %lld bytes (repl-backlog-size): it holds %lld",
             static_cast<long long>(size), static_cast<long long>(kFallbackBacklog));
  // The smaller of the two, so the fallback never exceeds the configured size. If even that cannot
  // be had, the caller gets the exception.
  if (!NewReplicationBacklog(e, std::min(size, kFallbackBacklog))) throw std::bad_alloc();
}

void FreeReplicationBacklog(Engine& e) {
  e.repl_backlog.clear();
  // Clearing alone keeps the capacity; this asks for the memory to be given back.
  e.repl_backlog.shrink_to_fit();
  e.repl_backlog_exists = false;
}

// Writes into a ring and keeps one relation for its readers: the history ends at
// master_repl_offset and starts histlen - 1 bytes before it. The master offset advances only while
// a backlog exists.
void FeedReplicationBacklog(Engine& e, std::string_view bytes) {
  if (!e.repl_backlog_exists) return;
  e.master_repl_offset += static_cast<int64_t>(bytes.size());
  const char* p = bytes.data();
  size_t len = bytes.size();
  // Only the last size bytes can survive a long feed.
  if (static_cast<int64_t>(len) > e.repl->repl_backlog_size) {
    size_t skip = len - static_cast<size_t>(e.repl->repl_backlog_size);
    // The index moves as if the skipped bytes had been written. With size 10 and index 4, feeding
    // 25 bytes skips 15 and puts the index at 9; the last 10 bytes then fill position 9 and
    // positions 0 to 8.
    e.repl->repl_backlog_idx = (e.repl->repl_backlog_idx + static_cast<int64_t>(skip)) % e.repl->repl_backlog_size;
    p += skip;
    len -= skip;
    e.repl_backlog_histlen = e.repl->repl_backlog_size;
  }
  while (len > 0) {
    // Each copy stops at the buffer's end, so the loop runs at most twice. With size 10 and index
    // 8, 5 bytes go to positions 8 and 9, then 0 to 2, leaving the index at 3.
    size_t k = std::min(len, static_cast<size_t>(e.repl->repl_backlog_size - e.repl->repl_backlog_idx));
    std::memcpy(e.repl_backlog.data() + e.repl->repl_backlog_idx, p, k);
    e.repl->repl_backlog_idx += static_cast<int64_t>(k);
    if (e.repl->repl_backlog_idx == e.repl->repl_backlog_size) e.repl->repl_backlog_idx = 0;
    e.repl_backlog_histlen += static_cast<int64_t>(k);
    p += k;
    len -= k;
  }
  if (e.repl_backlog_histlen > e.repl->repl_backlog_size) e.repl_backlog_histlen = e.repl->repl_backlog_size;
  // At master offset 125 with 10 bytes of history, the oldest byte held is 116.
  e.repl->repl_backlog_off = e.master_repl_offset - e.repl_backlog_histlen + 1;
}

void ReplicationFeedSlaves(Engine& e, int dbid, Argv argv) {
  // A replica's own replicas get the master's bytes through ReplicationFeedSlavesFromMasterStream;
  // commands added here would shift the offsets they share with the master.
  if (!e.master_host.empty()) return;
  if (!e.repl_backlog_exists && e.slaves.empty()) return;
  try {
    feedCommand(e, dbid, argv);
  } catch (const std::bad_alloc&) {
    // Memory may have run out after only some replicas were fed, or between SELECT and the
    // command. No database is numbered -1, so the next command is sent with a SELECT of its own.
    e.slaveseldb = -1;
    replicaStreamLost(e);
  }
}

// Gives callers outside the unnamed namespace the same handling; on a replica it does nothing.
void ReplicaChangeLost(Engine& e) { replicaStreamLost(e); }

namespace {

// The stream has one current database, so SELECT is sent only on a change: writes to databases 0,
// 0 and 3, starting from -1, carry a SELECT before the first and the third.
void feedCommand(Engine& e, int dbid, Argv argv) {
  if (dbid != e.slaveseldb) {
    // Declared outside the branch because sel may be a view of it until both feeds are done.
    std::string formatted;
    std::string_view sel;
    if (dbid >= 0 && dbid < static_cast<int>(Shared.Select.size())) {
      sel = Shared.Select[static_cast<size_t>(dbid)];
    } else {
      formatted = selectCommand(dbid);
      sel = formatted;
    }
    // The backlog and the replicas must get the same bytes in the same order, or an offset would
    // mean different data in each.
    FeedReplicationBacklog(e, sel);
    feedReplicas(e, sel);
  }
  e.slaveseldb = dbid;
  std::string_view cmd = encodeCommand(e, argv);
  FeedReplicationBacklog(e, cmd);
  feedReplicas(e, cmd);
}

}  // namespace

void ReplicationFeedSlavesFromMasterStream(Engine& e, std::string_view bytes) {
  // Filled before the loop, so that a replica closed below finds these bytes there.
  FeedReplicationBacklog(e, bytes);
  // A replica whose output cannot take the bytes would go on without them:
  // it is closed, and goes on from the backlog when it comes back.
  for (Client* s : e.slaves) {
    if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_START) continue;
    try {
      AddReplicaStream(s, bytes);
    } catch (const std::bad_alloc&) {
      log::Write(define::LEVEL_WARN, {}, "A replica could not take the master's stream for want of memory: closing it");
      FreeClientAsync(s);
    }
  }
}

// The upper bound of what a replica can have received; replconfAck caps acknowledgements with it.
// With a base of 1000, 250 bytes sent and a master offset of 1200, the result is 1200.
int64_t replicaSentOffset(const Engine& e, const Client* s) {
  if (s->replstate == SLAVE_STATE_WAIT_BGSAVE_START) return 0;
  return std::min(e.master_repl_offset, s->repl_sent_base + s->sent_total);
}

void shiftReplicationId(Engine& e) {
  // The current ID has to be saved before it is replaced below.
  e.repl->replid2 = e.replid;
  // One past the last shared byte: at offset 500 this is 501, the next byte a replica that has
  // everything would ask for.
  e.repl->second_replid_offset = e.master_repl_offset + 1;
  e.replid = util::GetRandomHexChars(40, false);
  log::Infof("Setting secondary replication ID to %s, valid up to offset: %lld. New replication ID is %s",
             e.repl->replid2.c_str(), static_cast<long long>(e.repl->second_replid_offset), e.replid.c_str());
}

void ClearReplicationId2(Engine& e) {
  e.repl->replid2 = std::string(40, '0');
  e.repl->second_replid_offset = -1;
}

void RemoveFromSlaves(Engine& e, Client* c) {
  auto it = std::find(e.slaves.begin(), e.slaves.end(), c);
  if (it != e.slaves.end()) e.slaves.erase(it);
}

void flushSlavesOutputBuffers(Engine& e) {
  // A write may free the replica: walk a copy.
  std::vector<Client*> replicas(e.slaves.begin(), e.slaves.end());
  for (Client* s : replicas) {
    // An earlier write in this loop may have freed this client, so the pointer is looked up in the
    // live list before it is used.
    if (std::find(e.slaves.begin(), e.slaves.end(), s) == e.slaves.end()) continue;
    bool canReceive = (s->conn && (s->conn->mask & AE_WRITABLE)) || s->HasFlags(CLIENT_PENDING_WRITE);
    // A replica with repl_put_online_on_ack set gets nothing here; its first acknowledgement
    // clears the way in replconfAck.
    if (s->replstate == SLAVE_STATE_ONLINE && canReceive && s->repl_put_online_on_ack == 0 &&
        ClientHasPendingReplies(s))
      WriteToClient(s, false);
  }
}

std::string LatestBacklogBytes(const Engine& e, int64_t n) {
  if (!e.repl_backlog_exists) return {};
  int64_t d = std::min(e.repl_backlog_histlen, n);
  std::string out;
  out.reserve(static_cast<size_t>(d));
  // The size is added before subtracting so that the remainder is never negative. With size 10,
  // index 3 and 5 bytes wanted, reading starts at 8, takes 8 and 9, then wraps to 0 to 2.
  int64_t idx = (e.repl->repl_backlog_idx + e.repl->repl_backlog_size - d) % e.repl->repl_backlog_size;
  while (d > 0) {
    int64_t k = std::min(d, e.repl->repl_backlog_size - idx);
    out.append(e.repl_backlog.data() + idx, static_cast<size_t>(k));
    d -= k;
    idx = 0;
  }
  return out;
}

void showLatestBacklog(Engine& e) {
  if (!e.repl_backlog_exists) return;
  // Escaped because the backlog can hold arbitrary bytes that would garble a log line.
  std::string repr = util::EscapeCharacterRepr(LatestBacklogBytes(e, REPL_BACKLOG_SHOW_LEN));
  log::Errorf("Latest backlog is: '%s'", repr.c_str());
}

// Queues the history from the given offset to its end. The caller has to pass an offset between
// repl_backlog_off and one past master_repl_offset, as the skip and the length are derived from it
// unchecked.
int64_t addReplyReplicationBacklog(Engine& e, Client* c, int64_t offset) {
  log::Debugf("[PSYNC] Replica request offset: %lld", static_cast<long long>(offset));
  if (e.repl_backlog_histlen == 0) {
    log::Debug("[PSYNC] Backlog history len is zero");
    return 0;
  }
  log::Debugf("[PSYNC] Backlog size: %lld", static_cast<long long>(e.repl->repl_backlog_size));
  log::Debugf("[PSYNC] First byte: %lld", static_cast<long long>(e.repl->repl_backlog_off));
  log::Debugf("[PSYNC] History len: %lld", static_cast<long long>(e.repl_backlog_histlen));
  log::Debugf("[PSYNC] Current index: %lld", static_cast<long long>(e.repl->repl_backlog_idx));
  int64_t skip = offset - e.repl->repl_backlog_off;
  log::Debugf("[PSYNC] Skipping: %lld", static_cast<long long>(skip));
  int64_t first = (e.repl->repl_backlog_idx + e.repl->repl_backlog_size - e.repl_backlog_histlen) % e.repl->repl_backlog_size;
  log::Debugf("[PSYNC] Index of first byte: %lld", static_cast<long long>(first));
  // With size 10, index 3, a full history starting at 116 and a request for 120, the skip is 4,
  // the oldest byte sits at 3 and reading starts at 7: positions 7 to 9, then 0 to 2, 6 bytes in
  // all.
  int64_t j = (first + skip) % e.repl->repl_backlog_size;
  int64_t len = e.repl_backlog_histlen - skip;
  log::Debugf("[PSYNC] Reply total length: %lld", static_cast<long long>(len));
  while (len > 0) {
    int64_t k = std::min(len, e.repl->repl_backlog_size - j);
    log::Debugf("[PSYNC] addReply() length: %lld", static_cast<long long>(k));
    AddReplicaStream(c, std::string_view(e.repl_backlog.data() + j, static_cast<size_t>(k)));
    len -= k;
    j = 0;
  }
  // Worked out again because the loop has counted len down to zero.
  return e.repl_backlog_histlen - skip;
}

}  // namespace velk::engine
