#pragma once
// cluster/: cluster mode. The cluster state and its nodes and links, the
// nodes file, the bus links and frames (codec.h holds the body encoding),
// message processing and gossip, failure detection, the cluster cron and
// before-sleep work, elections and failover, routing and redirection, the
// slot-to-keys index, the last-failover records and the CLUSTER command.
// It may call core/ (the engine record, event loop, pause), net/ (plain and
// TLS connections, replies), keyspace/ (database 0 and its hooks), pubsub/
// (delivering bus PUBLISH messages) and the shared utilities; replication
// is reached only through ClusterReplication below, which init.cpp wires to
// repl/. Nothing here runs off the event-loop thread.
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "datastruct/rax/rax.h"
#include "engine/cluster/codec.h"
#include "log/every.h"
#include "util/error.h"
#include "util/fd.h"

namespace velk::engine {

struct Engine;
struct Client;
struct Connection;
struct ConnAddr;
struct clusterNode;
struct clusterState;

inline constexpr int CLUSTER_NAMELEN = 40;
inline constexpr int CLUSTER_PORT_INCR = 10000;
inline constexpr int CLUSTER_OK = 0;
inline constexpr int CLUSTER_FAIL = 1;
inline constexpr int CLUSTER_FAIL_REPORT_VALIDITY_MULT = 2;
inline constexpr int CLUSTER_FAIL_UNDO_TIME_MULT = 2;
inline constexpr int64_t CLUSTER_WRITABLE_DELAY = 2000;
inline constexpr int64_t CLUSTER_MIN_REJOIN_DELAY = 500;
inline constexpr int64_t CLUSTER_MAX_REJOIN_DELAY = 5000;
inline constexpr int64_t CLUSTER_MF_TIMEOUT = 5000;
inline constexpr int64_t CLUSTER_MF_PAUSE_MULT = 2;
inline constexpr int MAX_CLUSTER_ACCEPTS_PER_CALL = 1000;
inline constexpr size_t CLUSTER_READ_CHUNK = 4096;
// The highest base port: the bus listens 10000 above it.
inline constexpr int64_t CLUSTER_MAX_BASE_PORT = 55535;

inline constexpr int CLUSTER_NODE_MASTER = 1;
inline constexpr int CLUSTER_NODE_SLAVE = 2;
inline constexpr int CLUSTER_NODE_PFAIL = 4;
inline constexpr int CLUSTER_NODE_FAIL = 8;
inline constexpr int CLUSTER_NODE_MYSELF = 16;
inline constexpr int CLUSTER_NODE_HANDSHAKE = 32;
inline constexpr int CLUSTER_NODE_NOADDR = 64;
inline constexpr int CLUSTER_NODE_MEET = 128;
inline constexpr int CLUSTER_NODE_MIGRATE_TO = 256;
inline constexpr int CLUSTER_NODE_NOFAILOVER = 512;
// Every flag a peer may send.
inline constexpr int CLUSTER_NODE_ALL_FLAGS = 1023;
// Flags that only this node sets on its own records, never gossip.
inline constexpr int CLUSTER_NODE_LOCAL_FLAGS =
    CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR | CLUSTER_NODE_MEET;

inline constexpr int CLUSTER_TODO_HANDLE_FAILOVER = 1;
inline constexpr int CLUSTER_TODO_UPDATE_STATE = 2;
inline constexpr int CLUSTER_TODO_SAVE_CONFIG = 4;

inline constexpr int CLUSTER_CANT_FAILOVER_NONE = 0;
inline constexpr int CLUSTER_CANT_FAILOVER_DATA_AGE = 1;
inline constexpr int CLUSTER_CANT_FAILOVER_WAITING_DELAY = 2;
inline constexpr int CLUSTER_CANT_FAILOVER_EXPIRED = 3;
inline constexpr int CLUSTER_CANT_FAILOVER_WAITING_VOTES = 4;

inline constexpr int CLUSTER_BROADCAST_ALL = 0;
inline constexpr int CLUSTER_BROADCAST_LOCAL_SLAVES = 1;

// One bus connection. An outbound link belongs to its node; an inbound
// link only to its connection.
struct clusterLink {
  int64_t ctime = 0;
  int fd = -1;
  std::string sndbuf;
  std::string rcvbuf;
  clusterNode* node = nullptr;
  char headbuf[CLUSTER_FRAME_HEADER_LEN] = {};
  int rcvheadbuflen = 0;
  int64_t totlen = -1;
  Connection* conn = nullptr;
  clusterState* cs = nullptr;
  // The connection is up (TLS handshake done); until then sends only queue.
  bool connected = false;
  // When it came up.
  int64_t connected_time = 0;
  // When the first byte of the frame being received arrived.
  int64_t frame_start = 0;
  // When the last frame of a known node arrived on this inbound link; 0
  // before the first.
  int64_t valid_frame_time = 0;
  // The peer's address of an inbound link.
  std::string peer;
  // The known node whose frames this inbound link carries; empty until one
  // arrives (a stranger's link, or a peer's before its first frame).
  std::string from;
  // A frame from a sender not known here arrived on this inbound link while
  // no known node's had: the first such links make room for new ones.
  bool strangerSpoke = false;
  // Body bytes of that frame counted in the state's rcv_held.
  size_t held = 0;
  // Its pending output passed the limit: nothing more is queued and the
  // next before-sleep frees it.
  bool overflowed = false;
};

struct clusterNodeFailReport {
  clusterNode* node = nullptr;
  int64_t time = 0;
};

struct clusterNode {
  int64_t ctime = 0;
  std::string name;
  int flags = 0;
  uint64_t configEpoch = 0;
  SlotBitmap slots{};
  int numslots = 0;
  int numslaves = 0;
  std::vector<clusterNode*> slaves;
  clusterNode* slaveof = nullptr;
  int64_t ping_sent = 0;
  int64_t pong_received = 0;
  int64_t data_received = 0;
  int64_t fail_time = 0;
  int64_t voted_time = 0;
  int64_t repl_offset_time = 0;
  int64_t orphaned_time = 0;
  int64_t repl_offset = 0;
  std::string ip;
  int port = 0;
  int pport = 0;
  int cport = 0;
  clusterLink* link = nullptr;
  std::list<clusterNodeFailReport> fail_reports;
  size_t tableIdx = 0;  // position in the node table's order
  // The node whose gossip named this one, while it is not reached yet: a
  // PONG on our own link to it reaches it; until then nothing it sends
  // counts and it is told to no one.
  std::string introducer;
  // When the cron last started a link to it.
  int64_t connect_time = 0;

  bool Is(int f) const { return (flags & f) != 0; }
  // Neither in handshake nor learned from gossip and unreached since.
  bool Reached() const { return introducer.empty() && !Is(CLUSTER_NODE_HANDSHAKE); }
};

// The node table: names to nodes, with an order for iteration and random
// picks (a removal moves the last node into the hole).
struct ClusterNodes {
  std::unordered_map<std::string, std::unique_ptr<clusterNode>> byName;
  std::vector<clusterNode*> order;

  size_t Size() const { return order.size(); }
  clusterNode* Find(std::string_view name) const;
  // False, keeping the node unowned, when the name is taken.
  bool Add(std::unique_ptr<clusterNode> n);
  // Detaches the node from the table; the caller owns it.
  std::unique_ptr<clusterNode> Remove(clusterNode* n);
  clusterNode* Random() const;
};

// The calls cluster mode makes into replication (the default, used by
// tests without an engine, does nothing or answers an error).
struct ClusterReplication {
  util::Error (*setMaster)(Engine* e, const std::string& ip, int port);
  void (*unsetMaster)(Engine* e);
  int64_t (*slaveOffset)(Engine* e);
};
ClusterReplication DefaultClusterReplication();

// Bus limits, from proto-max-bulk-len (512 MB unless configured): a frame
// body holds at most a PUBLISH of two bulk-sized arguments and 1 MB of
// header and definitions; all links together hold at most one such body
// plus CLUSTER_BUS_HELD_SLACK of unread bytes, room for every other link
// to be halfway through a gossip frame (a few KB, ~110 KB with 1000 nodes
// all failing) or a PUBLISH of ordinary size.
inline constexpr uint64_t CLUSTER_BUS_HELD_SLACK = 128ull << 20;
inline constexpr uint64_t clusterBusFrameLimit(uint64_t protoMaxBulkLen) {
  return 2 * protoMaxBulkLen + (1ull << 20);
}
inline constexpr uint64_t clusterBusHeldLimit(uint64_t protoMaxBulkLen) {
  return clusterBusFrameLimit(protoMaxBulkLen) + CLUSTER_BUS_HELD_SLACK;
}
inline constexpr uint64_t CLUSTER_DEFAULT_BULK_LEN = 512ull << 20;
// The pending output of one link: past it the link is freed as after a
// failed write. A single larger frame still goes on an empty buffer.
inline constexpr uint64_t CLUSTER_LINK_SEND_LIMIT = 64ull << 20;
// Nodes in handshake at once: past it MEETs from strangers are ignored.
inline constexpr int CLUSTER_MAX_HANDSHAKE_NODES = 1000;
// Nodes learned from gossip and not reached yet: at most as many as the
// reached ones, and never fewer than this; one node's gossip introduces a
// quarter of them at most. Past the bound a sender that holds fewer than
// the top one takes the place of the top one's oldest.
inline constexpr int CLUSTER_UNREACHED_MIN = 16;
inline constexpr int CLUSTER_UNREACHED_SHARE_DIV = 4;
// Links open at once to nodes not reached (in handshake or learned from
// gossip), and links started to them per cron run, the least recently
// tried first.
inline constexpr int CLUSTER_UNREACHED_LINKS = 16;
inline constexpr int CLUSTER_UNREACHED_CONNECTS_PER_RUN = 4;
// Such a link still connecting after half the node timeout, and never
// sooner than this, is dropped so that another can be tried.
inline constexpr int64_t CLUSTER_UNREACHED_CONNECT_MIN = 1000;
// An inbound link is closed when its first valid frame does not come
// within the node timeout of its accept, or its next one within twice the
// node timeout of the last; never sooner than this, so that a peer slow on
// a loaded machine keeps its link.
inline constexpr int64_t CLUSTER_INBOUND_QUIET_MIN = 5000;
// Links at once, in and out: the bus's share of the process's descriptors
// (conf::DescriptorShares), never fewer than this. Past it no link starts
// and a new connection is closed, once room was made by closing a
// stranger's link.
inline constexpr size_t CLUSTER_MIN_BUS_LINKS = 16;
// Inbound links no known node has spoken on yet (strangers, peers before
// their first frame): a quarter of the bus's links, within these two
// bounds; one address holds a quarter of them at most. Past either bound
// the oldest such link of that address, or of the address holding the
// most, makes room for the new one.
inline constexpr size_t CLUSTER_MIN_STRANGER_LINKS = 4;
inline constexpr size_t CLUSTER_MAX_STRANGER_LINKS = 64;
// Inbound links a known node's frames keep: its link and the one replacing
// it. A third closes the oldest.
inline constexpr size_t CLUSTER_LINKS_PER_NODE = 2;

// Settings read by the cluster: a snapshot of the configuration, so that
// the state can run without a loaded configuration in tests.
struct ClusterSettings {
  int64_t nodeTimeout = 15000;
  bool requireFullCoverage = false;
  bool replicaNoFailover = false;
  int64_t replicaValidityFactor = 10;
  int64_t migrationBarrier = 1;
  int64_t replPingSlavePeriod = 10;
  std::string announceIp;
  int64_t announcePort = 0, announceTlsPort = 0, announceBusPort = 0;
  int64_t port = 0, sslPort = 0;
  bool tlsCluster = false, sslEnabled = false;
  // The largest frame body a peer may announce; the unread body bytes all
  // links together may hold.
  uint64_t busFrameLimit = clusterBusFrameLimit(CLUSTER_DEFAULT_BULK_LEN);
  uint64_t busHeldLimit = clusterBusHeldLimit(CLUSTER_DEFAULT_BULK_LEN);
  // The pending output one link may hold.
  uint64_t busSendLimit = CLUSTER_LINK_SEND_LIMIT;
  // Links at most, in and out, and inbound links no known node spoke on.
  size_t busLinks = 4096;
  size_t busStrangerLinks = CLUSTER_MAX_STRANGER_LINKS;
};
ClusterSettings CurrentClusterSettings();

struct clusterState {
  Engine* engine = nullptr;
  clusterNode* myself = nullptr;
  uint64_t currentEpoch = 0;
  int state = CLUSTER_FAIL;
  int size = 1;
  ClusterNodes nodes;
  // Lower-cased name to expiry in Unix seconds.
  std::map<std::string, int64_t> nodes_black_list;
  std::array<clusterNode*, CLUSTER_SLOTS> migrating_slots_to{};
  std::array<clusterNode*, CLUSTER_SLOTS> importing_slots_from{};
  std::array<clusterNode*, CLUSTER_SLOTS> slots{};
  // Per slot, the epoch under which its owner claimed it, as known here
  // (clusterSlotEpoch). An owner that moves on to a newer epoch without the
  // slot leaves its claim as old as it was.
  std::array<uint64_t, CLUSTER_SLOTS> slot_epochs{};
  std::array<uint64_t, CLUSTER_SLOTS> slots_keys_count{};
  // The keys of database 0: 2-byte big-endian slot, then the key.
  rax::Rax slots_to_keys;
  int64_t failover_auth_time = 0;
  int64_t failover_auth_count = 0;
  int64_t failover_auth_sent = 0;
  int64_t failover_auth_rank = 0;
  uint64_t failover_auth_epoch = 0;
  int cant_failover_reason = 0;
  int64_t cant_failover_lastlog = 0;  // Unix seconds
  // The masters whose votes the running election counted.
  std::vector<std::string> failover_auth_voters;
  int64_t mf_end = 0;
  clusterNode* mf_slave = nullptr;
  int64_t mf_master_offset = 0;
  // mf_master_offset was received (0 is an offset like any other).
  bool mf_master_offset_known = false;
  int mf_can_start = 0;
  uint64_t lastVoteEpoch = 0;
  int todo_before_sleep = 0;
  std::array<int64_t, CLUSTERMSG_TYPE_COUNT> stats_bus_messages_sent{};
  std::array<int64_t, CLUSTERMSG_TYPE_COUNT> stats_bus_messages_received{};
  int64_t stats_pfail_nodes = 0;
  util::Fd cluster_config_file_lock_fd;
  util::Fd cluster_config_dir_mark_fd;  // the nodes file's mark on its directory
  std::vector<util::Fd> cfd;

  // Process-wide values of the cluster, kept with the state.
  std::map<std::string, clusterFailoverRecordMsg> failoverRecords;
  std::string myself_slaveof_node_name;
  int64_t first_call_time = 0;
  int64_t among_minority_time = 0;
  int64_t iteration = 0;
  std::string prev_ip;
  // Inbound links, owned here until their connection closes.
  std::vector<clusterLink*> inbound;
  // Links now, in and out.
  size_t links = 0;
  // Unread frame body bytes held by all links.
  uint64_t rcv_held = 0;
  // Links whose pending output overflowed, waiting to be freed.
  int overflowed_links = 0;
  // Lines a hostile peer could repeat: frames naming this node as their
  // sender, MEETs past the handshake bound.
  log::Every selfSenderLog, handshakeBoundLog;
  // Frames with a number out of its range.
  log::Every badNumberLog;
  // Lines of the bus listeners and of the inbound links they close.
  log::Every acceptLog, inboundLimitLog, silentLinkLog, linkShareLog;
  // Lines of gossip past the bound of unreached nodes, of their
  // forgetting, and of those kept as this node depends on them.
  log::Every gossipBoundLog, forgetLog, keepLog;
  // The nodes-file path.
  std::string configFile;
  ClusterReplication repl = DefaultClusterReplication();
  // The settings in force, refreshed by every cron run.
  ClusterSettings conf;
  // Millisecond wall clock; tests replace it.
  int64_t (*clock)() = nullptr;

  int64_t Now() const;
  clusterNode* Master() const;  // myself, or its master when a replica
  ~clusterState();
};


// State, nodes and links (state.cpp).
std::unique_ptr<clusterNode> createClusterNode(clusterState& cs, std::string_view name, int flags);
clusterNode* clusterAddNode(clusterState& cs, std::unique_ptr<clusterNode> n);
// A new link, or null when the bus holds its share of links already.
clusterLink* createClusterLink(clusterState& cs, clusterNode* node);
void freeClusterLink(clusterLink* link);
void freeClusterNode(clusterState& cs, clusterNode* n);
void clusterDelNode(clusterState& cs, clusterNode* n);
clusterNode* clusterLookupNode(const clusterState& cs, std::string_view name);
// Whether this node depends on `n`: itself, its master, a slot's owner, or
// the node a slot is imported from or migrated to. The bounds on nodes
// learned from gossip never forget such a node.
bool clusterDependsOn(const clusterState& cs, const clusterNode* n);
// A node name in its exact form: CLUSTER_NAMELEN characters of
// "0123456789abcdef".
bool clusterValidNodeName(std::string_view name);
// An address the nodes file and replies can carry: at most 255 letters,
// digits and ".:-_%[]".
bool clusterValidNodeIp(std::string_view ip);
// Epochs show as signed 64-bit integers: this is the top one.
inline constexpr uint64_t CLUSTER_MAX_EPOCH = INT64_MAX;
// How far an epoch from a peer may lead the current one: far beyond the
// elections and bumps of any cluster, and 2^43 frames short of the top.
inline constexpr uint64_t CLUSTER_MAX_EPOCH_STEP = uint64_t{1} << 20;
// Why a number in a frame lies outside what the bus can use, or null:
// epochs below the top and at most CLUSTER_MAX_EPOCH_STEP ahead of the
// current one, known flags and cluster states, offsets within int64,
// PUBLISH lengths that add up, failover records with times, port and
// address in range (numbers.cpp).
const char* clusterBadNumber(const clusterState& cs, const clusterMsg& m);
// The epoch after `e`; the top epoch (or one past it) stays.
inline uint64_t clusterNextEpoch(uint64_t e) { return e >= CLUSTER_MAX_EPOCH ? e : e + 1; }
void clusterRenameNode(clusterState& cs, clusterNode* n, const std::string& name);
// Whether a handshake with that address is in progress, and how many
// nodes are in handshake.
bool clusterHandshakeInProgress(const clusterState& cs, const std::string& ip, int port, int cport);
int clusterHandshakeCount(const clusterState& cs);
void clusterReset(clusterState& cs, bool hard);
int clusterNodeAddFailureReport(clusterState& cs, clusterNode* failing, clusterNode* sender);
int clusterNodeDelFailureReport(clusterState& cs, clusterNode* n, clusterNode* sender);
void clusterNodeCleanupFailureReports(clusterState& cs, clusterNode* n);
int clusterNodeFailureReportsCount(clusterState& cs, clusterNode* n);
// Locks the nodes file's lock file (the file's name and ".lock") for the
// life of the process: the nodes file itself is replaced on every save.
int clusterLockConfig(clusterState& cs, const std::string& path);
void clusterSetNodeAsMaster(clusterState& cs, clusterNode* n);
int clusterNodeAddSlave(clusterNode* master, clusterNode* slave);
int clusterNodeRemoveSlave(clusterNode* master, clusterNode* slave);
int clusterCountNonFailingSlaves(const clusterNode* n);
bool clusterMastersHaveSlaves(const clusterState& cs);
int clusterNodeSetSlotBit(clusterState& cs, clusterNode* n, int slot);
int clusterNodeClearSlotBit(clusterNode* n, int slot);
bool clusterNodeGetSlotBit(const clusterNode* n, int slot);
// Gives an unowned slot to `n`, claimed under n's epoch.
void clusterAddSlot(clusterState& cs, clusterNode* n, int slot);
int clusterDelSlot(clusterState& cs, int slot);
// The epoch of the owner's claim on `slot`: this node's own epoch for its
// slots, 0 for a slot without owner. Every comparison of a slot's owner
// with a newer claim goes through it.
uint64_t clusterSlotEpoch(const clusterState& cs, int slot);
int clusterDelNodeSlots(clusterState& cs, clusterNode* n);
void clusterCloseAllSlots(clusterState& cs);
void clusterUpdateMyselfFlags(clusterState& cs);
struct AnnouncedPorts {
  int port = 0, pport = 0, cport = 0;
};
AnnouncedPorts deriveAnnouncedPorts(const ClusterSettings& s);
bool BitmapTestBit(const SlotBitmap& b, int slot);
void BitmapSetBit(SlotBitmap& b, int slot);
void BitmapClearBit(SlotBitmap& b, int slot);

// Nodes file (nodesfile.cpp).
int clusterLoadConfig(clusterState& cs, const std::string& path);
// Replaces the nodes file whole (temporary file, sync, rename): on failure
// the file on disk is the one saved last.
util::Error clusterSaveConfig(clusterState& cs);
std::string clusterGenNodeDescription(const clusterState& cs, const clusterNode* n, bool usePport);
std::string clusterGenNodesDescription(const clusterState& cs, int filter, bool usePport);
void representClusterNodeFlags(std::string* out, uint16_t flags);
std::string nodeIp2String(clusterLink* link, const std::string& announcedIp);
int nodeUpdateAddressIfNeeded(clusterState& cs, clusterNode* n, clusterLink* link,
                              const clusterMsg& m);
// Parses a nodes file's text into the state: CONFIG_LOAD_OK, or what ended
// the load (the loader then ends the process).
inline constexpr int CONFIG_LOAD_OK = 0;
inline constexpr int CONFIG_LOAD_CORRUPT = 1;
inline constexpr int CONFIG_LOAD_UNKNOWN_FLAG = 2;
int ParseClusterConfig(clusterState& cs, std::string_view text);

// Bus links (bus.cpp).
void clusterSendMessage(clusterLink* link, std::string_view bytes);
void clusterSendMessageWithHeader(clusterLink* link, std::string_view body, int type);
void clusterAcceptHandler(struct EventLoop* el, int fd, void* clientData, int mask);
void clusterConnAcceptHandler(Connection* conn);
void clusterLinkConnectHandler(Connection* conn);
void clusterReadHandler(Connection* conn);
void clusterWriteHandler(Connection* conn);
// Feeds received bytes to the link's frame assembly and processing; false
// once the link is gone.
bool clusterLinkFeed(clusterLink* link, const char* data, size_t len);
// Closes the links whose frame did not complete within the node timeout,
// and the inbound links that sent no valid frame in time.
void clusterCloseStalledLinks(clusterState& cs);
// Makes room for one more inbound link from `ip` among the links no known
// node spoke on, closing the oldest of that address or of the address
// holding the most, or of any when the bus holds its share of links.
void clusterMakeRoomForInbound(clusterState& cs, const std::string& ip);
// The inbound link of an accepted connection, or null when the bus holds
// its share of links: counted at once, so that connections still in their
// TLS handshake take their share too.
clusterLink* clusterLinkAccepted(clusterState& cs, Connection* conn, const ConnAddr& addr);
// A frame of the known node `sender` arrived on the inbound link: the link
// is kept alive and counts as that node's, which keeps two at most.
void clusterInboundLinkFrom(clusterState& cs, clusterLink* link, const clusterNode* sender);
// Frees the links whose pending output overflowed.
void clusterFreeOverflowedLinks(clusterState& cs);
// Starts an outbound link to the node (plain or TLS): false on an
// immediate failure.
bool clusterLinkConnect(clusterState& cs, clusterNode* n);

// Messages and gossip (gossip.cpp).
int clusterProcessPacket(clusterLink* link);
void clusterProcessGossipSection(clusterState& cs, const clusterMsg& m, clusterLink* link);
void clusterUpdateSlotsConfigWith(clusterState& cs, clusterNode* sender, uint64_t senderConfigEpoch,
                                  const SlotBitmap& slots);
void clusterSetMaster(clusterState& cs, clusterNode* n);
void clusterBuildMessageHdr(clusterState& cs, clusterMsg* m, int type);
void clusterSetGossipEntry(clusterMsg* m, const clusterNode* n);
util::Error clusterSendPing(clusterState& cs, clusterLink* link, int type);
void clusterBroadcastMessage(clusterState& cs, std::string_view body, int type);
void clusterBroadcastPong(clusterState& cs, int target);
void clusterSendPublish(clusterState& cs, clusterLink* link, std::string_view channel,
                        std::string_view message);
void clusterSendFail(clusterState& cs, const std::string& nodename);
// An UPDATE about n's claims made under `epoch` or later.
void clusterSendUpdate(clusterState& cs, clusterLink* link, clusterNode* n, uint64_t epoch);
void clusterRequestFailoverAuth(clusterState& cs);
void clusterSendFailoverAuth(clusterState& cs, clusterNode* n);
void clusterSendMFStart(clusterState& cs, clusterNode* n);
void clusterMergeFailoverMsg(clusterState& cs, const clusterMsg& m);
const char* clusterGetMessageTypeString(int type);

// Failure detection, state and cron (cron.cpp).
void clusterCron(clusterState& cs);
void clusterBeforeSleep(clusterState& cs);
void markNodeAsFailingIfNeeded(clusterState& cs, clusterNode* n);
void clearNodeFailureIfNeeded(clusterState& cs, clusterNode* n);
void clusterUpdateState(clusterState& cs);
void clusterSaveConfigOrDie(clusterState& cs);
// Saves a change waiting for the before-sleep hook now, before anything
// that could acknowledge it leaves.
void clusterSavePendingConfig(clusterState& cs);
void clusterHandleConfigEpochCollision(clusterState& cs, clusterNode* sender);
void clusterDoBeforeSleep(clusterState& cs, int flags);

// Elections, epochs and the blacklist (failover.cpp).
int clusterGetSlaveRank(clusterState& cs);
void clusterLogCantFailover(clusterState& cs, int reason);
void clusterFailoverReplaceYourMaster(clusterState& cs);
void clusterHandleSlaveFailover(clusterState& cs);
// Forgets the election: the next one starts with no votes, under a new
// epoch. On a win and on every change of this node's role.
void clusterResetElection(clusterState& cs);
// Counts the vote of a master for the running election: true when it
// counts (a request is out, the master serves slots, its epoch is the
// election's or later, and it did not vote in this election yet).
bool clusterCountFailoverVote(clusterState& cs, const clusterNode* voter, uint64_t voterEpoch);
void clusterHandleManualFailover(clusterState& cs);
// A master without working replicas that replica migration may serve.
bool clusterNodeIsOrphaned(const clusterNode* n);
void clusterHandleSlaveMigration(clusterState& cs, int maxSlaves);
void manualFailoverCheckTimeout(clusterState& cs);
void resetManualFailover(clusterState& cs);
void clusterSendFailoverAuthIfNeeded(clusterState& cs, clusterNode* n, const clusterMsg& m);
uint64_t clusterGetMaxEpoch(const clusterState& cs);
int clusterBumpConfigEpochWithoutConsensus(clusterState& cs);
void clusterBlacklistAddNode(clusterState& cs, clusterNode* n);
bool clusterBlacklistExists(clusterState& cs, std::string_view name);
void clusterBlacklistCleanup(clusterState& cs);

// Slot keys and failover records (records.cpp).
void slotToKeyUpdateKey(clusterState& cs, std::string_view key, bool add);
// Empties the index and zeroes the slot counts. With `async` the old index
// comes back for the caller to free; otherwise it is freed here.
std::unique_ptr<rax::Rax> slotToKeyFlush(clusterState& cs, bool async);
uint64_t countKeysInSlot(const clusterState& cs, int slot);
// Up to n keys of the slot, in byte order.
std::vector<std::string> getKeysInSlot(clusterState& cs, int slot, uint64_t n);
int64_t delKeysInSlot(clusterState& cs, int slot);
// The finished records as CLUSTER INFO prints them: a compact JSON array,
// empty when none is finished.
std::string clusterFailoverRecordsJson(const clusterState& cs);
// Installs the slot index into the keyspace hooks.
void InstallSlotIndexHooks();
std::vector<clusterFailoverRecordMsg> getLastClusterFailoverMsg(const clusterState& cs);

// Start of cluster mode and the engine hooks (init.cpp).
util::Error clusterInit(Engine& e);
// The state of the engine's cluster, or null outside cluster mode.
clusterState* ClusterOf(const Engine& e);
// The cron and before-sleep of the engine's cluster (nothing outside
// cluster mode) and the close of the bus listeners.
void clusterCron(Engine& e);
void clusterBeforeSleep(Engine& e);
void clusterCloseListeners(Engine& e);
// Closes every listener: the bus's in cluster mode, then the clients'.
void closeListeningSockets(Engine& e);
// PUBLISH in cluster mode: the message goes to every node on the bus.
void clusterPublish(Engine& e, std::string_view channel, std::string_view message);
// The end time of a running manual failover (0: none, or no cluster).
int64_t clusterManualFailoverEnd(Engine& e);

// Routing and redirection (routing.cpp).
inline constexpr int CLUSTER_REDIR_NONE = 0;
inline constexpr int CLUSTER_REDIR_CROSS_SLOT = 1;
inline constexpr int CLUSTER_REDIR_UNSTABLE = 2;
inline constexpr int CLUSTER_REDIR_ASK = 3;
inline constexpr int CLUSTER_REDIR_MOVED = 4;
inline constexpr int CLUSTER_REDIR_DOWN_STATE = 5;
inline constexpr int CLUSTER_REDIR_DOWN_UNBOUND = 6;
unsigned keyHashSlot(std::string_view key);
clusterNode* getNodeByQuery(clusterState& cs, Client* c, int* hashslot, int* code);
void clusterRedirectClient(Client* c, clusterNode* n, int slot, int code);
bool clusterRedirectBlockedClientIfNeeded(Client* c);
// The command gate: true when the command runs here, else the client was
// redirected.
bool clusterPerformHere(Engine& e, Client* c);
bool VerifyClusterConfigWithData(Engine& e);
void execAsking(Client* c);
void execReadOnly(Client* c);
void execReadWrite(Client* c);

// The CLUSTER command (command.cpp).
void clusterCommand(Client* c);

struct CommandRows;
// Adds the rows of the cluster commands to the table's rows.
void RegisterClusterCommands(CommandRows& rows);

}  // namespace velk::engine
