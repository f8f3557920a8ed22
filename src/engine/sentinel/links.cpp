// Links to the watched instances: connections, the periodic PING, INFO
// and hello, reply processing, the reconfiguration transaction, the down
// query and the resets.
#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <new>

#include "conf/conf.h"
#include "conf/sentinelconf.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/sentinel/dudod_ae.h"
#include "engine/sentinel/sentinel.h"
#include "hidudod/context.h"
#include "hidudod/net.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/text.h"
#include "util/tls.h"
#include "util/util.h"

namespace velk::engine {

using hidudod::DudodAsyncContext;
using hidudod::DudodReply;

namespace {

instanceLink* linkOf(const DudodAsyncContext* ac) { return static_cast<instanceLink*>(ac->Data); }

// Takes a reply whose content does not matter, but still lowers pending_commands, which would
// otherwise grow to the cap that stops sentinelSendPeriodicCommands.
void discardReply(DudodAsyncContext* ac, DudodReply*, void*) {
  instanceLink* l = linkOf(ac);
  if (l && l->pending_commands > 0) l->pending_commands--;
}

// Queues a command on the command connection; 0 queued, -1 not.
int sendCommand(sentinelInstance* ri, hidudod::dudodCallbackFn fn, void* priv, std::vector<std::string> argv) {
  instanceLink* l = ri->link;
  if (!l->cc) return -1;
  // The name is translated here, so callers write the standard name even when the master has
  // renamed the command. argv is the function's own copy and must not be empty.
  argv[0] = sentinelInstanceCommandName(ri, argv[0]);
  if (hidudod::DudodAsyncCommand(l->cc, fn, priv, argv) != 0) return -1;
  l->pending_commands++;
  return 0;
}

const sentinelInstance* masterOf(const sentinelInstance* ri) { return (ri->flags & SRI_MASTER) ? ri : ri->master; }

// Queues a set-up command on a new connection; false when it could not be.
bool sendSetUp(sentinelInstance* ri, DudodAsyncContext* c, const std::vector<std::string>& argv) {
  if (hidudod::DudodAsyncCommand(c, discardReply, ri, argv) != 0) return false;
  if (c == ri->link->cc) ri->link->pending_commands++;
  return true;
}

// A replica is authenticated with its master's password, a sentinel with none; an empty password
// counts as success without sending.
bool sendAuthIfNeeded(sentinelInstance* ri, DudodAsyncContext* c) {
  std::string pass;
  if (ri->flags & SRI_MASTER)
    pass = ri->auth_pass;
  else if (ri->flags & SRI_SLAVE)
    pass = ri->master->auth_pass;
  return pass.empty() || sendSetUp(ri, c, {sentinelInstanceCommandName(ri, "AUTH"), pass});
}

bool setClientName(sentinelInstance* ri, DudodAsyncContext* c, const char* kind) {
  std::string name = "sentinel-" + sentinelState()->myid.substr(0, 8) + "-" + kind;
  return sendSetUp(ri, c, {sentinelInstanceCommandName(ri, "CLIENT"), "SETNAME", name});
}

// A peer that broke the protocol or sent a reply past the reader's bounds
// is named in the log, one a second at most; ends and failed connects are
// usual and are not.
void logBrokenLink(const DudodAsyncContext* ac) {
  if (ac->Err != hidudod::DUDOD_ERR_PROTOCOL && ac->Err != hidudod::DUDOD_ERR_OOM) return;
  SentinelState* st = sentinelState();
  if (st && !st->brokenLinkLog.Due(sentinelNow())) return;
  const hidudod::DudodContext* c = ac->c.get();
  // Bounded, so that the line is made without allocating.
  log::Warnf("Closed the link to %.200s:%d: %.200s", c->tcp.host.c_str(), c->tcp.port, ac->ErrStr.c_str());
}

// The link lets go of the context first: a dropped context calls this on
// its way out, and the log line may find no memory.
void disconnectCallback(const DudodAsyncContext* ac, int) {
  if (instanceLink* l = linkOf(ac)) {
    if (l->pc == ac) {
      l->pc = nullptr;
    } else if (l->cc == ac) {
      l->cc = nullptr;
      // Commands lost with the connection must not count against the cap of the next one.
      l->pending_commands = 0;
    }
    l->disconnected = 1;
  }
  logBrokenLink(ac);
}

// A failed connect is handled as a lost link, which clears the link's pointer so that
// sentinelReconnectInstance dials again.
void linkEstablished(const DudodAsyncContext* ac, int status) {
  if (status != 0) disconnectCallback(ac, status);
}

// An accepted answer clears act_ping_time, which ends the silence measured by
// sentinelCheckSubjectivelyDown. Another reply leaves the ping open, so the instance can still go
// down although its link works; last_pong_time moves in both cases.
void pingReply(DudodAsyncContext* ac, DudodReply* r, void* priv) {
  instanceLink* l = linkOf(ac);
  if (!r || !l) return;
  if (l->pending_commands > 0) l->pending_commands--;
  auto* ri = static_cast<sentinelInstance*>(priv);
  if (ri && (r->ReplyType == hidudod::DUDOD_REPLY_STATUS || r->ReplyType == hidudod::DUDOD_REPLY_ERROR)) {
    std::string t = util::ToUpper(r->Str);
    if (t == "PONG" || t == "LOADING" || t == "MASTERDOWN") {
      l->last_avail_time = sentinelNow();
      l->act_ping_time = 0;
    } else {
      if (t == "BUSY" && (ri->flags & SRI_S_DOWN) && !(ri->flags & SRI_SCRIPT_KILL_SENT))
        sendCommand(ri, discardReply, nullptr, {"SCRIPT", "KILL"});
      ri->flags |= SRI_SCRIPT_KILL_SENT;
    }
  }
  l->last_pong_time = sentinelNow();
}

void infoReply(DudodAsyncContext* ac, DudodReply* r, void* priv) {
  instanceLink* l = linkOf(ac);
  if (!r || !l) return;
  if (l->pending_commands > 0) l->pending_commands--;
  if (priv && r->ReplyType == hidudod::DUDOD_REPLY_STRING)
    sentinelRefreshInstanceInfo(static_cast<sentinelInstance*>(priv), r->Str);
}

// last_pub_time moves when a publish is confirmed, not when it is sent, so after a refused PUBLISH
// the periodic run soon sends the hello again.
void publishReply(DudodAsyncContext* ac, DudodReply* r, void* priv) {
  instanceLink* l = linkOf(ac);
  if (!r || !l) return;
  if (l->pending_commands > 0) l->pending_commands--;
  if (priv && r->ReplyType != hidudod::DUDOD_REPLY_ERROR)
    static_cast<sentinelInstance*>(priv)->last_pub_time = sentinelNow();
}

void helloMessages(DudodAsyncContext* ac, DudodReply* r, void* priv) {
  if (!r || !priv) return;
  auto* ri = static_cast<sentinelInstance*>(priv);
  // Set before the checks, so that a message of any shape shows the subscription is alive; three
  // silent publish periods make sentinelCheckSubjectivelyDown close it.
  ri->link->pc_last_activity = sentinelNow();
  if (r->ReplyType != hidudod::DUDOD_REPLY_ARRAY || r->Element.size() != 3) return;
  // The confirmation of SUBSCRIBE also has three elements, but its last is an integer, so it stops
  // here.
  for (auto& e : r->Element)
    if (e->ReplyType != hidudod::DUDOD_REPLY_STRING) return;
  if (r->Element[0]->Str != "message") return;
  const std::string& payload = r->Element[2]->Str;
  // Published hellos come back on the same channel; those that hold this sentinel's own id are
  // dropped.
  if (payload.find(sentinelState()->myid) != std::string::npos) return;
  (void)ac;
  sentinelProcessHelloMessage(payload);
}

void isMasterDownReply(DudodAsyncContext* ac, DudodReply* r, void* priv) {
  instanceLink* l = linkOf(ac);
  if (!r || !l) return;
  if (l->pending_commands > 0) l->pending_commands--;
  auto* ri = static_cast<sentinelInstance*>(priv);
  if (!ri) return;
  if (const char* bad = sentinelBadDownReply(r)) {
    // A reply of another shape is ignored as it always was; the rest is news.
    if (std::string_view(bad) != "shape" && sentinelState()->badVoteLog.Due(sentinelNow()))
      log::Warnf("Ignoring the reply of %s to the down query: invalid %s", ri->name.c_str(), bad);
    return;
  }
  // Refreshed by valid replies only, so a peer whose answers are refused loses its old report and
  // vote after 5000 ms.
  ri->last_master_down_reply_time = sentinelNow();
  if (r->Element[0]->Integer == 1)
    ri->flags |= SRI_MASTER_DOWN;
  else
    ri->flags &= ~SRI_MASTER_DOWN;
  const std::string& vote = r->Element[1]->Str;
  // A "*" means no vote: the vote stored earlier stays, and its epoch decides in sentinelGetLeader
  // whether it counts.
  if (vote != "*") {
    auto epoch = static_cast<uint64_t>(r->Element[2]->Integer);
    if (epoch != ri->leader_epoch)
      log::Errorf("%s voted for %s %llu", ri->name.c_str(), vote.c_str(), static_cast<unsigned long long>(epoch));
    ri->leader = vote;
    ri->leader_epoch = epoch;
  }
}

// Opens one connection; null after reporting the failure.
struct freeContext {
  void operator()(DudodAsyncContext* c) const { hidudod::DudodAsyncFree(c); }
};
using contextHold = std::unique_ptr<DudodAsyncContext, freeContext>;

// Opens one connection; null after reporting the failure. A connection set
// up half-way (memory) is closed before the failure goes on.
DudodAsyncContext* openConnection(sentinelInstance* ri, const char* eventType, const char* noCtxText) {
  // The holder frees the context on every early return and on an exception; only the release at
  // the end passes it to the caller.
  contextHold c(hidudod::DudodAsyncConnectBind(ri->addr.ip, ri->addr.port, ""));
  if (!c) {
    sentinelEvent(sentinelLevel::Debug, eventType, ri, noCtxText);
    return nullptr;
  }
  if (c->Err) {
    sentinelEvent(sentinelLevel::Debug, eventType, ri, "%@ #%s", {c->ErrStr});
    return nullptr;
  }
  auto cf = CurrentConf();
  if (cf && cf->SSLTlsReplication) {
    auto* cfg = globalEngine && globalEngine->server
                    ? static_cast<util::TlsConfig*>(globalEngine->server->tlsClientConfig)
                    : nullptr;
    if (!cfg || !hidudod::DudodInitiateSSL(hidudod::GetDudodContext(c.get()), *cfg).ok()) {
      sentinelEvent(sentinelLevel::Debug, eventType, ri, "%@ #%s", {" Failed to initialize TLS"});
      return nullptr;
    }
  }
  hidudod::DudodReaderShareBudget(hidudod::GetDudodContext(c.get())->GetReader(), sentinelState()->replyBudget,
                                  SENTINEL_LINK_REPLY_FLOOR);
  if (globalEngine) dudodAeAttach(globalEngine->el, c.get());
  // The reply and disconnect callbacks find the link through this pointer, so it is set before any
  // command is queued.
  c->Data = ri->link;
  if (!c->onConnect) hidudod::DudodAsyncSetConnectCallback(c.get(), linkEstablished);
  if (!c->onDisconnect) hidudod::DudodAsyncSetDisconnectCallback(c.get(), disconnectCallback);
  return c.release();
}

// The commands a new command connection starts with; false when one
// could not be queued.
bool startCommandLink(sentinelInstance* ri, DudodAsyncContext* c, int64_t now) {
  instanceLink* l = ri->link;
  try {
    if (!sendAuthIfNeeded(ri, c) || !setClientName(ri, c, "cmd")) return false;
    int64_t keep = l->act_ping_time;
    if (sendCommand(ri, pingReply, ri, {"PING"}) != 0) return false;
    l->last_ping_time = now;
    // A ping still open from the lost connection keeps its time, so redialling does not hide
    // silence: open since 10000 and redialled at 12000, the instance counts as silent for 2000 ms,
    // not 0.
    if (keep == 0) l->act_ping_time = now;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool startPubsubLink(sentinelInstance* ri, DudodAsyncContext* c) {
  try {
    return sendAuthIfNeeded(ri, c) && setClientName(ri, c, "pubsub") &&
           hidudod::DudodAsyncCommand(c, helloMessages, ri,
                                      {sentinelInstanceCommandName(ri, "SUBSCRIBE"), SENTINEL_HELLO_CHANNEL}) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Makes the next periodic run publish to the master, its peers and its replicas, so the new
// configuration spreads quickly. A hello of 500 ms ago then looks one period and 501 ms old, which
// is past the limit. Times not above one period are left alone, so none goes below zero.
void sendHelloUpdate(sentinelInstance* m) {
  auto lower = [](sentinelInstance* r) {
    if (r->last_pub_time > SENTINEL_PUBLISH_PERIOD) r->last_pub_time -= SENTINEL_PUBLISH_PERIOD + 1;
  };
  lower(m);
  for (auto& [n, r] : m->sentinels) lower(r);
  for (auto& [n, r] : m->slaves) lower(r);
}

}  // namespace

// What a reply to the down query gets wrong, or null: the answer is 0 or
// 1, the vote "*" or a run id, and a vote's epoch one we could take.
const char* sentinelBadDownReply(const DudodReply* r) {
  if (r->ReplyType != hidudod::DUDOD_REPLY_ARRAY || r->Element.size() != 3 ||
      r->Element[0]->ReplyType != hidudod::DUDOD_REPLY_INTEGER ||
      r->Element[1]->ReplyType != hidudod::DUDOD_REPLY_STRING ||
      r->Element[2]->ReplyType != hidudod::DUDOD_REPLY_INTEGER)
    return "shape";
  if (r->Element[0]->Integer != 0 && r->Element[0]->Integer != 1) return "answer";
  const std::string& vote = r->Element[1]->Str;
  // Without a vote the epoch has no use and is not checked.
  if (vote == "*") return nullptr;
  if (!sentinelRunIdValid(vote)) return "run id";
  int64_t epoch = r->Element[2]->Integer;
  // The sign is tested first, since -1 would turn into the largest unsigned value in the cast.
  if (epoch < 0 || sentinelBadPeerEpoch(static_cast<uint64_t>(epoch))) return "epoch";
  return nullptr;
}

// A replica or sentinel uses the renames of its master. The lookup needs the exact name, and a
// name with no entry is sent as it is.
std::string sentinelInstanceCommandName(const sentinelInstance* ri, const std::string& name) {
  const sentinelInstance* m = masterOf(ri);
  if (!m) return name;
  auto it = m->renamed_commands.find(name);
  return it == m->renamed_commands.end() ? name : it->second;
}

// Opens whichever of the two connections is missing, with at most one attempt per
// SENTINEL_PING_PERIOD. Masters and replicas need both connections, a sentinel only the command
// one. Port 0, which learnSentinel sets for an address taken over by another sentinel, is not
// dialled.
void sentinelReconnectInstance(sentinelInstance* ri) {
  instanceLink* l = ri->link;
  if (!l->disconnected || ri->addr.port == 0) return;
  int64_t now = sentinelNow();
  if (now - l->last_reconn_time < SENTINEL_PING_PERIOD) return;
  l->last_reconn_time = now;
  // A connection whose first commands cannot all be queued (memory) is
  // closed at once and dialled again on a later round.
  if (!l->cc) {
    DudodAsyncContext* c = openConnection(ri, "-cmd-link-reconnection", "%@ #Failed to establish connection");
    if (c) {
      // Stored before the first commands go out, because sendCommand uses l->cc.
      l->cc = c;
      l->pending_commands = 0;
      l->cc_conn_time = now;
      if (!startCommandLink(ri, c, now)) {
        instanceLinkCloseConnection(l, c);
        return;
      }
    }
  }
  if ((ri->flags & (SRI_MASTER | SRI_SLAVE)) && !l->pc) {
    DudodAsyncContext* c =
        openConnection(ri, "-pubsub-link-reconnection", "%@ ##Failed to establish connection");
    if (c) {
      l->pc = c;
      l->pc_conn_time = now;
      if (!startPubsubLink(ri, c)) {
        instanceLinkCloseConnection(l, c);
        return;
      }
    }
  }
  // Cleared once the connections are opened, without waiting for the connect to finish; a failure
  // sets it again through linkEstablished.
  if (l->cc && ((ri->flags & SRI_SENTINEL) || l->pc)) l->disconnected = 0;
}

namespace {

int sendPing(sentinelInstance* ri) {
  if (sendCommand(ri, pingReply, ri, {"PING"}) != 0) return 0;
  instanceLink* l = ri->link;
  l->last_ping_time = sentinelNow();
  if (l->act_ping_time == 0) l->act_ping_time = l->last_ping_time;
  return 1;
}

// Builds the eleven comma-separated fields that readHello takes apart by position, so a change to
// their order or number must be made in both.
int sendHello(sentinelInstance* ri) {
  sentinelInstance* m = (ri->flags & SRI_MASTER) ? ri : ri->master;
  const sentinelAddr* ma = &m->addr;
  // From RECONF_SLAVES on, the promoted replica is announced as the master, under the config_epoch
  // that replicaReportsMaster took from failover_epoch.
  if ((m->flags & SRI_FAILOVER_IN_PROGRESS) && m->promoted_slave &&
      m->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
    ma = &m->promoted_slave->addr;
  if (ri->link->disconnected) return -1;
  SentinelState* st = sentinelState();
  std::string ip = st->announce_ip;
  // With no announced address, the local address of the command connection is sent, as the one
  // this sentinel reaches the instance from.
  if (ip.empty()) {
    int port = 0;
    util::Error err;
    ip = util::GetSockName(hidudod::DudodAsyncContextGetFd(ri->link->cc), &port, &err);
    if (!err.ok()) return -1;
  }
  int64_t port = st->announce_port;
  if (port == 0) {
    auto cf = CurrentConf();
    auto sc = conf::GlobalSentinelConf.load();
    if (cf && cf->SSLTlsReplication && cf->SSLEnabled)
      port = cf->SSLPort;
    else
      port = sc ? sc->Port : 0;
  }
  std::string payload = ip + "," + std::to_string(port) + "," + st->myid + "," + std::to_string(st->current_epoch) +
                        "," + m->name + "," + ma->ip + "," + std::to_string(ma->port) + "," +
                        std::to_string(m->config_epoch) + "," + st->last_master_addr + "," +
                        std::to_string(st->last_failover_s_time) + "," + std::to_string(st->last_failover_time);
  return sendCommand(ri, publishReply, ri, {"PUBLISH", SENTINEL_HELLO_CHANNEL, payload});
}

}  // namespace

void sentinelSendPeriodicCommands(sentinelInstance* ri) {
  instanceLink* l = ri->link;
  if (l->disconnected) return;
  // A link shared by several instances carries the commands of all, so the cap grows with
  // refcount: for 3 users it is three times SENTINEL_MAX_PENDING_COMMANDS. At the cap nothing is
  // sent, which keeps a stuck peer from piling up commands.
  if (l->pending_commands >= SENTINEL_MAX_PENDING_COMMANDS * l->refcount) return;
  int64_t now = sentinelNow();
  int64_t infoPeriod = SENTINEL_INFO_PERIOD;
  // A replica is asked about once a second while its master is in trouble or its own link to it is
  // down, so that a promotion or changed role is seen soon.
  if ((ri->flags & SRI_SLAVE) &&
      ((ri->master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS)) || ri->master_link_down_time != 0))
    infoPeriod = 1000;
  // Pings come at least as often as the down period, or a short down_after_period would pass
  // between two pings.
  int64_t pingPeriod = std::min<int64_t>(ri->down_after_period, SENTINEL_PING_PERIOD);
  if ((ri->flags & (SRI_MASTER | SRI_SLAVE)) && (ri->info_refresh == 0 || now - ri->info_refresh > infoPeriod))
    sendCommand(ri, infoReply, ri, {"INFO"});
  if (now - l->last_pong_time > pingPeriod && now - l->last_ping_time > pingPeriod / 2) sendPing(ri);
  if (now - ri->last_pub_time > SENTINEL_PUBLISH_PERIOD) sendHello(ri);
}

// A result of 0 means queued only; the replies are discarded and the outcome shows in later INFO
// replies. An empty host gives NO ONE. The transaction switches the master, saves the
// configuration and closes normal clients as one step, so clients reconnect and can learn the new
// role.
int sentinelSendSlaveOf(sentinelInstance* ri, const std::string& host, int port) {
  std::vector<std::string> slaveof = {"SLAVEOF", host, std::to_string(port)};
  if (host.empty()) slaveof = {"SLAVEOF", "NO", "ONE"};
  const std::vector<std::string> cmds[] = {
      {"MULTI"}, slaveof, {"CONFIG", "REWRITE"}, {"CLIENT", "KILL", "TYPE", "normal"}, {"EXEC"}};
  for (const auto& c : cmds)
    if (sendCommand(ri, discardReply, ri, c) != 0) return -1;
  return 0;
}

// Hello messages.

int sentinelUpdateSentinelAddressInAllMasters(sentinelInstance* ri) {
  int n = 0;
  if (ri->runid.empty()) return 0;
  // Closes both connections of each entry with this run id, ri's own included, so that they are
  // dialled again, and copies ri's address to the others. The result counts only those others: a
  // sentinel known under 3 masters gives 2.
  for (auto& [mn, m] : sentinelState()->masters) {
    sentinelInstance* same = getsentinelInstanceByAddrAndRunID(m->sentinels, "", 0, ri->runid);
    if (!same) continue;
    instanceLinkCloseConnection(same->link, same->link->cc);
    instanceLinkCloseConnection(same->link, same->link->pc);
    if (same == ri) continue;
    same->addr = ri->addr;
    n++;
  }
  if (n > 0)
    sentinelEvent(sentinelLevel::Info, "+sentinel-address-update", ri, "%@ %d additional matching instances",
                  {std::to_string(n)});
  return n;
}

namespace {

// A hello's fields, each read and checked.
struct helloFields {
  int port = 0;
  uint64_t epoch = 0;
  // A view into the split fields, as is lastMasterAddr, so the vector must outlive this struct.
  std::string_view masterIp;
  int masterPort = 0;
  uint64_t configEpoch = 0;
  bool failover = false;  // the last three fields are there
  std::string_view lastMasterAddr;
  int64_t failoverSTime = 0;
  int64_t failoverTime = 0;
};

// How far ahead of ours a peer's clock may run in the times it sends.
constexpr int64_t kMaxClockLead = 24 * 3600 * 1000;

bool addressField(std::string_view s) { return !s.empty() && util::IsAddressText(s); }

const char* readHelloFailover(const std::vector<std::string>& f, helloFields* h) {
  int64_t latest = sentinelNow() + kMaxClockLead;
  h->failover = true;
  h->lastMasterAddr = f[8];
  if (!util::IsAddressText(f[8])) return "invalid last master address";
  if (!sentinelPeerNumber(f[9], 0, latest, &h->failoverSTime)) return "invalid failover start time";
  if (!sentinelPeerNumber(f[10], 0, latest, &h->failoverTime)) return "invalid failover duration";
  return nullptr;
}

// Reads a hello of 8 or 11 fields; why it is refused, or null. Everything
// goes to the configuration file or into an epoch as it is.
const char* readHello(const std::vector<std::string>& f, helloFields* h) {
  int64_t n = 0;
  if (!addressField(f[0]) || !sentinelPeerPort(f[1], &h->port)) return "invalid sender address";
  if (!sentinelRunIdValid(f[2])) return "invalid run id";
  if (!sentinelPeerNumber(f[3], 0, INT64_MAX, &n)) return "invalid epoch";
  h->epoch = static_cast<uint64_t>(n);
  if (const char* bad = sentinelBadPeerEpoch(h->epoch)) return bad;
  h->masterIp = f[5];
  if (!addressField(f[5]) || !sentinelPeerPort(f[6], &h->masterPort)) return "invalid master address";
  // The configuration epoch cannot exceed the sender's own epoch, held in n: with epoch 7, an 8
  // here is refused.
  if (!sentinelPeerNumber(f[7], 0, n, &n)) return "invalid configuration epoch";
  h->configEpoch = static_cast<uint64_t>(n);
  return f.size() == 11 ? readHelloFailover(f, h) : nullptr;
}

// A sentinel not known yet would pass the bound of its master.
bool pastSentinelBound(sentinelInstance* m, const std::string& runid) {
  // A known run id passes even at the bound, because learnSentinel then replaces an entry instead
  // of adding one.
  if (m->sentinels.size() < SENTINEL_MAX_KNOWN_SENTINELS ||
      getsentinelInstanceByAddrAndRunID(m->sentinels, "", 0, runid))
    return false;
  if (sentinelState()->sentinelBoundLog.Due(sentinelNow()))
    log::Warnf("Ignoring hellos of new sentinels for master %s: %zu sentinels are known already",
               m->name.c_str(), SENTINEL_MAX_KNOWN_SENTINELS);
  return true;
}

// The sender of a hello not known under its address, port and run id:
// replaces its older entries, or takes its address from another one.
sentinelInstance* learnSentinel(sentinelInstance* m, const std::string& ip, int port, const std::string& runid) {
  int removed = 0;
  // A run id already known here means the sentinel has moved, so its old entries go before the new
  // one is made. runid must therefore not refer to a field of an entry; the caller passes the
  // hello's own text.
  while (sentinelInstance* old = getsentinelInstanceByAddrAndRunID(m->sentinels, "", 0, runid)) {
    dropInstance(m->sentinels, old);
    removed++;
  }
  if (removed)
    sentinelEvent(sentinelLevel::Info, "+sentinel-address-switch", m, "%@ ip %s port %d for %s",
                  {ip, std::to_string(port), runid});
  else if (sentinelInstance* other = getsentinelInstanceByAddrAndRunID(m->sentinels, ip, port, "")) {
    sentinelEvent(sentinelLevel::Info, "+sentinel-invalid-addr", other, "%@");
    // Port 0 marks the address as void until that sentinel says hello again; it is not dialled
    // meanwhile.
    other->addr.port = 0;
    sentinelUpdateSentinelAddressInAllMasters(other);
  }
  sentinelInstance* si = nullptr;
  if (!createSentinelInstance(runid, SRI_SENTINEL, ip, port, m->quorum, m, &si).ok()) return nullptr;
  if (!removed) sentinelEvent(sentinelLevel::Info, "+sentinel", si, "%@");
  si->runid = runid;
  sentinelTryConnectionSharing(si);
  if (removed) sentinelUpdateSentinelAddressInAllMasters(si);
  sentinelFlushConfigLogged();
  return si;
}

// A newer configuration of `m` announced by the known sentinel `si`.
void takeHelloConfig(sentinelInstance* m, sentinelInstance* si, const helloFields& h) {
  // An equal or older epoch changes nothing, so a stale sentinel cannot undo a failover. A newer
  // epoch is taken even when the address is the same.
  if (h.configEpoch <= m->config_epoch) return;
  m->config_epoch = h.configEpoch;
  std::string ip(h.masterIp);
  if (ip == m->addr.ip && h.masterPort == m->addr.port) return;
  sentinelEvent(sentinelLevel::Warn, "+config-update-from", si, "%@");
  sentinelEvent(sentinelLevel::Warn, "+switch-master", m, "%s %s %d %s %d",
                {m->name, m->addr.ip, std::to_string(m->addr.port), ip, std::to_string(h.masterPort)});
  // The reset keeps the sentinels, so si stays valid for the caller.
  if (util::Error e = sentinelResetMasterAndChangeAddress(m, ip, h.masterPort); !e.ok()) log::Error(e.Text());
}

}  // namespace

// Handles one hello in order: field checks, failover record, master lookup, sender, epoch,
// configuration. No state is taken over before all fields have passed. A hello has 8 fields, or 11
// with the last failover; other counts are dropped silently.
void sentinelProcessHelloMessage(const std::string& hello) {
  std::vector<std::string> f = util::Split(hello, ',');
  SentinelState* st = sentinelState();
  if (f.size() != 8 && f.size() != 11) return;
  helloFields h;
  if (const char* bad = readHello(f, &h)) {
    if (st->badHelloLog.Due(sentinelNow())) log::Warnf("Ignoring a hello with an %s", bad);
    return;
  }
  // Only a later failover start replaces the record, and this happens before the master is looked
  // up, so it does not depend on f[4] being known.
  if (h.failover && h.failoverSTime > st->last_failover_s_time) {
    st->last_master_addr = h.lastMasterAddr;
    st->last_failover_s_time = h.failoverSTime;
    st->last_failover_time = h.failoverTime;
  }
  sentinelInstance* m = sentinelGetMasterByName(f[4]);
  if (!m) return;
  const std::string& ip = f[0];
  const std::string& runid = f[2];
  sentinelInstance* si = getsentinelInstanceByAddrAndRunID(m->sentinels, ip, h.port, runid);
  if (!si && pastSentinelBound(m, runid)) return;
  if (!si) si = learnSentinel(m, ip, h.port, runid);
  if (h.epoch > st->current_epoch) {
    st->current_epoch = h.epoch;
    sentinelFlushConfigLogged();
    sentinelEvent(sentinelLevel::Warn, "+new-epoch", m, "%d", {std::to_string(st->current_epoch)});
  }
  // If the sender could not be stored, its epoch still counts but its configuration does not.
  if (!si) return;
  takeHelloConfig(m, si, h);
  si->last_hello_time = sentinelNow();
}

// INFO replies.

namespace {

// A replica not known yet would pass the bound of its master.
bool pastReplicaBound(const sentinelInstance* m) {
  if (m->slaves.size() < SENTINEL_MAX_KNOWN_REPLICAS) return false;
  if (sentinelState()->replicaBoundLog.Due(sentinelNow()))
    log::Warnf("Ignoring new replicas of master %s: %zu replicas are known already", m->name.c_str(),
               SENTINEL_MAX_KNOWN_REPLICAS);
  return true;
}

// An INFO line a peer got wrong: logged, and left without effect.
bool badInfoLine(const sentinelInstance* ri, const char* what) {
  SentinelState* st = sentinelState();
  if (st->badInfoLog.Due(sentinelNow()))
    log::Warnf("Ignoring the %s in the INFO of %s:%d", what, ri->addr.ip.c_str(), ri->addr.port);
  return false;
}

// The text of `key` ("ip=") in a replica line, up to the next comma.
std::string_view replicaField(std::string_view l, std::string_view key) {
  // For "slave0:ip=A,port=6380,state=online" and "port=" this gives "6380". A last field has no
  // comma after it, and npos as the length then takes the rest.
  size_t p = l.find(key);
  if (p == std::string_view::npos) return {};
  std::string_view v = l.substr(p + key.size());
  return v.substr(0, v.find(','));
}

// A replica line of a master's INFO: true when it added a replica.
bool parseReplicaLine(sentinelInstance* ri, const std::string& l) {
  std::string ip(replicaField(l, "ip="));
  int port = 0;
  if (!addressField(ip) || !sentinelPeerPort(replicaField(l, "port="), &port))
    return badInfoLine(ri, "replica address");
  // Known replicas are skipped before the bound is tested, so the bound only warns about new ones.
  if (ri->slaves.count(util::FormatAddr(ip, port)) || pastReplicaBound(ri)) return false;
  sentinelInstance* r = nullptr;
  if (!createSentinelInstance("", SRI_SLAVE, ip, port, ri->quorum, ri, &r).ok()) return false;
  sentinelEvent(sentinelLevel::Info, "+slave", r, "%@");
  return true;
}

// The first id is just stored; a different one later means the process was restarted and gives
// +reboot.
void parseRunIdLine(sentinelInstance* ri, const std::string& l) {
  std::string id = l.substr(7);
  if (!sentinelRunIdValid(id)) {
    badInfoLine(ri, "run id");
  } else if (ri->runid.empty()) {
    ri->runid = id;
  } else if (ri->runid != id) {
    sentinelEvent(sentinelLevel::Info, "+reboot", ri, "%@");
    ri->runid = id;
  }
}

// The value of a "name:value" line read as a number within [lo, hi].
bool infoNumber(sentinelInstance* ri, std::string_view l, size_t at, int64_t lo, int64_t hi, int64_t* out) {
  if (sentinelPeerNumber(l.substr(at), lo, hi, out)) return true;
  // at is the offset behind the colon, so the name is at - 1 characters long: 12 for
  // "master_port:" gives "master_port".
  std::string name(l.substr(0, at - 1));
  return badInfoLine(ri, name.c_str());
}

// The lines a replica reports about its master.
void parseReplicaOfLine(sentinelInstance* ri, const std::string& l) {
  int64_t now = sentinelNow();
  int64_t n = 0;
  if (l.starts_with("master_host:")) {
    std::string h = l.substr(12);
    // A new master host or port restarts slave_conf_change_time, which replicaReportsReplica waits
    // on before it corrects the replica.
    if (ri->slave_master_host.empty() || h != ri->slave_master_host) {
      ri->slave_master_host = h;
      ri->slave_conf_change_time = now;
    }
  } else if (l.starts_with("master_port:")) {
    if (!infoNumber(ri, l, 12, 0, 65535, &n)) return;
    if (n != ri->slave_master_port) {
      ri->slave_master_port = static_cast<int>(n);
      ri->slave_conf_change_time = now;
    }
  } else if (l.starts_with("master_link_status:")) {
    ri->slave_master_link_status =
        l.substr(19) == "up" ? SENTINEL_MASTER_LINK_STATUS_UP : SENTINEL_MASTER_LINK_STATUS_DOWN;
  } else if (l.starts_with("slave_priority:")) {
    if (infoNumber(ri, l, 15, 0, INT_MAX, &n)) ri->slave_priority = static_cast<int>(n);
  } else if (l.starts_with("slave_repl_offset:")) {
    // -1: no offset yet.
    if (infoNumber(ri, l, 18, -1, INT64_MAX, &n)) ri->slave_repl_offset = n < 0 ? 0 : static_cast<uint64_t>(n);
  }
}

// One line of an INFO text; true when it added a replica.
bool parseInfoLine(sentinelInstance* ri, const std::string& l, int& role) {
  // 47 is the 7 characters of "run_id:" and an id of at least 40.
  if (l.size() >= 47 && l.starts_with("run_id:")) parseRunIdLine(ri, l);
  if ((ri->flags & SRI_MASTER) && l.size() >= 7 && l.starts_with("slave") && std::isdigit(static_cast<unsigned char>(l[5])))
    return parseReplicaLine(ri, l);
  int64_t secs = 0;
  // Name and colon take 31 characters, so 32 leaves at least one for the value. The bound
  // INT64_MAX / 1000 keeps the conversion to milliseconds from overflowing.
  if (l.size() >= 32 && l.starts_with("master_link_down_since_seconds") &&
      infoNumber(ri, l, 31, 0, INT64_MAX / 1000, &secs))
    ri->master_link_down_time = secs * 1000;
  if (l == "role:master") role = SRI_MASTER;
  if (l == "role:slave") role = SRI_SLAVE;
  // These lines count only once role:slave has been read in the same reply.
  if (role == SRI_SLAVE) parseReplicaOfLine(ri, l);
  return false;
}

// A replica that says it is a master is either the promoted one, which moves the failover to
// RECONF_SLAVES, or a stray, such as an old master that came back, which is turned into a replica
// again.
void replicaReportsMaster(sentinelInstance* ri) {
  sentinelInstance* m = ri->master;
  if ((ri->flags & SRI_PROMOTED) && (m->flags & SRI_FAILOVER_IN_PROGRESS) &&
      m->failover_state == SENTINEL_FAILOVER_STATE_WAIT_PROMOTION) {
    // Raised before the hellos go out, so that peers see an epoch above theirs and take the new
    // address in takeHelloConfig.
    m->config_epoch = m->failover_epoch;
    m->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
    m->failover_state_change_time = sentinelNow();
    sentinelFlushConfigLogged();
    sentinelEvent(sentinelLevel::Warn, "+promoted-slave", ri, "%@");
    if (sentinelState()->simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION) sentinelSimFailureCrash();
    sentinelEvent(sentinelLevel::Warn, "+failover-state-reconf-slaves", m, "%@");
    sendHelloUpdate(m);
    return;
  }
  // Eight seconds of steady role and no recent down state are needed, which gives a newer
  // configuration time to arrive by hello first.
  int64_t wait = 8000;
  if (!(ri->flags & SRI_PROMOTED) && sentinelMasterLooksSane(m) && sentinelInstanceNoDownFor(ri, wait) &&
      sentinelNow() - ri->role_reported_time > wait) {
    if (sentinelSendSlaveOf(ri, m->addr.ip, m->addr.port) == 0)
      sentinelEvent(sentinelLevel::Debug, "+convert-to-slave", ri, "%@");
  }
}

// Corrects a replica that follows another master, then advances the failover marks. SENT becomes
// INPROG when the replica names the promoted address, and INPROG becomes DONE when its link is up;
// one reply can do both.
void replicaReportsReplica(sentinelInstance* ri) {
  sentinelInstance* m = ri->master;
  int64_t now = sentinelNow();
  if (ri->slave_master_port != m->addr.port || ri->slave_master_host != m->addr.ip) {
    if (sentinelMasterLooksSane(m) && sentinelInstanceNoDownFor(ri, m->failover_timeout) &&
        now - ri->slave_conf_change_time > m->failover_timeout) {
      if (sentinelSendSlaveOf(ri, m->addr.ip, m->addr.port) == 0)
        sentinelEvent(sentinelLevel::Debug, "+fix-slave-config", ri, "%@");
    }
  }
  if (!(ri->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG))) return;
  const sentinelInstance* p = m->promoted_slave;
  if ((ri->flags & SRI_RECONF_SENT) && p && !ri->slave_master_host.empty() &&
      ri->slave_master_host == p->addr.ip && ri->slave_master_port == p->addr.port) {
    ri->flags = (ri->flags & ~SRI_RECONF_SENT) | SRI_RECONF_INPROG;
    sentinelEvent(sentinelLevel::Info, "+slave-reconf-inprog", ri, "%@");
  }
  if ((ri->flags & SRI_RECONF_INPROG) && ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP) {
    ri->flags = (ri->flags & ~SRI_RECONF_INPROG) | SRI_RECONF_DONE;
    sentinelEvent(sentinelLevel::Info, "+slave-reconf-done", ri, "%@");
  }
}

}  // namespace

void sentinelRefreshInstanceInfo(sentinelInstance* ri, const std::string& info) {
  ri->info = info;
  // The line for this appears only while the link is down, so the old value is cleared before
  // parsing.
  ri->master_link_down_time = 0;
  int role = 0;
  bool added = false;
  size_t start = 0;
  while (start <= info.size()) {
    size_t end = info.find("\r\n", start);
    std::string l = info.substr(start, end == std::string::npos ? std::string::npos : end - start);
    added |= parseInfoLine(ri, l, role);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // One write for all the replicas one reply adds.
  if (added) sentinelFlushConfigLogged();
  int64_t now = sentinelNow();
  ri->info_refresh = now;
  if (role != ri->role_reported) {
    ri->role_reported_time = now;
    ri->role_reported = role;
    if (role == SRI_SLAVE) ri->slave_conf_change_time = now;
    // The sign in the event tells whether the reported role matches the one kept in flags.
    bool same = role == (ri->flags & (SRI_MASTER | SRI_SLAVE));
    sentinelEvent(sentinelLevel::Info, same ? "+role-change" : "-role-change", ri, "%@ new reported role is %s",
                  {role == SRI_MASTER ? "master" : "slave"});
  }
  // In tilt the data is stored but not acted on.
  if (sentinelState()->tilt) return;
  if ((ri->flags & SRI_SLAVE) && role == SRI_MASTER) replicaReportsMaster(ri);
  if ((ri->flags & SRI_SLAVE) && role == SRI_SLAVE) replicaReportsReplica(ri);
}

// The down query.

void sentinelAskMasterStateToOtherSentinels(sentinelInstance* master, int flags) {
  int64_t now = sentinelNow();
  SentinelState* st = sentinelState();
  for (auto& [n, ri] : master->sentinels) {
    int64_t elapsed = now - ri->last_master_down_reply_time;
    // Reports and votes older than 5000 ms are forgotten, whether or not a new query follows.
    if (elapsed > 5000) {
      ri->flags &= ~SRI_MASTER_DOWN;
      ri->leader.clear();
    }
    if (!(master->flags & SRI_S_DOWN) || ri->link->disconnected) continue;
    if (!(flags & SENTINEL_ASK_FORCED) && elapsed < SENTINEL_ASK_PERIOD) continue;
    // While a failover runs, this sentinel's id asks for a vote in current_epoch; otherwise "*"
    // asks only for the down state.
    sendCommand(ri, isMasterDownReply, ri,
                {"SENTINEL", "is-master-down-by-addr", master->addr.ip, std::to_string(master->addr.port),
                 std::to_string(st->current_epoch), master->failover_state > 0 ? st->myid : "*"});
  }
}

// Checks.

bool sentinelMasterLooksSane(const sentinelInstance* m) {
  // The INFO must be younger than two periods, so that the role is not judged on old data.
  return (m->flags & SRI_MASTER) && m->role_reported == SRI_MASTER && !(m->flags & (SRI_S_DOWN | SRI_O_DOWN)) &&
         sentinelNow() - m->info_refresh < SENTINEL_INFO_PERIOD * 2;
}

bool sentinelInstanceNoDownFor(const sentinelInstance* ri, int64_t ms) {
  // Takes the later of the two down times; 0 in both passes at once. The times stay set after a
  // recovery, so a recent outage still counts: down since 4000 ms ago with ms 8000 gives false.
  int64_t most = std::max(ri->s_down_since_time, ri->o_down_since_time);
  return most == 0 || sentinelNow() - most > ms;
}

void sentinelSimFailureCrash() {
  log::Warn("Sentinel CRASH because of SENTINEL simulate-failure");
  ExitProcess(99);
}

// Resets.

void sentinelResetMaster(sentinelInstance* ri, int flags) {
  while (!ri->slaves.empty()) dropInstance(ri->slaves, ri->slaves.begin()->second);
  if (!(flags & SENTINEL_RESET_NO_SENTINELS))
    while (!ri->sentinels.empty()) dropInstance(ri->sentinels, ri->sentinels.begin()->second);
  instanceLink* l = ri->link;
  instanceLinkCloseConnection(l, l->cc);
  instanceLinkCloseConnection(l, l->pc);
  // Only the master bit is kept, so down and failover marks go with the rest.
  ri->flags &= SRI_MASTER;
  ri->leader.clear();
  ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
  ri->failover_state_change_time = 0;
  ri->failover_start_time = 0;
  ri->promoted_slave = nullptr;
  ri->runid.clear();
  ri->slave_master_host.clear();
  int64_t now = sentinelNow();
  // A ping is treated as open from now, so a master that does not answer is judged down after one
  // full down period.
  l->act_ping_time = now;
  l->last_ping_time = 0;
  l->last_avail_time = now;
  l->last_pong_time = now;
  // Reconnect on the next run: the spacing of attempts would eat into the
  // fresh down-after window.
  l->last_reconn_time = 0;
  ri->role_reported_time = now;
  ri->role_reported = SRI_MASTER;
  if (flags & SENTINEL_GENERATE_EVENT) sentinelEvent(sentinelLevel::Warn, "+reset-master", ri, "%@");
}

util::Error sentinelResetMasterAndChangeAddress(sentinelInstance* master, const std::string& ip, int port) {
  sentinelAddr next;
  // Checked first, so that a bad address returns before anything changes.
  if (util::Error e = createSentinelAddr(ip, port, &next); !e.ok()) return e;
  std::vector<sentinelAddr> keep;
  // The addresses are copied because the reset drops these replicas. The new master leaves the
  // list and the old one joins it: going from master A with replicas B and C to master B, the list
  // is C and A.
  for (auto& [n, r] : master->slaves) {
    if (r->addr.ip == next.ip && r->addr.port == next.port) continue;
    sentinelAddr copy;
    if (createSentinelAddr(r->addr.ip, r->addr.port, &copy).ok()) keep.push_back(copy);
  }
  if (master->addr.ip != next.ip || master->addr.port != next.port) keep.push_back(master->addr);
  sentinelResetMaster(master, SENTINEL_RESET_NO_SENTINELS);
  // Down reports were about the old address.
  for (auto& [n, s] : master->sentinels) s->flags &= ~SRI_MASTER_DOWN;
  master->addr = next;
  master->s_down_since_time = 0;
  master->o_down_since_time = 0;
  for (const sentinelAddr& a : keep) {
    sentinelInstance* r = nullptr;
    if (createSentinelInstance("", SRI_SLAVE, a.ip, a.port, master->quorum, master, &r).ok())
      sentinelEvent(sentinelLevel::Info, "+slave", r, "%@");
  }
  // Written after everything is in place; an error here is returned, though the change in memory
  // stands.
  return sentinelFlushConfig();
}

}  // namespace velk::engine
