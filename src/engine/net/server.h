#pragma once
// The network side: listeners, the accept path, the client registry, the
// close queue and the connection counters.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "datastruct/iptable/iptable.h"
#include "engine/net/connection.h"
#include "engine/core/eventloop.h"
#include "engine/net/replygate.h"
#include "log/every.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/heap_prefault.h"
#include "util/spinlock.h"

namespace velk::engine {

struct Client;
struct Engine;

inline constexpr int MAX_ACCEPTS_PER_CALL = 1000;
// How long a listener out of descriptors or memory stops accepting.
inline constexpr int64_t ACCEPT_BACKOFF_MS = 100;
inline constexpr int MAX_TLS_ACCEPTS_PER_PASS = 1000;
inline constexpr int MAX_TLS_CONNECTS_PER_PASS = 10;

inline constexpr const char* kMaxClientsReached = "-ERR max number of clients reached\r\n";
inline constexpr const char* kMaxClientsClusterReached =
    "-ERR max number of clients + cluster connections reached\r\n";
inline constexpr const char* kDeniedNotInWhitelist =
    "-DENIED Error not in IP whitelist, connection denied";

// Connections handed from handshake tasks to the event loop. A task waits
// while the queue is full; the loop only takes, never waits. Its room is
// taken up front: a push allocates nothing.
struct ConnQueue {
  explicit ConnQueue(size_t capacity) : ring(capacity) {}
  // Waits for room; false once the queue is closed: `c` is not queued and
  // stays the caller's.
  bool Push(Connection* c);
  Connection* TryPop();
  size_t Size();
  // The loop takes no more (it stops): a push waiting for room, and every
  // later one, gives up at once.
  void Close();

 private:
  std::mutex mu;
  std::condition_variable notFull;
  std::vector<Connection*> ring;
  size_t head = 0, count = 0;
  bool closed = false;
};

inline constexpr size_t TLS_CONN_QUEUE_CAPACITY = 50;

// Guards appends to the close queue (they may come from I/O workers).
extern std::mutex async_free_queue_mutex;

struct Server {
  std::vector<std::string> bindaddr;
  int port = 0;
  std::unordered_map<int64_t, Client*> clients;
  std::unique_ptr<EventLoop> elOwned;
  EventLoop* el = nullptr;
  std::vector<util::Fd> listenFd;
  Engine* engine = nullptr;
  int64_t stat_rejected_conn = 0;
  int64_t stat_numconnections = 0;
  std::list<Client*> clients_to_close;
  std::atomic<int64_t> stat_net_output_bytes{0};
  std::atomic<int64_t> stat_net_input_bytes{0};
  Client* current_client = nullptr;
  iptable::IPFilter iptable;
  int tls_port = 0;
  std::vector<util::Fd> tlsfd;
  void* tlsConfig = nullptr;
  // Finished TLS handshakes: accepted ones and outgoing ones.
  ConnQueue tlsAcceptConn{TLS_CONN_QUEUE_CAPACITY};
  ConnQueue tlsConnectConn{TLS_CONN_QUEUE_CAPACITY};
  void* tlsClientConfig = nullptr;
  util::SpinLocker spLock;
  std::atomic<bool> Quit_fast{false};
  // Whether an allow-list is configured (Ip or Segment not empty).
  bool iptableEnabled = false;
  int64_t maxclients = 0;
  // The loop thread's heap top, backed ahead of use.
  util::HeapPrefault heapPrefault;
  // Holds replies back until the append-only file is synced (always).
  ReplyGate gate;
  // Accept failures of the client listeners, logged once a second.
  log::Every acceptErrorLog;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  util::Error ListenAndServer();

  // Registry.
  void LinkClient(Client* c);
  void RemoveClient(int64_t id);
  Client* LookupClientByID(int64_t id) const;
  void IterClients(const std::function<bool(int64_t, Client*)>& fn) const;
  int64_t GetClientsNum() const { return static_cast<int64_t>(clients.size()); }
  void FreeAllClients();
  void ClientsCron();
  void SetCurrentClient(Client* c) { current_client = c; }
  Client* GetCurrentClient() const { return current_client; }
  void DisconnectAllBlockedClients();

  // Close queue.
  void AddClientsToClose(Client* c);
  void FreeConnsInAsyncFreeQueue();
  void RemoveClientFromClientsToClose(Client* c);

  // Counters.
  void AddStatRejectedConn(int64_t n) { stat_rejected_conn += n; }
  void AddStatNumconnections(int64_t n) { stat_numconnections += n; }
  void AddStatNetOutputBytes(int64_t n) { stat_net_output_bytes.fetch_add(n); }
  void AddStatNetInputBytes(int64_t n) { stat_net_input_bytes.fetch_add(n); }
  int64_t GetRejectedConns() const { return stat_rejected_conn; }
  int64_t GetTotalConnsReceived() const { return stat_numconnections; }
  int64_t GetStateNetOutputBytes() const { return stat_net_output_bytes.load(); }
  int64_t GetStateNetInputBytes() const { return stat_net_input_bytes.load(); }
  // The four counters back to 0 (CONFIG RESETSTAT).
  void ResetServerStats();

  void CloseListeningSocket();
  util::Error Close();

  Engine* GetEngine() const { return engine; }
  void SetEngine(Engine* e) { engine = e; }
  EventLoop* GetEventLoop() const { return el; }
};

// Builds the server and its event loop of maxclients + 128 slots; on failure
// returns null and sets `err`.
std::unique_ptr<Server> NewServer(const std::vector<std::string>& bindaddr, int port,
                                  int64_t maxclients, util::Error* err);

// Registers `handler` as the read procedure of each descriptor; on a failure
// removes those registered before it.
util::Error createSocketAcceptHandler(const std::vector<int>& fds, FileProc handler);

// Event procedures of the listeners.
void acceptTcpHandler(EventLoop* el, int fd, void* clientData, int mask);
void acceptCommonHandler(Server& s, Connection* conn, uint64_t flags);
// Accepts up to MAX_ACCEPTS_PER_CALL pending connections on `fd`, each
// wrapped by `wrap` (given `arg`) and handed to acceptCommonHandler.
void acceptConnections(Server& s, int fd, Connection* (*wrap)(int cfd, const ConnAddr& addr, const void* arg),
                       const void* arg);
void clientAcceptHandler(Connection* conn);
// After an accept on listener `fd` failed with `code`: when the process
// is out of descriptors or memory, stops watching the listener for
// ACCEPT_BACKOFF_MS, then watches it again with the same procedure if it
// is still one of `open` (the owner's listeners), and answers true.
bool acceptBackoffIfScarce(EventLoop& el, int fd, int code, const std::vector<util::Fd>& open);
// Owns the listening descriptors ListenToPort made.
std::vector<util::Fd> OwnedFds(const std::vector<int>& fds);
// Finishes the accepts and connects whose TLS handshakes ended.
void handleAsyncTLSConnection(Server& s);
// The network's end of the loop's before-sleep: frees the clients queued
// for closing, finishes TLS hand-overs and backs the heap top.
void NetBeforeSleep(Engine& e);
// Every tenth cron run: client time-outs and idle MIGRATE links.
void clientsCron(Engine& e);
// Frees every client of the engine's server.
void freeAllClients(Engine& e);

// What the registry and the accept path call on a client; tests swap them
// to watch (null restores the real operation).
void SetNewClientForTest(Client* (*fn)(Connection* conn, util::Error* err));
void SetFreeClientForTest(void (*fn)(Client* c));
void SetAddReplyForTest(void (*fn)(Client* c, const char* data, size_t len));

}  // namespace velk::engine
