#pragma once
// net/: client records, reading and parsing requests, reply encoders and
// buffers, the write path, connection types (plain, TLS), I/O workers,
// read-command workers, key prefetch and replica client operations. It
// calls into command/ to run parsed requests and into core/ for the loop.
//
// The state of one client connection, and of the connection-less clients
// that load the append-only file and run script commands.
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "define/define.h"
#include "engine/net/knownhash.h"
#include "util/error.h"
#include "util/fd.h"

namespace velk::dict {
struct Dict;
struct DictEntry;
}  // namespace velk::dict

namespace velk::engine {

struct Connection;
struct Server;
struct Engine;
struct EventLoop;
struct Command;
struct DB;
struct User;
struct pubsubPattern;

using define::CLIENT_ASKING;
using define::CLIENT_BLOCKED;
using define::CLIENT_CLIENT_TRACKING;
using define::CLIENT_CLOSE_AFTER_COMMAND;
using define::CLIENT_CLOSE_AFTER_REPLY;
using define::CLIENT_CLOSE_ASAP;
using define::CLIENT_DENY_BLOCKING;
using define::CLIENT_DIRTY_CAS;
using define::CLIENT_DIRTY_EXEC;
using define::CLIENT_FLAG;
using define::CLIENT_FORCE_AOF;
using define::CLIENT_FORCE_REPL;
using define::CLIENT_IN_TO_TABLE;
using define::CLIENT_LUA;
using define::CLIENT_LUA_DEBUG;
using define::CLIENT_LUA_DEBUG_SYNC;
using define::CLIENT_MASTER;
using define::CLIENT_MASTER_FORCE_REPLY;
using define::CLIENT_MODULE;
using define::CLIENT_MONITOR;
using define::CLIENT_MULTI;
using define::CLIENT_PENDING_COMMAND;
using define::CLIENT_PENDING_READ;
using define::CLIENT_PENDING_WRITE;
using define::CLIENT_PRE_PSYNC;
using define::CLIENT_PREVENT_AOF_PROP;
using define::CLIENT_PREVENT_PROP;
using define::CLIENT_PREVENT_REPL_PROP;
using define::CLIENT_PROTECTED;
using define::CLIENT_PROTOCOL_ERROR;
using define::CLIENT_PUBSUB;
using define::CLIENT_READONLY;
using define::CLIENT_REPL_RDBONLY;
using define::CLIENT_REPLY_OFF;
using define::CLIENT_REPLY_SKIP;
using define::CLIENT_REPLY_SKIP_NEXT;
using define::CLIENT_SLAVE;
using define::CLIENT_TYPE_MASTER;
using define::CLIENT_TYPE_NORMAL;
using define::CLIENT_TYPE_OBUF_COUNT;
using define::CLIENT_TYPE_PUBSUB;
using define::CLIENT_TYPE_SLAVE;
using define::CLIENT_UNBLOCKED;
using define::CLIENT_UNIX_SOCKET;

using define::BLOCKED_LIST;
using define::BLOCKED_MODULE;
using define::BLOCKED_NONE;
using define::BLOCKED_PAUSE;
using define::BLOCKED_STREAM;
using define::BLOCKED_TYPE;
using define::BLOCKED_WAIT;
using define::BLOCKED_ZSET;

// Client ids: wall-clock nanoseconds at creation less this epoch.
inline constexpr int64_t CLIENT_ID_EPOCH = 1625097661000782362;

// Request and reply limits.
inline constexpr int64_t PROTO_IOBUF_LEN = 16384;
inline constexpr int64_t PROTO_REPLY_CHUNK_BYTES = 16384;
inline constexpr int64_t PROTO_INLINE_MAX_SIZE = 65536;
// Longest name CLIENT SETNAME and HELLO SETNAME accept.
inline constexpr size_t CLIENT_NAME_MAX_LEN = 4096;
inline constexpr int64_t PROTO_MBULK_BIG_ARG = 32768;
// The most a bulk header reserves before its bytes arrive; the buffer grows
// toward the announced length as they do.
inline constexpr int64_t PROTO_BULK_RESERVE_MAX = 4 * 1048576;
inline constexpr int64_t PROTO_DUMP_LEN = 128;
inline constexpr int64_t PROTO_MAX_MULTIBULK_LEN = 1048576;
inline constexpr int64_t PROTO_UNAUTH_MULTIBULK_LEN = 10;
inline constexpr int64_t PROTO_UNAUTH_BULK_LEN = 16384;
// Rewritten-argument bytes kept between requests at most (Client::argvText).
inline constexpr size_t ARGV_TEXT_KEEP = 4096;
inline constexpr int64_t NET_MAX_WRITES_PER_EVENT = 65536;
// Pending output past this closes a client whatever its class's limits.
inline constexpr int64_t CLIENT_OUTPUT_HARD_CEILING = 1073741824;
// The same for a client that has yet to authenticate.
inline constexpr int64_t CLIENT_UNAUTH_OUTPUT_LIMIT = 65536;
inline constexpr size_t ARGV_SLAB_SLOTS = 4096;
inline constexpr size_t ARG_SLAB_BYTES = 4096;
// What one kept name (a watched key, a channel, a pattern) costs besides
// its two copies, the client's and the server-wide registry's: the nodes
// that hold them.
inline constexpr uint64_t KEPT_NAME_OVERHEAD = 192;
inline constexpr uint64_t KeptNameBytes(size_t len) { return 2 * static_cast<uint64_t>(len) + KEPT_NAME_OVERHEAD; }
// The answer to a request refused because of what its client keeps.
inline constexpr std::string_view KEPT_RECORDS_REFUSED =
    "ERR what this client keeps (watched keys, channels, patterns, queued commands) would pass the client query "
    "buffer limit";
// The clients cron leaves a query buffer of up to this size as it is; a
// larger one goes back to what it holds when it holds nothing or its client
// has been idle this many seconds.
inline constexpr size_t QUERYBUF_KEEP_BYTES = 2 * PROTO_IOBUF_LEN;
inline constexpr int64_t QUERYBUF_IDLE_SECONDS = 2;

using PROTO_REQ_TYPE = uint8_t;
inline constexpr PROTO_REQ_TYPE PROTO_REQ_NONE = 0;
inline constexpr PROTO_REQ_TYPE PROTO_REQ_INLINE = 1;
inline constexpr PROTO_REQ_TYPE PROTO_REQ_MULTIBULK = 2;

inline constexpr int SLAVE_STATE_WAIT_BGSAVE_START = 6;
inline constexpr int SLAVE_STATE_WAIT_BGSAVE_END = 7;
inline constexpr int SLAVE_STATE_SEND_BULK = 8;
inline constexpr int SLAVE_STATE_ONLINE = 9;

using SLAVE_CAPA_TYPE = int8_t;
inline constexpr SLAVE_CAPA_TYPE SLAVE_CAPA_NONE = 0;
inline constexpr SLAVE_CAPA_TYPE SLAVE_CAPA_EOF = 1;
inline constexpr SLAVE_CAPA_TYPE SLAVE_CAPA_PSYNC2 = 2;

// The argument vector of one request, the command name first.
using Argv = std::span<const std::string_view>;

// Growable byte buffer of the bytes read and not yet consumed.
struct QueryBuf {
  char* data = nullptr;
  size_t len = 0;
  size_t alloc = 0;

  QueryBuf() = default;
  QueryBuf(const QueryBuf&) = delete;
  QueryBuf& operator=(const QueryBuf&) = delete;
  ~QueryBuf();
  size_t Avail() const { return alloc - len; }
  // Makes room for at least `need` free bytes with the growth rule of reads.
  void MakeRoomFor(size_t need);
  // Same; false (the buffer unchanged) when the memory is not there.
  bool TryMakeRoomFor(size_t need) noexcept;
  // Drops the first `n` bytes.
  void Cut(size_t n);
  // Gives back the free room (all of it when empty).
  void ShrinkToFit() noexcept;
  void Free();
};

// Frees a slot slab: raw storage, its views are written before they are read.
struct ArgvSlabFree {
  void operator()(std::string_view* p) const { ::operator delete[](p); }
};

// One block of the reply list; a block without bytes is a deferred-length
// placeholder.
struct clientReplyBlock {
  int64_t size = 0;
  int64_t used = 0;
  std::unique_ptr<char[]> buf;
  bool IsPlaceholder() const { return !buf; }
};
using ReplyList = std::list<clientReplyBlock>;

// A placeholder handed out by AddReplyDeferredLen: a place in the client's
// buffer (bufPos >= 0) or an empty block of the reply list.
struct DeferredLen {
  ReplyList::iterator it;
  int64_t bufPos = -1;
  bool valid = false;
  explicit operator bool() const { return valid; }
};

struct listPos {
  int wherefrom = 0;
  int whereto = 0;
};

struct Client;

// One key a client waits on: its element in the key's waiting list, and for
// a stream wait the entry ID it wants entries after.
struct bkinfo {
  std::list<Client*>::iterator listnode;
  uint64_t stream_ms = 0;
  uint64_t stream_seq = 0;
};

struct blockingState {
  int64_t timeout = 0;
  std::unordered_map<std::string, bkinfo> keys;
  std::string target;
  listPos listpos;
  int numreplicas = 0;
  int64_t reploffset = 0;
  int xread_count = 0;
  std::string xread_group;
  std::string xread_consumer;
  uint64_t xread_retry_time = 0;
  uint64_t xread_retry_ttl = 0;
  int xread_group_noack = 0;
};

struct MultiCmd {
  std::vector<std::string> argv;
  Command* cmd = nullptr;
};

struct MultiState {
  std::vector<MultiCmd> Commands;
  uint64_t CmdFlags = 0;
  uint64_t CmdInvFlags = 0;
  // Bytes the queued commands hold; they count against the client's query
  // buffer limit.
  uint64_t bytes = 0;
  // The EXEC reply's elements of the SHUTDOWNs that run after the block.
  std::vector<DeferredLen> shutdownReplies;
};

// A client's pattern subscriptions: the list keeps their order for the
// replies; the index finds one, with its entry in the engine's pattern list,
// in constant time.
struct PatternSubs {
  struct Ref {
    std::list<std::string>::iterator own;
    std::list<pubsubPattern*>::iterator reg;
  };
  std::list<std::string> order;
  std::unordered_map<std::string_view, Ref> index;

  size_t size() const { return order.size(); }
  bool empty() const { return order.empty(); }
  void clear() {
    index.clear();
    order.clear();
  }
  auto begin() const { return order.begin(); }
  auto end() const { return order.end(); }
};

struct watchedKey {
  std::string key;
  int dbid = 0;
};

// The keys a client watches, found by database and key in constant time;
// the entries point into the client's list of watched keys.
struct WatchedKeyHash {
  using is_transparent = void;
  using Ref = std::pair<int, std::string_view>;
  size_t operator()(const Ref& r) const {
    return std::hash<std::string_view>{}(r.second) ^ (static_cast<size_t>(r.first) * 0x9e3779b97f4a7c15ULL);
  }
  size_t operator()(const watchedKey* w) const { return (*this)(Ref{w->dbid, w->key}); }
};
struct WatchedKeyEq {
  using is_transparent = void;
  using Ref = WatchedKeyHash::Ref;
  static Ref ref(const watchedKey* w) { return {w->dbid, w->key}; }
  static Ref ref(const Ref& r) { return r; }
  bool operator()(const auto& a, const auto& b) const { return ref(a) == ref(b); }
};
using WatchedKeyIndex = std::unordered_set<const watchedKey*, WatchedKeyHash, WatchedKeyEq>;

struct Client {
  int64_t id = 0;
  int fd = -1;
  int resp = 2;
  DB* db = nullptr;
  // The selected database's index and its hint of a key hashed ahead.
  int dbid = 0;
  KnownKeyHash* dbKnownHash = nullptr;
  std::string name;
  std::unique_ptr<QueryBuf> querybuf;
  int64_t qb_pos = 0;
  std::string pending_querybuf;
  int64_t querybuf_peak = 0;
  int64_t ctime = 0;
  int64_t lastInteraction = 0;
  int64_t obuf_soft_limit_reached_time = 0;
  CLIENT_FLAG flags = 0;
  PROTO_REQ_TYPE reqtype = PROTO_REQ_NONE;
  int64_t multibulklen = 0;
  int64_t bulklen = -1;
  ReplyList reply;
  int64_t reply_bytes = 0;
  // The reply being built is to go no further (see ReplyBuildingStopped):
  // it would pass the client's output limit or, on a connection-less
  // client, replyCap. Cleared with each command.
  bool replyStopped = false;
  // Bytes of the current command's reply that the client's reply mode
  // (CLIENT REPLY OFF or SKIP) kept from being made.
  int64_t unsentBytes = 0;
  // A connection-less client's bound on its pending output; 0 for none.
  int64_t replyCap = 0;
  int64_t sentlen = 0;
  std::unordered_set<std::string> pubsub_channels;
  PatternSubs pubsub_patterns;
  bool authenticated = false;
  MultiState multiState;
  // Bytes of what the client keeps between requests (queued commands,
  // watched keys, channels, patterns); see KeepClientRecords.
  uint64_t keptBytes = 0;
  Command* cmd = nullptr;
  Command* lastCmd = nullptr;
  // The last two commands this client found under their own names (not
  // renamed): a request of either name reuses it without a table lookup.
  Command* lookupCache[2] = {nullptr, nullptr};
  // The hash of argv[1] found while the request was scanned (its view's
  // bytes; null when none); cleared with the request.
  const char* hashedKey = nullptr;
  uint64_t hashedKeyHash = 0;
  // The scan's entry for it (see KnownKeyHash).
  const dict::DictEntry* hashedEntry = nullptr;
  const dict::Dict* hashedTable = nullptr;
  uint64_t hashedRemovals = 0;
  // Likewise a member's hash in member tables of the type hashedMemberBy
  // (a dict::DictType).
  const char* hashedMember = nullptr;
  size_t hashedMemberLen = 0;
  const void* hashedMemberBy = nullptr;
  uint64_t hashedMemberHash = 0;
  int argc = 0;
  // Views into the argument slabs, or into argvOwned after a rewrite.
  std::string_view* argv = nullptr;
  // Slots reserved for the request being parsed.
  size_t argvReserved = 0;
  // Free remainders of the slot and byte slabs.
  std::span<std::string_view> argv_back;
  std::span<char> arg_back;
  // Their whole sizes.
  size_t argvSlabSlots = 0;
  size_t argSlabBytes = 0;
  // Bytes of the arguments taken so far of the request being parsed; they
  // count toward the query-buffer limit.
  size_t reqArgBytes = 0;
  int replstate = 0;
  int repl_put_online_on_ack = 0;
  int64_t read_reploff = 0;
  int64_t reploff = 0;
  // On the master's link: the error replies its commands got here (dropped
  // like every reply to the master), and whether one of its commands did
  // not apply here; the link then goes for a full copy (command/call.h).
  uint32_t masterErrors = 0;
  bool masterApplyFailed = false;
  int64_t repldbsize = 0;
  int64_t repldboff = 0;
  util::Fd repldbfd;  // the snapshot file a replica is being sent
  // Unix seconds when the replica last took bytes of its snapshot file.
  int64_t repldb_lastio = 0;
  std::string replpreamble;
  int64_t repl_ack_off = 0;
  int64_t repl_ack_time = 0;
  int64_t psync_initial_offset = 0;
  // The stream offset of the replica's output before its first byte: with
  // sent_total, the offset up to which its socket took the stream.
  int64_t repl_sent_base = 0;
  SLAVE_CAPA_TYPE slave_capa = SLAVE_CAPA_NONE;
  std::string slave_ip;
  int slave_listening_port = 0;
  std::string slave_addr;
  std::string replid;
  BLOCKED_TYPE btype = BLOCKED_NONE;
  std::unique_ptr<blockingState> bpop;
  std::string peerid;
  User* user = nullptr;
  Server* server = nullptr;
  Engine* engine = nullptr;
  EventLoop* el = nullptr;
  std::list<watchedKey> watchKeys;
  WatchedKeyIndex watchIndex;
  int64_t bufpos = 0;
  // The one deferred length open inside buf (its place), or -1.
  int64_t deferredBufPos = -1;
  int64_t woff = 0;
  Connection* conn = nullptr;
  std::unique_ptr<std::list<std::string>> deferred_reply_errors;
  // The client's element in the engine's paused_clients while paused.
  std::list<Client*>::iterator paused_list_node;
  bool in_paused_list = false;

  // Slab owners: the current slot and byte slabs, and byte slabs still
  // referred to by the request being parsed.
  std::unique_ptr<std::string_view[], ArgvSlabFree> argvSlab;
  std::unique_ptr<char[]> argSlab;
  std::vector<std::unique_ptr<char[]>> argSlabsHeld;
  // Storage of a rewritten argument vector.
  std::vector<std::string> argvOwned;
  std::vector<std::string_view> argvOwnedViews;
  // Bytes of arguments a handler rewrote in place (argv's views point into
  // them until the request ends); kept between requests for the capacity,
  // up to ARGV_TEXT_KEEP.
  std::string argvText;
  // Element of the engine's pending-write list while CLIENT_PENDING_WRITE;
  // with its position and inPendingWrite, the event-loop thread's alone (no
  // worker takes a client in or out, see clients_pending_write).
  std::list<Client*> pendingWriteNode;
  std::list<Client*>::iterator pendingWritePos;
  bool inPendingWrite = false;
  // Element of the engine's unblocked list, held here while the client is
  // not queued there (see ReadyUnblockEntry).
  std::list<Client*> unblockedNode;
  // The node the queue of clients to close takes, made with the client so
  // that closing it allocates nothing (a client is closed when memory ran
  // out); it comes back when the client leaves the queue.
  std::list<Client*> closeNode;
  // Output bytes sent over the client's life, and, while the reply gate is
  // on, the position of its output stream up to which it may send (-1: no
  // limit); gateFlags says which of the gate's groups it is in, gateClosed
  // in how many closed ones. Touched by the event-loop thread and, during a
  // pass, by the one I/O or read-command worker holding the client (it
  // writes or notes output, ReplyGateNote); the loop waits for the pass to
  // end, so never by two threads at once: no lock.
  int64_t sent_total = 0;
  int64_t out_gate = -1;
  uint8_t gateFlags = 0;
  int32_t gateClosed = 0;
  // Element of the gate's list of clients whose commands put bytes in the
  // append-only buffer not yet written (GATE_FED), made with the client so
  // that a write allocates nothing to hold its reply; the event-loop
  // thread's alone.
  std::list<Client*> gateFedNode;
  std::list<Client*>::iterator gateFedPos;
  // Under always, the mark its groups' syncs granted while it was held for
  // a change the file misses (-1: none); it applies once the file has it.
  int64_t gateFedMark = -1;
  int64_t SendableBytes() const {
    if (out_gate < 0) return INT64_MAX;
    return out_gate > sent_total ? out_gate - sent_total : 0;
  }
  // A connection-less client has no fixed reply buffer.
  bool hasBuf = true;
  // Set while the request path runs a command of this client; a free
  // meanwhile only unlinks it and the request path releases the record.
  int executing = 0;
  bool freePending = false;

  char buf[PROTO_REPLY_CHUNK_BYTES];

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  Argv Args() const { return Argv(argv, static_cast<size_t>(argc)); }

  // Plain accessors.
  bool HasFlags(CLIENT_FLAG f) const { return (flags & f) != 0; }
  void AddFlags(CLIENT_FLAG f) { flags |= f; }
  void RemoveFlags(CLIENT_FLAG f) { flags &= ~f; }
  void SetLastCmd(Command* c) { lastCmd = c; }
  int64_t GetLastInteraction() const { return lastInteraction; }
  BLOCKED_TYPE GetBType() const { return btype; }
  void AddSlaveCapa(SLAVE_CAPA_TYPE v) { slave_capa = static_cast<SLAVE_CAPA_TYPE>(slave_capa | v); }
  int64_t GetReplOff() const { return reploff; }

  // Creation-time and small operations.
  const std::string& GetClientPeerId();
  // The replica's name for log lines: its announced address and port.
  std::string GetReplicationGetSlaveName() const;
  std::string ClientInfoString();
  int GetClientType() const;
  util::Error SelectDB(int id);
  void SetDefaultAuth();
  void FlagTransaction();
  void PreventCommandPropagation() { AddFlags(CLIENT_PREVENT_PROP); }
  size_t ClientSubscriptionsCount() const { return pubsub_channels.size() + pubsub_patterns.size(); }
  template <class F>
  void IterPubsubChannels(F&& fn) const {
    for (const auto& ch : pubsub_channels)
      if (!fn(ch)) return;
  }
  template <class F>
  void IterPubsubPatterns(F&& fn) const {
    for (const auto& p : pubsub_patterns)
      if (!fn(p)) return;
  }
};

// Construction and release.
Client* NewClient(Connection* conn, util::Error* err);
Client* NewFakeClient(Engine* e);
std::unique_ptr<blockingState> NewBlockingState();
void FreeFakeClient(Client* c);
void FreeClient(Client* c);
void FreeClientAsync(Client* c);
void UnlinkClient(Client* c);
void ProtectClient(Client* c);
void UnProtectClient(Client* c);
bool ClientsCronHandleTimeout(Client* c, int64_t nowMs);
// Gives back what a client's buffers grew to for a past request.
void ClientsCronResizeBuffers(Client* c, int64_t nowSec);

// The one door of what a client keeps between requests: charges `bytes`
// more, or refuses them (false, nothing charged) when they would take the
// client past the client query buffer limit. The master link and the
// connection-less clients (loading, scripting) are charged but not bounded.
bool KeepClientRecords(Client* c, uint64_t bytes);
// Gives back what a dropped record was charged.
void ReleaseClientRecords(Client* c, uint64_t bytes);

// The client has yet to authenticate while the default user must.
bool ClientBeforeAuthentication(const Client* c);

}  // namespace velk::engine
