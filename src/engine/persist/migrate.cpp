// MIGRATE: moves keys to another server as RESTORE commands over a cached
// blocking connection, then deletes the keys the target accepted.
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/keyspace/db.h"
#include "engine/keyspace/entry.h"
#include "engine/keyspace/generic.h"
#include "engine/keyspace/signal.h"
#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/net/connection_tls.h"
#include "engine/net/reply.h"
#include "engine/persist/aof.h"
#include "engine/persist/persist.h"
#include "engine/command/call.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Upper bound of one sync_write in writeBatch. The timeout applies to each such write, so a large
// batch gets more time in total than a small one.
constexpr size_t kWriteChunk = 65536;
// Room for one reply line. Replies to AUTH, SELECT and RESTORE are read one line at a time.
constexpr size_t kLineMax = 1024;

// The cache key is the host text as the client gave it, so two spellings of one server get two
// links. The database is not part of it: one link serves them all, and last_dbid tells which is
// selected.
std::string cacheName(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// Accepts null, so callers need not test the entry's link first.
void closeConn(Connection* conn) {
  if (conn) conn->Ctype->close(conn);
}

// A cached link is idle between transfers: the target writes nothing
// unasked. One with anything to read was closed by the target (killed,
// restarted) or carries bytes no transfer will expect.
bool linkIdle(const Connection* conn) {
  // A null or unopened link counts as not idle, which makes migrateGetSocket drop the entry and
  // connect again.
  if (!conn || conn->fd < 0) return false;
  util::Error err;
  // The zero timeout makes this a poll. Only "nothing to read, no error" passes.
  return util::Wait(conn->fd, util::WAIT_READABLE, 0, &err) == 0 && err.ok();
}

// A link not in the cache yet: closed on every way out but into it.
struct ConnCloser {
  void operator()(Connection* conn) const { closeConn(conn); }
};
using OwnedConn = std::unique_ptr<Connection, ConnCloser>;

// The cached link to host:port, or a new one; null after replying an error.
migrateCachedSocket* migrateGetSocket(Client* c, const std::string& host, int port, int64_t timeout) {
  // The result points into the cache, so it is dead once migrateCloseSocket has run for the same
  // host and port.
  Engine& e = *c->engine;
  std::string name = cacheName(host, port);
  auto it = e.migrate_cached_sockets.find(name);
  if (it != e.migrate_cached_sockets.end()) {
    if (linkIdle(it->second.conn)) {
      it->second.last_use_time = e.unixtime.load();
      return &it->second;
    }
    closeConn(it->second.conn);
    e.migrate_cached_sockets.erase(it);
  }
  // Runs after a stale entry for this name was dropped, so a reconnect does not evict another
  // server's link needlessly. At 64 entries a random one goes, which leaves room for the new link
  // and keeps the cache at its limit.
  if (e.migrate_cached_sockets.size() >= MIGRATE_SOCKET_CACHE_ITEMS) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto victim = e.migrate_cached_sockets.begin();
    std::advance(victim, long(rng() % e.migrate_cached_sockets.size()));
    closeConn(victim->second.conn);
    e.migrate_cached_sockets.erase(victim);
  }
  auto conf = CurrentConf();
  OwnedConn conn(conf && conf->SSLTlsCluster ? ConnCreateTLS()
                                             : NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE));
  // The error text is taken from the link before the return, since leaving the function closes it.
  if (conn->Ctype->blocking_connect(conn.get(), host, port, timeout) != define::C_OK) {
    AddReplyErrorFormat(c, "Can't connect to target node: %s",
                        conn->Ctype->get_last_error(conn.get()).Text().c_str());
    return nullptr;
  }
  if (ConnEnableTcpNoDelay(conn.get()) != define::C_OK) {
    AddReplyErrorFormat(c, "Can't EnableTcpNoDelay on target fd: %s",
                        conn->Ctype->get_last_error(conn.get()).Text().c_str());
    return nullptr;
  }
  // From here the cache owns the link. A last_dbid of -1 means the selected database is unknown,
  // so a batch for database 0 or above starts with SELECT.
  migrateCachedSocket& cs = e.migrate_cached_sockets[name];
  cs.conn = conn.release();
  cs.last_dbid = -1;
  cs.last_use_time = e.unixtime.load();
  return &cs;
}

// The settings of one command, copied out of argv so that they outlive the rewriting of the
// command in transfer. The defaults of first_key and num_keys describe the single-key form, whose
// key is argv[3].
struct MigrateArgs {
  std::string host;
  int port = 0;
  int dbid = 0;
  int64_t timeout = 0;
  bool copy = false, replace = false;
  bool auth = false;
  std::string password;
  int first_key = 3, num_keys = 1;
};

// Both bounds are inclusive. On false the client has already been sent its error, so a caller just
// returns.
bool parseNumber(Client* c, std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  if (!ParseLongLong(s, out) || *out < lo || *out > hi) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return false;
  }
  return true;
}

// Needs argv[0] to argv[5] to be there: host, port, key, database and timeout, with options from
// argv[6] on. Options are checked before the numbers, so a syntax error wins over a bad port.
bool parseMigrate(Client* c, MigrateArgs* a) {
  for (int j = 6; j < c->argc; j++) {
    std::string_view w = c->argv[j];
    bool more = j + 1 < c->argc;
    if (util::EqualFold(w, "copy")) {
      a->copy = true;
    } else if (util::EqualFold(w, "replace")) {
      a->replace = true;
    } else if (util::EqualFold(w, "auth")) {
      if (!more) {
        AddReply(c, Shared.SyntaxErr);
        return false;
      }
      a->auth = true;
      a->password.assign(c->argv[++j]);
    } else if (util::EqualFold(w, "keys")) {
      if (!c->argv[3].empty()) {
        AddReplyError(c,
                      "When using MIGRATE KEYS option, the key argument must be set to the empty string");
        return false;
      }
      // All that follows KEYS is a key, even a word like COPY, so the other options must come
      // before it. For MIGRATE h 6379 "" 0 1000 KEYS a b, argc is 9 and j is 6: first_key becomes
      // 7 and num_keys 9 - 6 - 1 = 2.
      a->first_key = j + 1;
      a->num_keys = c->argc - j - 1;
      break;
    } else {
      AddReply(c, Shared.SyntaxErr);
      return false;
    }
  }
  int64_t port, timeout, dbid;
  if (!parseNumber(c, c->argv[2], INT32_MIN, INT32_MAX, &port) ||
      !parseNumber(c, c->argv[5], INT64_MIN, INT64_MAX, &timeout) ||
      !parseNumber(c, c->argv[4], INT32_MIN, INT32_MAX, &dbid))
    return false;
  a->host.assign(c->argv[1]);
  a->port = int(port);
  a->dbid = int(dbid);
  // A zero or negative timeout becomes 1000 instead of being refused.
  a->timeout = timeout <= 0 ? 1000 : timeout;
  return true;
}

// The commands of one transfer: AUTH, SELECT, then one RESTORE per key.
struct Batch {
  std::string buf;
  bool select = false;
  std::vector<std::string> sent;  // keys written, in order
};

// Builds everything afresh on each attempt, so a retry sends current remaining times and matches
// the last_dbid of the new link. The order AUTH, SELECT, RESTORE is the order in which transfer
// reads the replies.
void buildBatch(Client* c, const MigrateArgs& a, const std::vector<std::string>& keys,
                const std::vector<const DataEntry*>& vals, int last_dbid, Batch* b) {
  rio r = NewRioWithBuffer();
  auto conf = CurrentConf();
  r.compress = conf && conf->RdbCompression;
  bool cluster = conf && conf->ClusterEnabled;
  if (a.auth) {
    rioWriteBulkCount(r, '*', 2);
    rioWriteBulkString(r, "AUTH");
    rioWriteBulkString(r, a.password);
  }
  b->select = last_dbid != a.dbid;
  if (b->select) {
    rioWriteBulkCount(r, '*', 2);
    rioWriteBulkString(r, "SELECT");
    rioWriteBulkLongLong(r, a.dbid);
  }
  int64_t now = util::MsTime();
  for (size_t i = 0; i < keys.size(); i++) {
    int64_t expireat = c->db->getExpire(keys[i]);
    // RESTORE takes a ttl of 0 as no expiry, which is right for a key without one. A key expiring
    // at this very millisecond would also give 0 and live on for ever at the target, so it is sent
    // as 1. An expiry of 10500 at time 10000 gives 500.
    int64_t ttl = 0;
    if (expireat != -1) {
      ttl = expireat - now;
      if (ttl < 0) continue;  // expired meanwhile: neither sent nor deleted
      if (ttl < 1) ttl = 1;
    }
    std::string payload, err;
    if (!createDumpPayload(vals[i], &payload, &err)) {
      log::Fatalf("MIGRATE: cannot serialise a value: %s", err.c_str());
    }
    // The count must match the strings below: command, key, ttl and payload make 4, and REPLACE
    // makes 5.
    rioWriteBulkCount(r, '*', a.replace ? 5 : 4);
    rioWriteBulkString(r, cluster ? "RESTORE-ASKING" : "RESTORE");
    rioWriteBulkString(r, keys[i]);
    rioWriteBulkLongLong(r, ttl);
    rioWriteBulkString(r, payload);
    if (a.replace) rioWriteBulkString(r, "REPLACE");
    // Only keys really written are listed, because transfer expects one reply for each entry.
    b->sent.push_back(keys[i]);
  }
  b->buf = std::move(r.buffer->ptr);
}

// A short write counts as a failure too. The target may then hold half a command, so the link must
// be closed and not reused.
bool writeBatch(Connection* conn, const std::string& buf, int64_t timeout) {
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t n = std::min(kWriteChunk, buf.size() - pos);
    util::Error err;
    ssize_t w = conn->Ctype->sync_write(conn, buf.data() + pos, n, timeout, &err);
    if (!err.ok() || w != ssize_t(n)) return false;
    pos += n;
  }
  return true;
}

// An empty result is a failure, so a line that was read has at least one character and transfer
// may look at line[0].
bool readLine(Connection* conn, int64_t timeout, std::string* line) {
  char buf[kLineMax];
  util::Error err;
  ssize_t n = conn->Ctype->sync_readline(conn, buf, sizeof(buf), timeout, &err);
  if (!err.ok() || n <= 0) return false;
  line->assign(buf, size_t(n));
  return true;
}

// Done means the client has its answer, be it OK or an error. The other two mean that nothing was
// replied and no key deleted, so execMigrate may try again.
enum class Outcome { Done, WriteFailed, ReadFailed };

// One attempt; replies itself unless a retryable failure comes back.
Outcome transfer(Client* c, const MigrateArgs& a, const std::vector<std::string>& keys,
                 const std::vector<const DataEntry*>& vals, migrateCachedSocket* cs) {
  Engine& e = *c->engine;
  Batch b;
  buildBatch(c, a, keys, vals, cs->last_dbid, &b);
  if (!writeBatch(cs->conn, b.buf, a.timeout)) return Outcome::WriteFailed;

  std::string authReply, selectReply;
  if (a.auth && !readLine(cs->conn, a.timeout, &authReply)) return Outcome::ReadFailed;
  if (b.select && !readLine(cs->conn, a.timeout, &selectReply)) return Outcome::ReadFailed;
  bool authErr = !authReply.empty() && authReply[0] == '-';
  bool selectErr = !selectReply.empty() && selectReply[0] == '-';

  bool errored = false, readFailed = false;
  std::vector<std::string> deleted;
  std::string line;
  // Each key is deleted only on its own good reply, so a failure halfway loses nothing. After an
  // error the loop goes on reading, as the replies still due would otherwise be taken for those of
  // the next transfer on this link.
  for (const std::string& key : b.sent) {
    if (!readLine(cs->conn, a.timeout, &line)) {
      readFailed = true;
      break;
    }
    if (authErr || selectErr || line[0] == '-') {
      if (!errored) {
        errored = true;
        // It is no longer certain which database the link is on, so the next batch selects again.
        cs->last_dbid = -1;
        // Only the first error is reported. A failed AUTH or SELECT comes before the key's own
        // error, being the likely cause of it.
        const std::string& first = authErr ? authReply : selectErr ? selectReply : line;
        AddReplyErrorFormat(c, "Target instance replied with error: %s", first.c_str());
      }
      continue;
    }
    if (!a.copy) {
      c->db->dbDelete(key);
      KeyChangedNoEvent(c, key);
      deleted.push_back(key);
    }
  }
  // The command is propagated as a DEL of just the accepted keys. This comes before the read
  // failure is handled, since keys deleted before the link broke must be propagated as well.
  if (!deleted.empty()) {
    RewriteClientCommandVector(c, RowId::Del, std::vector<std::string>(deleted.begin(), deleted.end()));
  }
  if (readFailed) {
    // Unread replies may still arrive: the link cannot be reused.
    migrateCloseSocket(e, a.host, a.port);
    if (!errored) AddReplyError(c, "-IOERR error or timeout reading to target instance");
    return Outcome::Done;
  }
  if (!errored) {
    // Lets the next batch for the same database leave out SELECT.
    cs->last_dbid = a.dbid;
    AddReply(c, Shared.OK);
  }
  return Outcome::Done;
}

}  // namespace

// Does nothing when no link to that host and port is cached. Any migrateCachedSocket pointer to
// the entry is invalid afterwards.
void migrateCloseSocket(Engine& e, const std::string& host, int port) {
  auto it = e.migrate_cached_sockets.find(cacheName(host, port));
  if (it == e.migrate_cached_sockets.end()) return;
  closeConn(it->second.conn);
  e.migrate_cached_sockets.erase(it);
}

// Missing keys are skipped, and NOKEY is the reply when none is left. keys and vals run in
// parallel: vals[i] is the value of keys[i].
void execMigrate(Client* c) {
  MigrateArgs a;
  if (!parseMigrate(c, &a)) return;
  std::vector<std::string> keys;
  std::vector<const DataEntry*> vals;
  for (int j = 0; j < a.num_keys; j++) {
    std::string_view k = c->argv[a.first_key + j];
    if (const DataEntry* o = c->db->lookupKeyReadWithFlags(k, LOOKUP_NONE)) {
      keys.emplace_back(k);
      vals.push_back(o);
    }
  }
  if (keys.empty()) {
    AddReplyStatus(c, "NOKEY");
    return;
  }
  // The keys leave only with their writes synced.
  aofSyncBeforeShipping(*c->engine);
  // A cached link may turn out dead only when it is used. The first failure closes it, so the
  // second attempt connects anew. The value pointers can be used again because transfer reports a
  // retryable failure only before its first delete.
  for (int attempt = 0; attempt < 2; attempt++) {
    migrateCachedSocket* cs = migrateGetSocket(c, a.host, a.port, a.timeout);
    // migrateGetSocket has already replied the error; a failed connect is not retried.
    if (!cs) return;
    Outcome o = transfer(c, a, keys, vals, cs);
    if (o == Outcome::Done) return;
    migrateCloseSocket(*c->engine, a.host, a.port);
    if (attempt == 1) {
      AddReplyError(c, o == Outcome::WriteFailed ? "-IOERR error or timeout writing to target instance"
                                                 : "-IOERR error or timeout reading to target instance");
    }
  }
}

}  // namespace velk::engine
