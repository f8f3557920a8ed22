// The commands of the mode: SENTINEL, INFO, PUBLISH and ROLE.
#include <unistd.h>

#include <cstring>
#include <set>

#include "engine/admin/admin.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"
#include "util/pattern.h"
#include "util/strconv.h"
#include "util/text.h"

namespace velk::engine {

namespace {

// Does no range check: the handlers below depend on the word counts in kSubs, which are tested
// before they run.
std::string arg(Client* c, int i) { return std::string(c->argv[i]); }

const char* kNoMaster = "No such master with that name";

// On a miss the error reply has already been sent, so a caller that gets null must return without
// replying again.
sentinelInstance* masterOrReply(Client* c, int i) {
  sentinelInstance* m = sentinelGetMasterByName(arg(c, i));
  if (!m) AddReplyError(c, kNoMaster);
  return m;
}

// The words come out in table order, joined by commas, whatever order the flags were set in. A
// master that is subjectively down and has a broken link reads "s_down,master,disconnected". With
// nothing set the result is an empty string.
std::string flagsText(const sentinelInstance* ri) {
  struct F {
    int bit;
    const char* word;
  };
  static const F words[] = {{SRI_S_DOWN, "s_down"},
                            {SRI_O_DOWN, "o_down"},
                            {SRI_MASTER, "master"},
                            {SRI_SLAVE, "slave"},
                            {SRI_SENTINEL, "sentinel"},
                            {-1, "disconnected"},
                            {SRI_MASTER_DOWN, "master_down"},
                            {SRI_FAILOVER_IN_PROGRESS, "failover_in_progress"},
                            {SRI_PROMOTED, "promoted"},
                            {SRI_RECONF_SENT, "reconf_sent"},
                            {SRI_RECONF_INPROG, "reconf_inprog"},
                            {SRI_RECONF_DONE, "reconf_done"}};
  std::string out;
  for (const F& f : words) {
    // The entry with a negative bit is not a flag and is read from the link instead. Used as a
    // mask, -1 would match as soon as one flag was set.
    bool set = f.bit < 0 ? ri->link->disconnected != 0 : (ri->flags & f.bit) != 0;
    if (!set) continue;
    if (!out.empty()) out += ',';
    out += f.word;
  }
  return out;
}

// Gathers the fields before they are sent, because the reply starts with the number of pairs and
// that number depends on the instance's flags.
struct Pairs {
  std::vector<std::pair<std::string, std::string>> v;
  void add(const char* k, std::string val) { v.emplace_back(k, std::move(val)); }
  void add(const char* k, int64_t n) { v.emplace_back(k, std::to_string(n)); }
  // Unsigned values have a method of their own, since passing them through the int64_t overload
  // would print the upper half of their range as negative numbers.
  void addU(const char* k, uint64_t n) { v.emplace_back(k, std::to_string(n)); }
};

// Reads the clock once, so that all ages in one reply are measured from the same moment. The flags
// decide which groups of fields are added, so readers must look fields up by name and not by
// position.
Pairs instanceFields(const sentinelInstance* ri) {
  int64_t now = sentinelNow();
  const instanceLink* l = ri->link;
  Pairs p;
  p.add("name", ri->name);
  p.add("ip", ri->addr.ip);
  p.add("port", ri->addr.port);
  p.add("runid", ri->runid);
  p.add("flags", flagsText(ri));
  p.add("link-pending-commands", l->pending_commands);
  p.add("link-refcount", l->refcount);
  if (ri->flags & SRI_FAILOVER_IN_PROGRESS) p.add("failover-state", sentinelFailoverStateStr(ri->failover_state));
  // A zero act_ping_time has no age to report; without this test the field would show the whole
  // clock value.
  p.add("last-ping-sent", l->act_ping_time ? now - l->act_ping_time : 0);
  p.add("last-ok-ping-reply", now - l->last_avail_time);
  p.add("last-ping-reply", now - l->last_pong_time);
  if (ri->flags & SRI_S_DOWN) p.add("s-down-time", now - ri->s_down_since_time);
  if (ri->flags & SRI_O_DOWN) p.add("o-down-time", now - ri->o_down_since_time);
  p.add("down-after-milliseconds", ri->down_after_period);
  if (ri->flags & (SRI_MASTER | SRI_SLAVE)) {
    p.add("info-refresh", now - ri->info_refresh);
    // Anything other than SRI_MASTER is shown as "slave".
    p.add("role-reported", ri->role_reported == SRI_MASTER ? "master" : "slave");
    p.add("role-reported-time", now - ri->role_reported_time);
  }
  if (ri->flags & SRI_MASTER) {
    p.addU("config-epoch", ri->config_epoch);
    p.add("num-slaves", static_cast<int64_t>(ri->slaves.size()));
    p.add("num-other-sentinels", static_cast<int64_t>(ri->sentinels.size()));
    p.add("quorum", ri->quorum);
    p.add("failover-timeout", ri->failover_timeout);
    p.add("parallel-syncs", ri->parallel_syncs);
    // An unset script is left out of the reply altogether, unlike the master host and the voted
    // leader further down, which keep their field and show "?".
    if (!ri->notification_script.empty()) p.add("notification-script", ri->notification_script);
    if (!ri->client_reconfig_script.empty()) p.add("client-reconfig-script", ri->client_reconfig_script);
  }
  if (ri->flags & SRI_SLAVE) {
    p.add("master-link-down-time", ri->master_link_down_time);
    p.add("master-link-status", ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP ? "ok" : "err");
    p.add("master-host", ri->slave_master_host.empty() ? "?" : ri->slave_master_host);
    p.add("master-port", ri->slave_master_port);
    p.add("slave-priority", ri->slave_priority);
    p.addU("slave-repl-offset", ri->slave_repl_offset);
  }
  if (ri->flags & SRI_SENTINEL) {
    p.add("last-hello-message", now - ri->last_hello_time);
    p.add("voted-leader", ri->leader.empty() ? "?" : ri->leader);
    p.addU("voted-leader-epoch", ri->leader_epoch);
  }
  return p;
}

// The length counts pairs, not strings: ten fields announce 10 and are followed by twenty bulk
// strings.
void addReplySentinelInstance(Client* c, const sentinelInstance* ri) {
  Pairs p = instanceFields(ri);
  AddReplyMapLen(c, static_cast<int64_t>(p.v.size()));
  for (auto& [k, v] : p.v) {
    AddReplyBulk(c, k);
    AddReplyBulk(c, v);
  }
}

// The table size is announced first, so each instance must write exactly one map, or the client
// would lose its place in the reply.
void addReplyDictOfInstances(Client* c, const instanceTable& t) {
  AddReplyArrayLen(c, static_cast<int64_t>(t.size()));
  for (auto& [n, ri] : t) addReplySentinelInstance(c, ri);
}

void wrongArgs(Client* c, const std::string& sub) {
  AddReplyErrorFormat(c, "Wrong number of arguments for 'sentinel %s'", sub.c_str());
}

// Why a vote asked of this sentinel is refused, or null.
const char* badVoteRequest(const std::string& runid, uint64_t epoch) {
  // The run id is judged first, so a request that is wrong in both values is answered about the
  // run id.
  if (!sentinelRunIdValid(runid)) return "invalid run id";
  return sentinelBadPeerEpoch(epoch);
}

// Answers with three elements: whether this sentinel holds the master at the given address to be
// down, the leader it voted for, and the epoch of that vote. A "*" as the last word only asks for
// the state. A run id there also asks for a vote, so the command can change state through
// sentinelVoteLeader.
void cmdIsMasterDown(Client* c) {
  int64_t port = 0;
  uint64_t epoch = 0;
  if (!util::ParseNumber(c->argv[3], &port) || !util::ParseNumber(c->argv[4], &epoch)) {
    AddReplyError(c, ErrValueIsNotInteger.Text());
    return;
  }
  SentinelState* st = sentinelState();
  bool vote = std::string_view(c->argv[5]) != "*";
  // The check runs for "*" too, but its result counts only when a vote is asked, so a plain state
  // query is not refused for lacking a run id or for its epoch.
  if (const char* bad = badVoteRequest(arg(c, 5), epoch); vote && bad) {
    // Due decides only about the log line; the peer gets the error reply each time.
    if (st->badVoteLog.Due(sentinelNow())) log::Warnf("Refused a vote request: %s", bad);
    AddReplyErrorFormat(c, "Refused vote request: %s", bad);
    return;
  }
  sentinelInstance* ri = nullptr;
  std::string ip = arg(c, 2);
  // The loop does not stop at a match, so if two masters share an address the last one in table
  // order is used.
  for (auto& [n, m] : st->masters)
    if (m->addr.ip == ip && m->addr.port == port) ri = m;
  // In tilt mode the answer is 0 whatever the flags say. Tilt is not consulted for the vote below.
  bool down = !st->tilt && ri && (ri->flags & SRI_S_DOWN);
  std::string leader;
  uint64_t leaderEpoch = 0;
  // An address that matches no master gets no vote, and the reply is then 0, "*" and 0.
  if (ri && vote) leader = sentinelVoteLeader(ri, epoch, arg(c, 5), &leaderEpoch);
  AddReplyArrayLen(c, 3);
  AddReplyLongLong(c, down ? 1 : 0);
  AddReplyBulk(c, leader.empty() ? std::string("*") : leader);
  AddReplyLongLong(c, static_cast<int64_t>(leaderEpoch));
}

// An unknown name gets a null array and not an error, so a client can tell "not monitored here"
// from a failed command.
void cmdGetMasterAddr(Client* c) {
  sentinelInstance* m = sentinelGetMasterByName(arg(c, 2));
  if (!m) {
    AddReplyNullArray(c);
    return;
  }
  const sentinelAddr* a = &m->addr;
  // Late in a failover the promoted replica's address is handed out although the table still holds
  // the old master. The comparison relies on the order of the state constants, with RECONF_SLAVES
  // and later states counting as switched. rewriteMaster makes the same choice for the
  // configuration file, so the two must change together.
  if ((m->flags & SRI_FAILOVER_IN_PROGRESS) && m->promoted_slave &&
      m->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
    a = &m->promoted_slave->addr;
  AddReplyArrayLen(c, 2);
  AddReplyBulk(c, a->ip);
  AddReplyBulk(c, std::to_string(a->port));
}

// All refusals come before anything is changed. An accepted request replies OK once the failover
// has started, not when it has finished.
void cmdFailover(Client* c) {
  sentinelInstance* m = masterOrReply(c, 2);
  if (!m) return;
  if (m->flags & SRI_FAILOVER_IN_PROGRESS) {
    AddReplyError(c, "-INPROG Failover already in progress");
    return;
  }
  // Only asks whether a candidate exists; the replica found is not kept. This turns a failover
  // without a candidate into an immediate error.
  if (!sentinelSelectSlave(m)) {
    AddReplyError(c, "-NOGOODSLAVE No suitable replica to promote");
    return;
  }
  log::Warn("Executing user requested FAILOVER of '", m->name, "'");
  if (!sentinelStartFailover(m)) {
    AddReplyError(c, "The current epoch cannot be raised");
    return;
  }
  // Set only after the start has succeeded, so a refused request leaves no force flag behind on
  // the master.
  m->flags |= SRI_FORCE_FAILOVER;
  AddReplyStatus(c, "OK");
}

// OK once a change is in the configuration file; when the file could not
// take it, an error saying so (the change holds until the next start).
void replySaved(Client* c) {
  // Callers make their change first and end with this call, since it sends the command's reply on
  // both paths. A failed save does not undo the change.
  if (util::Error e = sentinelFlushConfig(); !e.ok()) {
    log::Error(e.Text());
    AddReplyErrorFormat(c, "The change is in effect but could not be saved to the configuration file: %s",
                        e.Text().c_str());
    return;
  }
  AddReplyStatus(c, "OK");
}

// The words are name, address, port and quorum, at argv[2] to argv[5]. The numbers and the address
// are checked before the instance is created, so those errors leave no half-added master behind.
void cmdMonitor(Client* c) {
  int quorum = 0;
  int64_t port = 0;
  if (!util::ParseNumber(c->argv[5], &quorum)) return AddReplyError(c, "Invalid quorum");
  if (!util::ParseNumber(c->argv[4], &port)) return AddReplyError(c, "Invalid port");
  if (quorum <= 0) return AddReplyError(c, "Quorum must be 1 or greater.");
  sentinelAddr probe;
  // A trial with port 0 that tests only the address. It gives a bad address its own message and
  // lets EINVAL from the creation below be reported as a bad port.
  if (util::Error e = createSentinelAddr(arg(c, 3), 0, &probe); !e.ok())
    return AddReplyError(c, "Invalid IP address specified");
  sentinelInstance* m = nullptr;
  util::Error e = createSentinelInstance(arg(c, 2), SRI_MASTER, arg(c, 3), port, quorum, nullptr, &m);
  if (!e.ok()) {
    if (e.code == EBUSY) return AddReplyError(c, "Duplicated master name");
    if (e.code == EINVAL) return AddReplyError(c, "Invalid port number");
    return AddReplyErrorFormat(c, "Unspecified error adding the instance, %s", e.Text().c_str());
  }
  // The event is sent before the save, because the master is monitored from here on even if the
  // file cannot be written.
  sentinelEvent(sentinelLevel::Warn, "+monitor", m, "%@ quorum %d", {std::to_string(m->quorum)});
  replySaved(c);
}

// Unlike replySaved there is no fresh change to speak of, so a failure is reported as a failed
// flush and goes to the client only.
void cmdFlushConfig(Client* c) {
  if (util::Error e = sentinelFlushConfig(); !e.ok()) {
    AddReplyErrorFormat(c, "Failed to flush the configuration: %s", e.Text().c_str());
    return;
  }
  AddReplyStatus(c, "OK");
}

void cmdRemove(Client* c) {
  sentinelInstance* m = masterOrReply(c, 2);
  if (!m) return;
  // The event must come before dropInstance, since it formats its text from the instance that is
  // about to leave the table.
  sentinelEvent(sentinelLevel::Warn, "-monitor", m, "%@");
  dropInstance(sentinelState()->masters, m);
  replySaved(c);
}

// Tests two separate limits: the configured quorum, and the majority of all known sentinels that a
// failover needs. With four peers, two of them down, there are 5 voters, 3 usable and a majority
// of 3. A quorum of 2 then passes, while a quorum of 4 fails on the quorum alone.
void cmdCkquorum(Client* c) {
  sentinelInstance* m = masterOrReply(c, 2);
  if (!m) return;
  // This sentinel is not in its own table, so it is added here, and the usable count starts at 1
  // for the same reason.
  int voters = static_cast<int>(m->sentinels.size()) + 1;
  int usable = 1;
  for (auto& [n, s] : m->sentinels)
    if (!(s->flags & (SRI_S_DOWN | SRI_O_DOWN))) usable++;
  // Integer division rounds down, so 4 voters need 3 and 5 voters also need 3.
  int majority = voters / 2 + 1;
  bool lowQ = usable < m->quorum, lowM = usable < majority;
  if (lowQ || lowM) {
    std::string e = "-NOQUORUM " + std::to_string(usable) + " usable Sentinels. ";
    if (lowQ) e += "Not enough available Sentinels to reach the specified quorum for this master";
    if (lowQ && lowM) e += ". ";
    if (lowM) e += "Not enough available Sentinels to reach the majority and authorize a failover";
    AddReplyError(c, e);
    return;
  }
  AddReplyStatus(c, "OK " + std::to_string(usable) + " usable Sentinels. Quorum and failover authorization can be reached");
}

// Collects the masters first, because the length of the outer array has to be sent before its
// content. Unknown names are skipped without an error and repeated ones count once: for "a a zz",
// with only a known, one master is reported.
void cmdInfoCache(Client* c) {
  std::vector<sentinelInstance*> ms;
  std::set<std::string> seen;
  for (int i = 2; i < c->argc; i++) {
    sentinelInstance* m = sentinelGetMasterByName(arg(c, i));
    if (m && seen.insert(m->name).second) ms.push_back(m);
  }
  int64_t now = sentinelNow();
  // Writes one pair: the age of the last INFO refresh, and the INFO text or null if none is held.
  auto entry = [&](const sentinelInstance* ri) {
    AddReplyArrayLen(c, 2);
    AddReplyLongLong(c, now - ri->info_refresh);
    if (ri->info.empty())
      AddReplyNull(c);
    else
      AddReplyBulk(c, ri->info);
  };
  // The outer array is flat, a name followed by that master's entries, hence two elements per
  // master.
  AddReplyArrayLen(c, static_cast<int64_t>(ms.size() * 2));
  for (sentinelInstance* m : ms) {
    AddReplyBulk(c, m->name);
    // The extra element is the master's own entry, which comes before those of its replicas.
    AddReplyArrayLen(c, static_cast<int64_t>(m->slaves.size() + 1));
    entry(m);
    for (auto& [n, r] : m->slaves) entry(r);
  }
}

void cmdSimulateFailure(Client* c) {
  SentinelState* st = sentinelState();
  // Each call starts from nothing, so the words given replace the earlier choice and a call
  // without words switches the simulation off.
  st->simfailure_flags = 0;
  bool help = false;
  for (int i = 2; i < c->argc; i++) {
    std::string w = util::ToLower(c->argv[i]);
    if (w == "crash-after-election") {
      st->simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION;
      log::Warn("Failure simulation: this Sentinel will crash after being successfully elected as failover leader");
    } else if (w == "crash-after-promotion") {
      st->simfailure_flags |= SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION;
      log::Warn("Failure simulation: this Sentinel will crash after promoting the selected replica to master");
    } else if (w == "help") {
      help = true;
    } else {
      AddReplyError(c, "Unknown failure simulation specified");
      return;
    }
  }
  // Answered after the loop, so simulations named in the same command are still armed although the
  // reply is only the list.
  if (help) {
    AddReplyArrayLen(c, 2);
    AddReplyBulk(c, "crash-after-election");
    AddReplyBulk(c, "crash-after-promotion");
    return;
  }
  AddReplyStatus(c, "OK");
}

// SENTINEL SET.

struct SetCtx {
  Client* c;
  sentinelInstance* m;
  // Set once an option has taken effect. An error in a later option then still has to write the
  // file, since the earlier ones are not undone.
  bool changed = false;
};

// Sends the error and then saves the options applied before it. A failed save can only go to the
// log here, as the client already has its reply.
void setInvalid(SetCtx& s, const std::string& word, const std::string& opt) {
  AddReplyErrorFormat(s.c, "Invalid argument '%s' for SENTINEL SET '%s'", word.c_str(), opt.c_str());
  if (s.changed) sentinelFlushConfigLogged();
}

// When this returns true the error has been sent, so the caller must return without another reply.
bool scriptDenied(SetCtx& s) {
  if (!sentinelState()->deny_scripts_reconfig) return false;
  AddReplyError(s.c,
                "Reconfiguration of scripts path is denied for security reasons. Check the "
                "deny-scripts-reconfig configuration directive in your Sentinel configuration");
  return true;
}

// Applies the options from left to right, each as soon as it has been checked, with no rollback.
// In "SET m quorum 2 bogus 1" the quorum becomes 2 and is saved, and the client then gets the
// error about bogus. When all options succeed, one event is sent, for the last of them.
void sentinelSetCommand(Client* c) {
  SetCtx s{c, masterOrReply(c, 2)};
  if (!s.m) return;
  sentinelInstance* m = s.m;
  int last = -1;
  int lastWords = 0;
  // The step is taken at the end of the body, because an option covers two or three words
  // depending on its kind.
  for (int j = 3; j < c->argc;) {
    std::string opt = util::ToLower(c->argv[j]);
    // Counts the words after the option name. For "rename-command a b" at index 3, argc is 6, so
    // left is 2, which is just what it needs; reading the values below is in range only because of
    // this test.
    int left = c->argc - j - 1;
    int need = opt == "rename-command" ? 2 : 1;
    bool known = opt == "down-after-milliseconds" || opt == "failover-timeout" || opt == "parallel-syncs" ||
                 opt == "quorum" || opt == "notification-script" || opt == "client-reconfig-script" ||
                 opt == "auth-pass" || opt == "rename-command";
    if (!known || left < need) {
      AddReplyErrorFormat(c, "Unknown option or number of arguments for SENTINEL SET '%s'", opt.c_str());
      if (s.changed) sentinelFlushConfigLogged();
      return;
    }
    std::string v = arg(c, j + 1);
    if (opt == "down-after-milliseconds" || opt == "failover-timeout" || opt == "parallel-syncs" ||
        opt == "quorum") {
      int64_t n = 0;
      // The configuration statements use the same sentinelCheckOptionNumber, so a value accepted
      // here can be read back at the next start. It is checked before it is stored.
      if (!util::ParseNumber(v, &n) || !sentinelCheckOptionNumber(opt, v, n).ok()) return setInvalid(s, v, opt);
      if (opt == "failover-timeout") {
        m->failover_timeout = n;
      } else if (opt == "down-after-milliseconds") {
        m->down_after_period = n;
        // Replicas and peer sentinels hold their own copy of the period, so they have to be
        // updated along with the master.
        for (auto& [k, r] : m->slaves) r->down_after_period = n;
        for (auto& [k, r] : m->sentinels) r->down_after_period = n;
      } else {
        (opt == "quorum" ? m->quorum : m->parallel_syncs) = static_cast<int>(n);
      }
    } else if (opt == "notification-script" || opt == "client-reconfig-script") {
      if (scriptDenied(s)) return;
      // An empty path is let through and clears the script. Any other path must be executable by
      // this process at this moment.
      if (!v.empty() && access(v.c_str(), X_OK) != 0) {
        AddReplyError(c, opt == "notification-script"
                             ? "Notification script seems non existing or non executable"
                             : "Client reconfiguration script seems non existing or non executable");
        if (s.changed) sentinelFlushConfigLogged();
        return;
      }
      (opt == "notification-script" ? m->notification_script : m->client_reconfig_script) = v;
    } else if (opt == "auth-pass") {
      m->auth_pass = v;
    } else {
      std::string to = arg(c, j + 2);
      // The message quotes the word that is empty, with the new name taking precedence if both
      // are.
      if (v.empty() || to.empty()) return setInvalid(s, to.empty() ? to : v, opt);
      // The old mapping is dropped first and a new one stored only if the names differ, so
      // renaming a command to itself removes the renaming.
      m->renamed_commands.erase(v);
      if (v != to) m->renamed_commands[v] = to;
    }
    s.changed = true;
    last = j;
    lastWords = need;
    j += need + 1;
  }
  // The option's words are read again from argv, so the event shows the name as the client typed
  // it.
  if (last >= 0) {
    std::string opt = util::ToLower(c->argv[last]);
    // For a password only the option name goes into the event, which keeps the secret away from
    // whoever receives events.
    if (opt == "auth-pass")
      sentinelEvent(sentinelLevel::Warn, "+set", m, "%@ %s", {arg(c, last)});
    else if (lastWords == 2)
      sentinelEvent(sentinelLevel::Warn, "+set", m, "%@ %s %s %s", {arg(c, last), arg(c, last + 1), arg(c, last + 2)});
    else
      sentinelEvent(sentinelLevel::Warn, "+set", m, "%@ %s %s", {arg(c, last), arg(c, last + 1)});
    return replySaved(c);
  }
  // Reached when no option was given at all, as in "SENTINEL SET m"; nothing changed, so nothing
  // is saved.
  AddReplyStatus(c, "OK");
}

// Returns how many masters were reset, which the RESET subcommand passes on as its reply. No match
// gives 0 and is not an error.
int sentinelResetMastersByPattern(const std::string& pattern, int flags) {
  int n = 0;
  const util::Glob glob(pattern);
  for (auto& [name, m] : sentinelState()->masters) {
    // A master with an empty name is passed over even if the pattern is "*".
    if (name.empty() || !glob.Match(name)) continue;
    sentinelResetMaster(m, flags);
    n++;
  }
  return n;
}

struct Sub {
  const char* name;
  int words;  // 0: any count
  // Counts the command and subcommand names too, as words does, and 0 sets no lower limit. For
  // "set" the 3 stands for SENTINEL, SET and the master name.
  int minWords;
  void (*run)(Client* c);
};

// Searched from the top by lower-case name. The word counts protect the handlers, which index argv
// without looking at argc: a handler that reads one more word needs a higher count here.
const Sub kSubs[] = {
    {"masters", 2, 0, [](Client* c) { addReplyDictOfInstances(c, sentinelState()->masters); }},
    {"master", 3, 0,
     [](Client* c) {
       if (auto* m = masterOrReply(c, 2)) addReplySentinelInstance(c, m);
     }},
    {"slaves", 3, 0,
     [](Client* c) {
       if (auto* m = masterOrReply(c, 2)) addReplyDictOfInstances(c, m->slaves);
     }},
    {"replicas", 3, 0,
     [](Client* c) {
       if (auto* m = masterOrReply(c, 2)) addReplyDictOfInstances(c, m->slaves);
     }},
    {"sentinels", 3, 0,
     [](Client* c) {
       if (auto* m = masterOrReply(c, 2)) addReplyDictOfInstances(c, m->sentinels);
     }},
    {"myid", 0, 0, [](Client* c) { AddReplyBulk(c, sentinelState()->myid); }},
    {"is-master-down-by-addr", 6, 0, cmdIsMasterDown},
    {"reset", 3, 0,
     [](Client* c) { AddReplyLongLong(c, sentinelResetMastersByPattern(arg(c, 2), SENTINEL_GENERATE_EVENT)); }},
    {"get-master-addr-by-name", 3, 0, cmdGetMasterAddr},
    {"failover", 3, 0, cmdFailover},
    {"pending-scripts", 0, 0, [](Client* c) { AddReplyArrayLen(c, 0); }},
    {"monitor", 6, 0, cmdMonitor},
    {"flushconfig", 2, 0, cmdFlushConfig},
    {"remove", 3, 0, cmdRemove},
    {"set", 0, 3, sentinelSetCommand},
    {"ckquorum", 3, 0, cmdCkquorum},
    {"info-cache", 0, 3, cmdInfoCache},
    {"simulate-failure", 0, 0, cmdSimulateFailure},
};

}  // namespace

// Needs argv[1] to be present. A wrong word count is answered here, before the handler runs:
// "SENTINEL MASTER" has 2 words against the 3 required.
void sentinelCommand(Client* c) {
  std::string sub = util::ToLower(c->argv[1]);
  for (const Sub& s : kSubs) {
    if (sub != s.name) continue;
    if ((s.words && c->argc != s.words) || (s.minWords && c->argc < s.minWords)) return wrongArgs(c, sub);
    s.run(c);
    return;
  }
  AddReplySubcommandSyntaxError(c);
}

// Builds "name:value" lines, each ended by CR LF as INFO readers expect.
std::string sentinelInfoSection() {
  const SentinelState* st = sentinelState();
  std::string out = "# Sentinel\r\n";
  out += "sentinel_masters:" + std::to_string(st->masters.size()) + "\r\n";
  out += "sentinel_tilt:" + std::to_string(st->tilt) + "\r\n";
  // The two script counters are constants, in agreement with the pending-scripts subcommand, whose
  // list is always empty.
  out += "sentinel_running_scripts:0\r\n";
  out += "sentinel_scripts_queue_length:0\r\n";
  out += "sentinel_simulate_failure_flags:" + std::to_string(st->simfailure_flags) + "\r\n";
  int i = 0;
  for (auto& [name, m] : st->masters) {
    // Both down flags can be set at once, and the objective one wins.
    const char* status = (m->flags & SRI_O_DOWN) ? "odown" : (m->flags & SRI_S_DOWN) ? "sdown" : "ok";
    // The number in "master0" is only the position in the table and can shift when a master is
    // added or removed, so the name is the stable key. The sentinel count includes this one, hence
    // the added 1.
    out += "master" + std::to_string(i++) + ":name=" + name + ",status=" + status + ",address=" + m->addr.ip + ":" +
           std::to_string(m->addr.port) + ",slaves=" + std::to_string(m->slaves.size()) +
           ",sentinels=" + std::to_string(m->sentinels.size() + 1) + "\r\n";
  }
  out += "sentinel_last_master_addr:" + st->last_master_addr + "\r\n";
  out += "sentinel_last_failover_time:" + std::to_string(st->last_failover_time) + "\r\n";
  out += "sentinel_last_failover_s_time:" + std::to_string(st->last_failover_s_time) + "\r\n";
  return out;
}

void sentinelInfoCommand(Client* c) {
  if (c->argc > 2) {
    AddReplyError(c, "syntax error");
    return;
  }
  std::string sec = c->argc == 2 ? util::ToLower(c->argv[1]) : "all";
  // No argument, "all" and "default" give the same output.
  bool all = sec == "all" || sec == "default";
  Engine& e = *globalEngine;
  // A section name that matches nothing leaves this empty, and the client then gets an empty
  // string and not an error.
  std::string out;
  if (all || sec == "server") out += infoServer(e) + "\r\n";
  if (all || sec == "clients") out += infoClients(e) + "\r\n";
  if (all || sec == "cpu") out += infoCpu(e) + "\r\n";
  if (all || sec == "stats") out += infoStats(e) + "\r\n";
  // Comes last, which is why it alone adds no blank line after itself.
  if (all || sec == "sentinel") out += sentinelInfoSection();
  AddReplyBulk(c, out);
}

// A message on the hello channel is handed straight to the hello processing and is not distributed
// to subscribers here. The channel name is compared in lower case, and other channels are refused.
void sentinelPublishCommand(Client* c) {
  if (util::ToLower(c->argv[1]) != SENTINEL_HELLO_CHANNEL) {
    AddReplyError(c, "Only HELLO messages are accepted by Sentinel instances.");
    return;
  }
  sentinelProcessHelloMessage(arg(c, 2));
  // A fixed receiver count: the one receiver is this sentinel.
  AddReplyLongLong(c, 1);
}

// Two elements: the word "sentinel" and an array of the monitored masters' names.
void roleCommand(Client* c) {
  const SentinelState* st = sentinelState();
  AddReplyArrayLen(c, 2);
  AddReplyBulk(c, "sentinel");
  AddReplyArrayLen(c, static_cast<int64_t>(st->masters.size()));
  for (auto& [name, m] : st->masters) AddReplyBulk(c, name);
}

}  // namespace velk::engine
