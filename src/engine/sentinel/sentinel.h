#pragma once
// sentinel/: the monitor mode. The process-wide state with its instance
// records, events, configuration statements and rewrite, the links to the
// watched instances, failure detection, elections, failover and the
// commands of the mode. Calls core/ (engine, event loop), net/ (replies),
// pubsub/ (event publishing), admin/ (INFO sections) and the async client.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/every.h"
#include "util/error.h"

namespace velk::hidudod {
struct DudodAsyncContext;
struct DudodReply;
struct dudodBudget;
}

namespace velk::engine {

struct Engine;
struct Client;

// Instance flags.
inline constexpr int SRI_MASTER = 1;
inline constexpr int SRI_SLAVE = 2;
inline constexpr int SRI_SENTINEL = 4;
inline constexpr int SRI_S_DOWN = 8;
inline constexpr int SRI_O_DOWN = 16;
inline constexpr int SRI_MASTER_DOWN = 32;
inline constexpr int SRI_FAILOVER_IN_PROGRESS = 64;
inline constexpr int SRI_PROMOTED = 128;
inline constexpr int SRI_RECONF_SENT = 256;
inline constexpr int SRI_RECONF_INPROG = 512;
inline constexpr int SRI_RECONF_DONE = 1024;
inline constexpr int SRI_FORCE_FAILOVER = 2048;
inline constexpr int SRI_SCRIPT_KILL_SENT = 4096;

inline constexpr int64_t SENTINEL_INFO_PERIOD = 10000;
inline constexpr int64_t SENTINEL_PING_PERIOD = 1000;
inline constexpr int64_t SENTINEL_ASK_PERIOD = 1000;
inline constexpr int64_t SENTINEL_PUBLISH_PERIOD = 2000;
inline constexpr int64_t SENTINEL_DEFAULT_DOWN_AFTER = 30000;
inline constexpr int64_t SENTINEL_TILT_TRIGGER = 2000;
inline constexpr int64_t SENTINEL_TILT_PERIOD = 30000;
inline constexpr int SENTINEL_DEFAULT_SLAVE_PRIORITY = 100;
inline constexpr int64_t SENTINEL_SLAVE_RECONF_TIMEOUT = 10000;
inline constexpr int SENTINEL_DEFAULT_PARALLEL_SYNCS = 1;
inline constexpr int64_t SENTINEL_MIN_LINK_RECONNECT_PERIOD = 15000;
inline constexpr int64_t SENTINEL_DEFAULT_FAILOVER_TIMEOUT = 180000;
// The largest per-master number of the configuration and SENTINEL SET:
// the times (milliseconds) are doubled, multiplied by ten and added to
// clock readings, the counts are ints.
inline constexpr int64_t SENTINEL_MAX_OPTION_NUMBER = INT32_MAX;
inline constexpr int SENTINEL_MAX_PENDING_COMMANDS = 100;
inline constexpr int64_t SENTINEL_ELECTION_TIMEOUT = 10000;
inline constexpr int64_t SENTINEL_MAX_DESYNC = 1000;
inline constexpr int SENTINEL_DEFAULT_DENY_SCRIPTS_RECONFIG = 1;
inline constexpr int SENTINEL_NO_FLAGS = 0;
inline constexpr int SENTINEL_GENERATE_EVENT = 65536;
inline constexpr int SENTINEL_LEADER = 131072;
inline constexpr int SENTINEL_OBSERVER = 262144;
inline constexpr int SENTINEL_RESET_NO_SENTINELS = 1;
inline constexpr int SENTINEL_ASK_FORCED = 1;
// Sentinels known per master: past it hellos from new ones are ignored.
inline constexpr size_t SENTINEL_MAX_KNOWN_SENTINELS = 1000;
// Replicas known per master: past it INFO lines naming new ones are ignored.
inline constexpr size_t SENTINEL_MAX_KNOWN_REPLICAS = 1000;
// Replies under way on all links share this much memory; each link holds
// its first SENTINEL_LINK_REPLY_FLOOR bytes apart, so that the replies the
// sentinel lives on (PING, votes, a replica's INFO) never wait on others.
inline constexpr int64_t SENTINEL_REPLY_BUDGET = 64 << 20;
inline constexpr int64_t SENTINEL_LINK_REPLY_FLOOR = 64 << 10;
// Epochs travel as signed 64-bit integers: this is the top one.
inline constexpr uint64_t SENTINEL_MAX_EPOCH = INT64_MAX;
// How far an epoch from a peer may lead the current one: far beyond the
// failover attempts of any deployment, and 2^43 messages short of the top.
inline constexpr uint64_t SENTINEL_MAX_EPOCH_STEP = uint64_t{1} << 20;
inline constexpr int SENTINEL_MASTER_LINK_STATUS_UP = 0;
inline constexpr int SENTINEL_MASTER_LINK_STATUS_DOWN = 1;
inline constexpr unsigned SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION = 1;
inline constexpr unsigned SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION = 2;

// Failover states.
inline constexpr int SENTINEL_FAILOVER_STATE_NONE = 0;
inline constexpr int SENTINEL_FAILOVER_STATE_WAIT_START = 1;
inline constexpr int SENTINEL_FAILOVER_STATE_SELECT_SLAVE = 2;
inline constexpr int SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE = 3;
inline constexpr int SENTINEL_FAILOVER_STATE_WAIT_PROMOTION = 4;
inline constexpr int SENTINEL_FAILOVER_STATE_RECONF_SLAVES = 5;
inline constexpr int SENTINEL_FAILOVER_STATE_UPDATE_CONFIG = 6;

inline constexpr const char* SENTINEL_HELLO_CHANNEL = "__sentinel__:hello";

struct sentinelAddr {
  std::string ip;
  int port = 0;
};

struct instanceLink {
  int refcount = 1;
  int disconnected = 1;
  int pending_commands = 0;
  hidudod::DudodAsyncContext* cc = nullptr;
  hidudod::DudodAsyncContext* pc = nullptr;
  int64_t cc_conn_time = 0;
  int64_t pc_conn_time = 0;
  int64_t pc_last_activity = 0;
  int64_t last_avail_time = 0;
  int64_t act_ping_time = 0;
  int64_t last_ping_time = 0;
  int64_t last_pong_time = 0;
  int64_t last_reconn_time = 0;
};

struct sentinelInstance;
// Instance tables in name order.
using instanceTable = std::map<std::string, sentinelInstance*>;

struct sentinelInstance {
  int flags = 0;
  std::string name;
  std::string runid;
  uint64_t config_epoch = 0;
  sentinelAddr addr;
  instanceLink* link = nullptr;
  int64_t last_pub_time = 0;
  int64_t last_hello_time = 0;
  int64_t last_master_down_reply_time = 0;
  int64_t s_down_since_time = 0;
  int64_t o_down_since_time = 0;
  int64_t down_after_period = SENTINEL_DEFAULT_DOWN_AFTER;
  int64_t info_refresh = 0;
  std::map<std::string, std::string> renamed_commands;
  int role_reported = 0;
  int64_t role_reported_time = 0;
  int64_t slave_conf_change_time = 0;
  instanceTable sentinels;
  instanceTable slaves;
  int quorum = 0;
  int parallel_syncs = SENTINEL_DEFAULT_PARALLEL_SYNCS;
  std::string auth_pass;
  int64_t master_link_down_time = 0;
  int slave_priority = SENTINEL_DEFAULT_SLAVE_PRIORITY;
  int64_t slave_reconf_sent_time = 0;
  sentinelInstance* master = nullptr;
  std::string slave_master_host;
  int slave_master_port = 0;
  int slave_master_link_status = SENTINEL_MASTER_LINK_STATUS_DOWN;
  uint64_t slave_repl_offset = 0;
  std::string leader;
  uint64_t leader_epoch = 0;
  uint64_t failover_epoch = 0;
  int failover_state = SENTINEL_FAILOVER_STATE_NONE;
  int64_t failover_state_change_time = 0;
  int64_t failover_start_time = 0;
  int64_t failover_timeout = SENTINEL_DEFAULT_FAILOVER_TIMEOUT;
  int64_t failover_delay_logged = 0;
  sentinelInstance* promoted_slave = nullptr;
  std::string notification_script;
  std::string client_reconfig_script;
  std::string info;
};

struct SentinelState {
  std::string myid;
  uint64_t current_epoch = 0;
  instanceTable masters;
  int tilt = 0;
  int running_scripts = 0;
  int64_t tilt_start_time = 0;
  int64_t previous_time = 0;
  std::vector<std::string> scripts_queue;
  std::string announce_ip;
  int announce_port = 0;
  unsigned simfailure_flags = 0;
  int deny_scripts_reconfig = SENTINEL_DEFAULT_DENY_SCRIPTS_RECONFIG;
  std::string last_master_addr;
  int64_t last_failover_time = 0;
  int64_t last_failover_s_time = 0;
  // What a peer can repeat at will: refused hellos, INFO lines, votes and
  // vote requests, hellos and INFO lines past the bounds, links closed for
  // their replies; failovers that cannot start at the top epoch.
  log::Every badHelloLog, badInfoLog, badVoteLog, sentinelBoundLog, replicaBoundLog, brokenLinkLog, topEpochLog;
  // The memory the replies under way on all links share.
  std::shared_ptr<hidudod::dudodBudget> replyBudget;
};

// The state of the process; null outside the mode.
SentinelState* sentinelState();
// Creates a fresh state (mode entry, and tests); drops an earlier one.
SentinelState* resetSentinelState(int64_t now);

// Records.
util::Error createSentinelAddr(const std::string& host, int64_t port, sentinelAddr* out);
instanceLink* createInstanceLink();
util::Error createSentinelInstance(const std::string& name, int flags, const std::string& host,
                                   int64_t port, int quorum, sentinelInstance* master,
                                   sentinelInstance** out);
// Drops `ri` from its table and frees it, with its replicas and sentinels.
void dropInstance(instanceTable& table, sentinelInstance* ri);
void releaseInstance(sentinelInstance* ri);
void instanceLinkCloseConnection(instanceLink* link, hidudod::DudodAsyncContext* c);
instanceLink* releaseInstanceLink(instanceLink* link, sentinelInstance* ri);
int sentinelTryConnectionSharing(sentinelInstance* ri);
sentinelInstance* getsentinelInstanceByAddrAndRunID(const instanceTable& t, const std::string& ip,
                                                    int port, const std::string& runid);
sentinelInstance* sentinelGetMasterByName(const std::string& name);
const char* sentinelFailoverStateStr(int state);
int64_t sentinelNow();

// A per-master number of the configuration or SENTINEL SET (`option` in
// lower case: down-after-milliseconds, failover-timeout, parallel-syncs,
// quorum), read from `text` as `v`: none when it lies within 1 to
// SENTINEL_MAX_OPTION_NUMBER, else why not.
util::Error sentinelCheckOptionNumber(std::string_view option, std::string_view text, int64_t v);

// Numbers from peers.
// A decimal within [lo, hi] into `out`; false (nothing written) otherwise.
bool sentinelPeerNumber(std::string_view s, int64_t lo, int64_t hi, int64_t* out);
// Why an epoch from a peer may not be taken, or null: it must lie below
// the top, so that it can still be raised, and lead the current epoch by
// at most SENTINEL_MAX_EPOCH_STEP.
const char* sentinelBadPeerEpoch(uint64_t epoch);
// A port a peer announces: 1 to 65535.
bool sentinelPeerPort(std::string_view s, int* out);
// A run id as peers send it: 40 hexadecimal digits.
bool sentinelRunIdValid(std::string_view id);
// What a reply to the down query gets wrong, or null: its shape (three
// items: integer, bulk, integer), an answer other than 0 or 1, a vote that
// is neither "*" nor a run id, or a vote's epoch that could not be taken.
const char* sentinelBadDownReply(const hidudod::DudodReply* r);

// Events.
enum class sentinelLevel { Debug, Info, Warn };
// The message of an event: the "%@" prefix (when the format starts with
// it) followed by the formatted rest; arguments are the texts of the
// format's "%s" and "%d" in order.
std::string sentinelEventMessage(const sentinelInstance* ri, const std::string& fmt,
                                 const std::vector<std::string>& args);
void sentinelEvent(sentinelLevel level, const std::string& type, const sentinelInstance* ri,
                   const std::string& fmt, const std::vector<std::string>& args = {});

// Configuration.
util::Error sentinelHandleConfiguration(const std::vector<std::string>& items);
std::string rewriteConfigSentinelOption();
util::Error rewriteConfig(const std::string& path);
util::Error sentinelFlushConfig();
// Flushes and logs a failure at error level.
void sentinelFlushConfigLogged();

// Mode entry and timer.
void initSentinel(Engine& e);
void sentinelIsRunning(Engine& e);
void sentinelTimer(Engine& e);

// Links and monitoring.
void sentinelReconnectInstance(sentinelInstance* ri);
void sentinelSendPeriodicCommands(sentinelInstance* ri);
int sentinelSendSlaveOf(sentinelInstance* ri, const std::string& host, int port);
int sentinelUpdateSentinelAddressInAllMasters(sentinelInstance* ri);
void sentinelProcessHelloMessage(const std::string& hello);
void sentinelRefreshInstanceInfo(sentinelInstance* ri, const std::string& info);
void sentinelAskMasterStateToOtherSentinels(sentinelInstance* master, int flags);
void sentinelResetMaster(sentinelInstance* ri, int flags);
util::Error sentinelResetMasterAndChangeAddress(sentinelInstance* master, const std::string& ip,
                                                int port);
bool sentinelMasterLooksSane(const sentinelInstance* master);
bool sentinelInstanceNoDownFor(const sentinelInstance* ri, int64_t ms);
[[noreturn]] void sentinelSimFailureCrash();
// The name a command is sent under to `ri`.
std::string sentinelInstanceCommandName(const sentinelInstance* ri, const std::string& name);

// Failure detection and failover.
void sentinelCheckTiltCondition();
void sentinelCheckSubjectivelyDown(sentinelInstance* ri);
void sentinelCheckObjectivelyDown(sentinelInstance* master);
int sentinelStartFailoverIfNeeded(sentinelInstance* master);
// False, with nothing changed, when the current epoch is at the top.
bool sentinelStartFailover(sentinelInstance* master);
void sentinelFailoverStateMachine(sentinelInstance* master);
void sentinelAbortFailover(sentinelInstance* master);
void sentinelFailoverSwitchToPromotedSlave(sentinelInstance* master);
sentinelInstance* sentinelSelectSlave(sentinelInstance* master);
// Orders replicas for promotion: true when `a` goes before `b`.
bool compareSlavesForPromotion(const sentinelInstance* a, const sentinelInstance* b);
std::string sentinelGetLeader(sentinelInstance* master, uint64_t epoch);
std::string sentinelVoteLeader(sentinelInstance* master, uint64_t reqEpoch,
                               const std::string& reqRunid, uint64_t* leaderEpoch);

// Commands.
void sentinelCommand(Client* c);
void sentinelInfoCommand(Client* c);
void sentinelPublishCommand(Client* c);
void roleCommand(Client* c);
std::string sentinelInfoSection();

}  // namespace velk::engine
