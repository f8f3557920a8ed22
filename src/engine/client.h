/*
 * Holds the basic record of a client connection, with the bits of its flag word and the codes for
 * what a blocked client waits on. Flags combine freely, while `btype` holds one code at a time. A
 * new Client starts with no flags, no wait and null pointers, and must be filled in before use.
 * The struct has no destructor of its own, so destroying it does not release the objects its
 * pointers name.
 */
#pragma once
// The state of one client connection. The server core's accept path, client
// registry and close queue use the fields below; the request path adds the
// rest.
#include <cstdint>
#include <list>

namespace velk::engine {

struct Connection;
struct Server;
struct Engine;
struct EventLoop;
struct Command;

using CLIENT_FLAG = uint64_t;
// Each single flag is its own power of two, so a new one needs an unused bit. CLIENT_MULTI |
// CLIENT_LUA is 8 + 256 = 264.
inline constexpr CLIENT_FLAG CLIENT_SLAVE = 1;
inline constexpr CLIENT_FLAG CLIENT_MASTER = 2;
inline constexpr CLIENT_FLAG CLIENT_MONITOR = 4;
inline constexpr CLIENT_FLAG CLIENT_MULTI = 8;
inline constexpr CLIENT_FLAG CLIENT_BLOCKED = 16;
inline constexpr CLIENT_FLAG CLIENT_DIRTY_CAS = 32;
inline constexpr CLIENT_FLAG CLIENT_CLOSE_AFTER_REPLY = 64;
inline constexpr CLIENT_FLAG CLIENT_UNBLOCKED = 128;
inline constexpr CLIENT_FLAG CLIENT_LUA = 256;
inline constexpr CLIENT_FLAG CLIENT_ASKING = 512;
inline constexpr CLIENT_FLAG CLIENT_CLOSE_ASAP = 1024;
inline constexpr CLIENT_FLAG CLIENT_UNIX_SOCKET = 2048;
inline constexpr CLIENT_FLAG CLIENT_DIRTY_EXEC = 4096;
inline constexpr CLIENT_FLAG CLIENT_MASTER_FORCE_REPLY = 8192;
inline constexpr CLIENT_FLAG CLIENT_FORCE_AOF = 16384;
inline constexpr CLIENT_FLAG CLIENT_FORCE_REPL = 32768;
inline constexpr CLIENT_FLAG CLIENT_PRE_PSYNC = 65536;
inline constexpr CLIENT_FLAG CLIENT_READONLY = 131072;
inline constexpr CLIENT_FLAG CLIENT_PUBSUB = 262144;
inline constexpr CLIENT_FLAG CLIENT_PREVENT_AOF_PROP = 524288;
inline constexpr CLIENT_FLAG CLIENT_PREVENT_REPL_PROP = 1048576;
// Two bits together, 1572864. AddFlags sets both, but HasFlags with this value is already true
// when one of them is set.
inline constexpr CLIENT_FLAG CLIENT_PREVENT_PROP = CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP;
inline constexpr CLIENT_FLAG CLIENT_PENDING_WRITE = 2097152;
inline constexpr CLIENT_FLAG CLIENT_REPLY_OFF = 4194304;
inline constexpr CLIENT_FLAG CLIENT_REPLY_SKIP_NEXT = 8388608;
inline constexpr CLIENT_FLAG CLIENT_REPLY_SKIP = 16777216;
inline constexpr CLIENT_FLAG CLIENT_LUA_DEBUG = 33554432;
inline constexpr CLIENT_FLAG CLIENT_LUA_DEBUG_SYNC = 67108864;
inline constexpr CLIENT_FLAG CLIENT_MODULE = 134217728;
inline constexpr CLIENT_FLAG CLIENT_PROTECTED = 268435456;
inline constexpr CLIENT_FLAG CLIENT_PENDING_READ = 536870912;
inline constexpr CLIENT_FLAG CLIENT_PENDING_COMMAND = 1073741824;

using BLOCKED_TYPE = uint8_t;
// These are plain numbers, not bits: 3 is not 1 and 2 combined, so compare them with ==.
inline constexpr BLOCKED_TYPE BLOCKED_NONE = 0;
inline constexpr BLOCKED_TYPE BLOCKED_LIST = 1;
inline constexpr BLOCKED_TYPE BLOCKED_WAIT = 2;
inline constexpr BLOCKED_TYPE BLOCKED_MODULE = 3;
inline constexpr BLOCKED_TYPE BLOCKED_STREAM = 4;
inline constexpr BLOCKED_TYPE BLOCKED_ZSET = 5;
inline constexpr BLOCKED_TYPE BLOCKED_PAUSE = 6;

// Client ids: wall-clock nanoseconds at creation less this epoch.
inline constexpr int64_t CLIENT_ID_EPOCH = 1625097661000782362;

struct Client {
  int64_t id = 0;
  int fd = -1;
  CLIENT_FLAG flags = 0;
  BLOCKED_TYPE btype = BLOCKED_NONE;
  Server* server = nullptr;
  Engine* engine = nullptr;
  EventLoop* el = nullptr;
  Connection* conn = nullptr;
  Command* cmd = nullptr;
  // The client's element in the engine's paused_clients while paused.
  std::list<Client*>::iterator paused_list_node;
  // Tells whether `paused_list_node` may be used; an iterator cannot show by itself that it points
  // nowhere. Change the two together.
  bool in_paused_list = false;

  // True if any bit of `f` is set, not only if all are.
  bool HasFlags(CLIENT_FLAG f) const { return (flags & f) != 0; }
  void AddFlags(CLIENT_FLAG f) { flags |= f; }
  void RemoveFlags(CLIENT_FLAG f) { flags &= ~f; }
  int64_t GetId() const { return id; }
};

}  // namespace velk::engine
