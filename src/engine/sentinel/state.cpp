// The sentinel state and its instance and link records.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/sentinel/sentinel.h"
#include "hidudod/context.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// The one state of the process (the mode's global record).
std::unique_ptr<SentinelState> g_sentinel;

util::Error sysError(int code) { return util::ErrnoError(code); }

// The canonical text of an address literal, or empty.
std::string literalAddress(const std::string& host) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  in6_addr a6;
  // Parsing and printing again gives each address one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
  // Addresses are compared as text later, so two spellings would otherwise count as two addresses.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return inet_ntop(AF_INET, &a4, buf, sizeof buf);
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return {};
}

util::Error resolveHost(const std::string& host, std::string* out) {
  // Literals are answered here and never reach getaddrinfo, which can block on a name lookup.
  if (std::string lit = literalAddress(host); !lit.empty()) {
    *out = lit;
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return util::MakeError(gai_strerror(rc));
  char buf[INET6_ADDRSTRLEN] = {0};
  if (res->ai_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  // Only the first result is used; its text is already in buf, so the list can go.
  freeaddrinfo(res);
  *out = buf;
  return {};
}

}  // namespace

int64_t sentinelNow() { return util::MsTime(); }

SentinelState* sentinelState() { return g_sentinel.get(); }

SentinelState* resetSentinelState(int64_t now) {
  // The tables hold raw pointers, so the masters have to be dropped by hand before the state is
  // replaced. begin() is read afresh each round because dropInstance erases the entry.
  if (g_sentinel) {
    while (!g_sentinel->masters.empty())
      dropInstance(g_sentinel->masters, g_sentinel->masters.begin()->second);
  }
  g_sentinel = std::make_unique<SentinelState>();
  g_sentinel->previous_time = now;
  g_sentinel->replyBudget = std::make_shared<hidudod::dudodBudget>();
  g_sentinel->replyBudget->limit = SENTINEL_REPLY_BUDGET;
  return g_sentinel.get();
}

util::Error createSentinelAddr(const std::string& host, int64_t port, sentinelAddr* out) {
  // The unsigned cast lets one test refuse both ends: -1 turns into a huge number above 65535.
  // Port 0 passes.
  if (static_cast<uint64_t>(port) > 65535) return sysError(EINVAL);
  std::string ip;
  if (util::Error e = resolveHost(host, &ip); !e.ok()) return e;
  out->ip = ip;
  out->port = static_cast<int>(port);
  return {};
}

instanceLink* createInstanceLink() {
  auto* l = new instanceLink;
  int64_t now = sentinelNow();
  // The clocks start at the creation time rather than zero, so that a new link does not look as if
  // it had been silent since the epoch.
  l->act_ping_time = now;
  l->last_avail_time = now;
  l->last_pong_time = now;
  return l;
}

util::Error createSentinelInstance(const std::string& name, int flags, const std::string& host,
                                   int64_t port, int quorum, sentinelInstance* master,
                                   sentinelInstance** out) {
  sentinelAddr addr;
  // Done before anything is allocated or registered, so a bad host or port leaves nothing to undo.
  // It also bounds the port before the cast to int below.
  if (util::Error e = createSentinelAddr(host, port, &addr); !e.ok()) return e;
  SentinelState* st = sentinelState();
  // A replica is keyed by its host and port, and the name passed in is ignored. The key uses the
  // host as given, while addr holds the resolved address.
  std::string key = (flags & SRI_SLAVE) ? util::FormatAddr(host, static_cast<int>(port)) : name;
  // Anything but a master lives in a table of its master, so `master` must not be null for
  // replicas and sentinels.
  instanceTable* table = (flags & SRI_MASTER) ? &st->masters
                         : (flags & SRI_SLAVE) ? &master->slaves
                                               : &master->sentinels;
  if (table->count(key)) return sysError(EBUSY);
  auto* ri = new sentinelInstance;
  int64_t now = sentinelNow();
  ri->flags = flags;
  ri->name = key;
  ri->addr = addr;
  ri->link = createInstanceLink();
  ri->last_pub_time = now;
  ri->last_hello_time = now;
  ri->last_master_down_reply_time = now;
  ri->role_reported_time = now;
  ri->slave_conf_change_time = now;
  // Replicas and sentinels start with the period of their master, not with the default.
  ri->down_after_period = master ? master->down_after_period : SENTINEL_DEFAULT_DOWN_AFTER;
  ri->quorum = quorum;
  ri->master = master;
  // Until it reports otherwise, an instance is taken to have the role it was created with; for a
  // sentinel this is 0.
  ri->role_reported = flags & (SRI_MASTER | SRI_SLAVE);
  (*table)[key] = ri;
  if (out) *out = ri;
  return {};
}

// Does not remove `ri` from the table that holds it; dropInstance does that first. The children go
// before the link and the record, each loop ending because dropInstance shrinks the table.
void releaseInstance(sentinelInstance* ri) {
  while (!ri->slaves.empty()) dropInstance(ri->slaves, ri->slaves.begin()->second);
  while (!ri->sentinels.empty()) dropInstance(ri->sentinels, ri->sentinels.begin()->second);
  releaseInstanceLink(ri->link, ri);
  delete ri;
}

void dropInstance(instanceTable& table, sentinelInstance* ri) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    // Compares the pointer, not the name, so the entry is found whatever key it is stored under.
    if (it->second == ri) {
      table.erase(it);
      break;
    }
  }
  releaseInstance(ri);
}

void instanceLinkCloseConnection(instanceLink* link, hidudod::DudodAsyncContext* c) {
  // Accepting null lets releaseInstanceLink pass both connections without checking them.
  if (!c) return;
  if (link->cc == c) {
    link->cc = nullptr;
    link->pending_commands = 0;
  }
  if (link->pc == c) link->pc = nullptr;
  // The link's pointers and this back pointer are cleared before the free, so a callback run
  // during it finds no link to touch; discardCallback tests for that.
  c->Data = nullptr;
  link->disconnected = 1;
  hidudod::DudodAsyncFree(c);
}

namespace {
// Takes the place of callbacks whose instance is gone: the reply is ignored, but the count of
// pending commands still goes down.
void discardCallback(hidudod::DudodAsyncContext* ac, hidudod::DudodReply*, void*) {
  auto* link = static_cast<instanceLink*>(ac->Data);
  if (link && link->pending_commands > 0) link->pending_commands--;
}
}  // namespace

instanceLink* releaseInstanceLink(instanceLink* link, sentinelInstance* ri) {
  if (!link) return nullptr;
  link->refcount--;
  if (link->refcount <= 0) {
    instanceLinkCloseConnection(link, link->cc);
    instanceLinkCloseConnection(link, link->pc);
    delete link;
    return nullptr;
  }
  // Other instances still use the link, but `ri` is about to be freed. Its queued callbacks would
  // get a dangling pointer, so they are redirected and stay in the queue to keep replies matched
  // to commands.
  if (ri && link->cc) {
    for (hidudod::dudodCallback* cb = link->cc->Replies.Head; cb; cb = cb->Next) {
      if (cb->Privdata == ri) {
        cb->Fn = discardCallback;
        cb->Privdata = nullptr;
      }
    }
  }
  return link;
}

int sentinelTryConnectionSharing(sentinelInstance* ri) {
  // Without a run id there is nothing to match on, and a link with more than one holder is shared
  // already.
  if (ri->runid.empty() || ri->link->refcount > 1) return -1;
  for (auto& [name, master] : sentinelState()->masters) {
    if (master == ri->master) continue;
    // The empty address leaves the run id as the only criterion.
    sentinelInstance* match = getsentinelInstanceByAddrAndRunID(master->sentinels, "", 0, ri->runid);
    if (!match || match == ri) continue;
    // The count is 1 here, so this closes and deletes the instance's own link. It cannot be the
    // link of `match`, which would have made the count 2.
    releaseInstanceLink(ri->link, nullptr);
    ri->link = match->link;
    match->link->refcount++;
    return 0;
  }
  return -1;
}

sentinelInstance* getsentinelInstanceByAddrAndRunID(const instanceTable& t, const std::string& ip,
                                                    int port, const std::string& runid) {
  for (auto& [name, ri] : t) {
    // An empty run id or ip switches its test off, and the port counts only together with an ip.
    // The first match in name order wins.
    if (!runid.empty() && (ri->runid.empty() || ri->runid != runid)) continue;
    if (!ip.empty() && (ri->addr.ip != ip || ri->addr.port != port)) continue;
    return ri;
  }
  return nullptr;
}

sentinelInstance* sentinelGetMasterByName(const std::string& name) {
  SentinelState* st = sentinelState();
  if (!st) return nullptr;
  auto it = st->masters.find(name);
  return it == st->masters.end() ? nullptr : it->second;
}

const char* sentinelFailoverStateStr(int state) {
  // Indexed by the SENTINEL_FAILOVER_STATE_ constants 0 to 6, so the order must follow them and
  // the bound below must grow with the list.
  static const char* names[] = {"none",           "wai_start",     "select_slave", "send_slaveof_noone",
                                "wait_promotion", "reconf_slaves", "update_config"};
  return state >= 0 && state <= 6 ? names[state] : "unknown";
}

}  // namespace velk::engine
