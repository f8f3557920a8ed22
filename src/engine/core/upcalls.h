#pragma once
// The one table of upward calls: what the bottom folders (core, net, the
// dispatcher, the keyspace, pub/sub and the types) call in the folders above
// them. Every slot starts as a default that does nothing or refuses; the
// assembly installs the real operations once, at start-up. Callers use the
// wrappers in namespace up and never name the table.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "define/define.h"

namespace velk::engine {

struct Engine;
struct Client;
struct Command;
struct User;
struct RequestScan;
using Argv = std::span<const std::string_view>;

struct Upcalls {
  // Called by core: start-up steps left to the loop, cron, before-sleep,
  // shutdown.

  // Called by net: a parsed request handed up, client teardown.
  // Checks and runs a parsed request; C_ERR only for QUIT.
  int (*processCommand)(Client* c) = [](Client*) { return define::C_ERR; };
  // The name a command is filed under.
  std::string_view (*commandName)(const Command* cmd) = [](const Command*) { return std::string_view(); };
  // Hints the keys of the requests queued ahead of the parse.
  size_t (*PrefetchQueuedKeys)(const Client* c, RequestScan* scan) = [](const Client*, RequestScan*) {
    return size_t{0};
  };
  // The read-command workers: set-up, one pass, dropping a freed client.
  void (*initCurrentReadonlyCmdPro)(Engine& e) = [](Engine&) {};
  void (*otherOnebyoneAndLrangeCurrentDeal)(Engine& e) = [](Engine&) {};
  void (*RemoveClientFromReadCmdLists)(Client* c) = [](Client*) {};
  // Whether a new connection must authenticate, and the user it starts as.
  bool (*DefaultUserNeedsAuth)() = [] { return true; };
  User* (*DefaultUser)() = []() -> User* { return nullptr; };
  // What a client releases when it goes or times out.
  void (*UnBlockClient)(Client* c) = [](Client*) {};
  void (*ReplyToBlockedClientTimedOut)(Client* c) = [](Client*) {};
  void (*UnWatchAllKeys)(Client* c) = [](Client*) {};
  void (*DiscardTransaction)(Client* c) = [](Client*) {};
  int (*PubsubUnsubscribeAllChannels)(Engine& e, Client* c, bool notify) = [](Engine&, Client*, bool) { return 0; };
  int (*PubsubUnsubscribeAllPatterns)(Engine& e, Client* c, bool notify) = [](Engine&, Client*, bool) { return 0; };
  // Replication: the replica list, the master stream passed on, the backlog.
  void (*RemoveFromSlaves)(Engine& e, Client* c) = [](Engine&, Client*) {};
  void (*RefreshGoodSlavesCount)(Engine& e) = [](Engine&) {};
  void (*ReplicationFeedSlavesFromMasterStream)(Engine& e, std::string_view bytes) = [](Engine&, std::string_view) {};
  void (*showLatestBacklog)(Engine& e) = [](Engine&) {};

  // Called by the dispatcher: access control, transactions, blocking,
  // propagation to the file and the replicas.
  // Access control.
  int (*ACLCheckAllPerm)(Client* c, Command* cmd, Argv argv, std::string* denied) =
      [](Client*, Command*, Argv, std::string*) { return int{define::ACL_DENIED_CMD}; };
  void (*AddACLLogEntry)(Client* c, std::string_view object, int reason, std::string_view user) =
      [](Client*, std::string_view, int, std::string_view) {};
  bool (*ACLAuthenticateUser)(Client* c, std::string_view user, std::string_view pass) =
      [](Client*, std::string_view, std::string_view) { return false; };
  // Transactions and blocking.
  void (*QueueMultiCommand)(Client* c) = [](Client*) {};
  void (*BlockClient)(Client* c, define::BLOCKED_TYPE btype) = [](Client*, define::BLOCKED_TYPE) {};
  void (*handleClientsBlockedOnKeys)(Engine& e) = [](Engine&) {};
  // Replica checks and propagation to the file, the replicas and the backlog.
  bool (*CheckSlavesAndStale)(Engine& e, Client* c) = [](Engine&, Client*) { return false; };
  void (*feedAppendOnlyFile)(Engine& e, int dbid, Argv argv) = [](Engine&, int, Argv) {};
  void (*ReplicationFeedSlaves)(Engine& e, int dbid, Argv argv) = [](Engine&, int, Argv) {};
  void (*FeedReplicationBacklog)(Engine& e, std::string_view bytes) = [](Engine&, std::string_view) {};

  // Called by the keyspace, pub/sub and the types.
};

// Installs the whole table; the assembly calls it once at start-up.
void InstallUpcalls(const Upcalls& u);

namespace upcalls_detail {
extern Upcalls table;
}

namespace up {
// One inline wrapper per slot, in the order of the table.

// Called by net.
inline int processCommand(Client* c) { return upcalls_detail::table.processCommand(c); }
inline std::string_view commandName(const Command* cmd) { return upcalls_detail::table.commandName(cmd); }
inline size_t PrefetchQueuedKeys(const Client* c, RequestScan* scan) {
  return upcalls_detail::table.PrefetchQueuedKeys(c, scan);
}
inline void initCurrentReadonlyCmdPro(Engine& e) { upcalls_detail::table.initCurrentReadonlyCmdPro(e); }
inline void otherOnebyoneAndLrangeCurrentDeal(Engine& e) { upcalls_detail::table.otherOnebyoneAndLrangeCurrentDeal(e); }
inline void RemoveClientFromReadCmdLists(Client* c) { upcalls_detail::table.RemoveClientFromReadCmdLists(c); }
inline bool DefaultUserNeedsAuth() { return upcalls_detail::table.DefaultUserNeedsAuth(); }
inline User* DefaultUser() { return upcalls_detail::table.DefaultUser(); }
inline void UnBlockClient(Client* c) { upcalls_detail::table.UnBlockClient(c); }
inline void ReplyToBlockedClientTimedOut(Client* c) { upcalls_detail::table.ReplyToBlockedClientTimedOut(c); }
inline void UnWatchAllKeys(Client* c) { upcalls_detail::table.UnWatchAllKeys(c); }
inline void DiscardTransaction(Client* c) { upcalls_detail::table.DiscardTransaction(c); }
inline int PubsubUnsubscribeAllChannels(Engine& e, Client* c, bool notify) {
  return upcalls_detail::table.PubsubUnsubscribeAllChannels(e, c, notify);
}
inline int PubsubUnsubscribeAllPatterns(Engine& e, Client* c, bool notify) {
  return upcalls_detail::table.PubsubUnsubscribeAllPatterns(e, c, notify);
}
inline void RemoveFromSlaves(Engine& e, Client* c) { upcalls_detail::table.RemoveFromSlaves(e, c); }
inline void RefreshGoodSlavesCount(Engine& e) { upcalls_detail::table.RefreshGoodSlavesCount(e); }
inline void ReplicationFeedSlavesFromMasterStream(Engine& e, std::string_view bytes) {
  upcalls_detail::table.ReplicationFeedSlavesFromMasterStream(e, bytes);
}
inline void showLatestBacklog(Engine& e) { upcalls_detail::table.showLatestBacklog(e); }

// Called by the dispatcher.
inline int ACLCheckAllPerm(Client* c, Command* cmd, Argv argv, std::string* denied) {
  return upcalls_detail::table.ACLCheckAllPerm(c, cmd, argv, denied);
}
inline void AddACLLogEntry(Client* c, std::string_view object, int reason, std::string_view user) {
  upcalls_detail::table.AddACLLogEntry(c, object, reason, user);
}
inline bool ACLAuthenticateUser(Client* c, std::string_view user, std::string_view pass) {
  return upcalls_detail::table.ACLAuthenticateUser(c, user, pass);
}
inline void QueueMultiCommand(Client* c) { upcalls_detail::table.QueueMultiCommand(c); }
inline void BlockClient(Client* c, define::BLOCKED_TYPE btype) { upcalls_detail::table.BlockClient(c, btype); }
inline void handleClientsBlockedOnKeys(Engine& e) { upcalls_detail::table.handleClientsBlockedOnKeys(e); }
inline bool CheckSlavesAndStale(Engine& e, Client* c) { return upcalls_detail::table.CheckSlavesAndStale(e, c); }
inline void feedAppendOnlyFile(Engine& e, int dbid, Argv argv) {
  upcalls_detail::table.feedAppendOnlyFile(e, dbid, argv);
}
inline void ReplicationFeedSlaves(Engine& e, int dbid, Argv argv) {
  upcalls_detail::table.ReplicationFeedSlaves(e, dbid, argv);
}
inline void FeedReplicationBacklog(Engine& e, std::string_view bytes) {
  upcalls_detail::table.FeedReplicationBacklog(e, bytes);
}
}  // namespace up

}  // namespace velk::engine
