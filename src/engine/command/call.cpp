// Command checks and the call path.
#include "engine/command/call.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "conf/conf.h"
#include "engine/command/callers.h"
#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/core/engine.h"

#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/net/replygate.h"
#include "engine/net/server.h"
#include "engine/core/upcalls.h"
#include "log/log.h"
#include "util/check.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/tickclock.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;
using define::C_OK;
using util::Shared;


// Times commands: the counter read is cheaper than the system clock's.
thread_local constinit util::TickClock callClock{};

namespace {


// Bytes of the character at the start of `s`: a well-formed UTF-8 sequence,
// or one byte that starts none.
size_t runeLen(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  unsigned b0 = b(0);
  if (b0 < 0xC2 || b0 > 0xF4) return 1;
  if (b0 < 0xE0) return cont(1) ? 2 : 1;
  unsigned lo = b0 == 0xE0 ? 0xA0 : b0 == 0xF0 ? 0x90 : 0x80;
  unsigned hi = b0 == 0xED ? 0x9F : b0 == 0xF4 ? 0x8F : 0xBF;
  if (b(1) < lo || b(1) > hi) return 1;
  if (b0 < 0xF0) return cont(2) ? 3 : 1;
  return cont(2) && cont(3) ? 4 : 1;
}

// Characters of a text.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += runeLen(s.substr(i))) n++;
  return n;
}

// The first `k` characters of a text.
std::string_view runePrefix(std::string_view s, size_t k) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size() && seen < k; seen++) i += runeLen(s.substr(i));
  return s.substr(0, i);
}

}  // namespace

std::string UnknownCommandError(Argv argv) {
  std::string args;
  for (size_t i = 1; i < argv.size() && runeCount(args) < 128; i++) {
    size_t room = 128 - runeCount(args);
    args += '`';
    args += runePrefix(argv[i], room);
    args += "`, ";
  }
  std::string msg = "unknown command `";
  msg += argv.empty() ? std::string_view() : argv[0];
  msg += "`, with args beginning with: ";
  msg += args;
  return SanitizeErrorText(msg);
}

// A server's link (to its master or to one of its replicas) carries the
// names the server writes; a monitor, which shares the replica flag, is a
// client.
static bool isServerLink(const Client* c) {
  if (!c->HasFlags(CLIENT_MASTER | CLIENT_SLAVE)) [[likely]]
    return false;
  const Caller who = CallerOf(*c);
  return who == Caller::MasterLink || who == Caller::ReplicaLink;
}

// Lookup by the upper-case name: a client's by the names the rename rules
// let clients call, a server link's by the names the server writes,
// whatever those rules. The table is fixed once the server serves, so a
// command found under its own name, where a client may call it by that
// name, answers that name again.
static Command* lookupClientCommand(Client* c, std::string_view name) {
  for (Command* cached : c->lookupCache)
    if (cached && cached->Built() && util::EqualFold(name, cached->name)) return cached;
  if (name.size() > 64) return nullptr;
  char up[64];
  for (size_t i = 0; i < name.size(); i++) {
    char ch = name[i];
    up[i] = ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch;
  }
  std::string_view filed(up, name.size());
  Command* callable = LookupCommand(filed);
  Command* cmd = isServerLink(c) ? LookupStreamCommand(filed) : callable;
  if (cmd && cmd == callable && cmd->name == filed) {
    c->lookupCache[1] = c->lookupCache[0];
    c->lookupCache[0] = cmd;
  }
  return cmd;
}

// The transaction-control commands run at once inside MULTI; the rest is
// queued.
static bool queuedInMulti(const Client* c, const Command* cmd) {
  return c->HasFlags(CLIENT_MULTI) && !cmd->HasFlags(define::CMD_TX_CONTROL);
}

// Anything else ends the link: no reply may join the replica's stream.
static void closeStrayReplica(Client* c) {
  std::string name = log::EscapeControls(c->argv[0].substr(0, 64));
  log::Warnf("Replica %s sent '%s', which a replica link does not carry: closing it",
             c->GetReplicationGetSlaveName().c_str(), name.c_str());
  FreeClientAsync(c);
}

// The stream goes on past a command it cannot carry.
static void ignoreFromMaster(Client* c) {
  std::string name = log::EscapeControls(c->argv[0].substr(0, 64));
  log::Warnf("The master sent '%s' at offset %lld, which a replication stream does not carry: ignored",
             name.c_str(), static_cast<long long>(c->reploff));
}

bool ScriptHoldsBack(const Client* c) { return VerdictWhileScriptBusy(CallerOf(*c), 0) == Verdict::Defer; }

namespace {

// What one check makes of a request: it goes on to the next check, or the
// check has answered it (a refusal, or the client is held by a pause), or
// queued it, or the connection closes after the reply.
enum class Gate : uint8_t { Pass, Refuse, Hold, Queue, Close };

// One request on its way through the checks.
struct Request {
  Engine& e;
  Client* c;
  const conf::Conf* cf;
  Command* cmd = nullptr;  // set by the lookup
};

// A link runs only what its rule allows, checked before anything may reply.
Gate checkLinkRule(Request& r) {
  Client* c = r.c;
  if (!c->HasFlags(CLIENT_MASTER | CLIENT_SLAVE)) [[likely]]
    return Gate::Pass;
  Command* cmd = lookupClientCommand(c, c->argv[0]);
  switch (CallerVerdict(CallerOf(*c), cmd ? RequestEffects(*cmd, *c) : 0)) {
    case Verdict::Run:
      return Gate::Pass;
    case Verdict::Close:
      closeStrayReplica(c);
      return Gate::Close;
    default:
      ignoreFromMaster(c);
      return Gate::Refuse;
  }
}

// QUIT is no command of the table: it works before authentication, inside
// MULTI and while subscribed, and no rule or rename reaches it.
Gate checkQuit(Request& r) {
  if (!util::EqualFold(r.c->argv[0], "QUIT")) [[likely]]
    return Gate::Pass;
  AddReply(r.c, Shared.OK);
  r.c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
  return Gate::Close;
}

Gate checkLookup(Request& r) {
  r.cmd = lookupClientCommand(r.c, r.c->argv[0]);
  if (r.cmd) [[likely]]
    return Gate::Pass;
  r.c->FlagTransaction();
  AddReplyError(r.c, UnknownCommandError(r.c->Args()));
  return Gate::Refuse;
}

Gate checkArity(Request& r) {
  Client* c = r.c;
  const int arity = r.cmd->arity;
  if ((arity <= 0 || c->argc == arity) && c->argc >= -arity) [[likely]] {
    c->cmd = c->lastCmd = r.cmd;
    return Gate::Pass;
  }
  c->FlagTransaction();
  std::string lname = util::ToLower(c->argv[0]);
  AddReplyErrorFormat(c, "wrong number of arguments for '%s' command", lname.c_str());
  return Gate::Refuse;
}

Gate checkAuthentication(Request& r) {
  if (r.c->authenticated || r.cmd->HasFlags(define::CMD_NO_AUTH) || !up::DefaultUserNeedsAuth()) [[likely]]
    return Gate::Pass;
  AddReply(r.c, Shared.NoAuthErr);
  return Gate::Refuse;
}

void replyAclDenied(Client* c, int acl) {
  switch (acl) {
    case define::ACL_DENIED_CMD:
      AddReplyError(c, "-NOPERM this user has no permissions to run the " + util::ToUpper(c->argv[0]) +
                           " command or its subcommand");
      break;
    case define::ACL_DENIED_KEY:
      AddReplyError(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
      break;
    case define::ACL_DENIED_CHANNEL:
      AddReplyError(c, "-NOPERM this user has no permissions to access one of the channels used as arguments");
      break;
    default:
      AddReplyError(c, "no permission");
  }
}

Gate checkAcl(Request& r) {
  std::string denied;
  int acl = up::ACLCheckAllPerm(r.c, r.cmd, r.c->Args(), &denied);
  if (acl == define::ACL_OK) [[likely]]
    return Gate::Pass;
  up::AddACLLogEntry(r.c, denied, acl, "");
  r.c->FlagTransaction();
  replyAclDenied(r.c, acl);
  return Gate::Refuse;
}

// The routing answers itself with the redirection.
Gate checkClusterRouting(Request& r) {
  if (!r.cf->ClusterEnabled || r.e.ClusterEnablePerformHere(r.c)) [[likely]]
    return Gate::Pass;
  return Gate::Refuse;
}

// Every command inside MULTI but the one that runs the queue counts as
// growing memory. What the limit does not hold to (the master's stream,
// which the master applied already) is never refused.
Gate checkMemory(Request& r) {
  Engine& e = r.e;
  if (r.cf->MaxMemory == 0 || e.script_run.timedout) [[likely]]
    return Gate::Pass;
  Client* c = r.c;
  const bool denyoom = r.cmd->HasFlags(define::CMD_DENYOOM) ||
                       (c->HasFlags(CLIENT_MULTI) && !r.cmd->HasFlags(define::CMD_TX_EXEC));
  if (denyoom) CountRequestMemory(e, c, r.cf->MaxMemory);
  if (out_of_memory && denyoom && MemoryLimitApplies(c)) {
    c->FlagTransaction();
    AddReply(c, Shared.OOMErr);
    return Gate::Refuse;
  }
  if (r.cmd->HasFlags(define::CMD_SCRIPT)) {
    // The state the script starts with stands on a fresh sample.
    if (out_of_memory) RecheckOutOfMemory(e);
    e.script_run.oom = out_of_memory;
  }
  return Gate::Pass;
}

// Writes are refused only after a failed save or append-only write, on a
// master.
Gate checkDiskErrors(Request& r) {
  Engine& e = r.e;
  if (e.lastBgSaveStatus != C_ERR && e.aof.last_write_status != C_ERR) [[likely]]
    return Gate::Pass;
  const int deny = e.WriteCommandsDeniedByDiskError(*r.cf);
  if (deny == 0 || !e.master_host.empty() || !r.cmd->HasFlags(define::CMD_WRITE | define::CMD_DENY_MISCONF))
    return Gate::Pass;
  Client* c = r.c;
  c->FlagTransaction();
  if (deny == 2) {
    AddReply(c, Shared.BgsaveErr);
  } else if (!e.aof.last_write_err.ok()) {
    AddReply(c, "-MISCONF Errors writing to the AOF file: " + SanitizeErrorText(e.aof.last_write_err.Text()) + "\r\n");
  } else {
    AddReply(c, "-MISCONF Errors writing to the AOF file error\r\n");
  }
  return Gate::Refuse;
}

// Replica states refuse commands only on a replica or with a minimum of
// replicas to write.
Gate checkReplica(Request& r) {
  if (r.e.master_host.empty() && r.cf->MinReplicasToWrite <= 0) [[likely]]
    return Gate::Pass;
  return up::CheckSlavesAndStale(r.e, r.c) ? Gate::Refuse : Gate::Pass;
}

Gate checkSubscribed(Request& r) {
  if (!r.c->HasFlags(CLIENT_PUBSUB) || r.cmd->HasFlags(define::CMD_SUBSCRIBED)) [[likely]]
    return Gate::Pass;
  AddReplyError(r.c, "only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context");
  return Gate::Refuse;
}

// While a script runs past its limit, a client's request that would land
// inside the script's unit meets BUSY (an EXEC ends its transaction). What
// waits for the script's end is held back before it is parsed
// (ScriptHoldsBack).
Gate checkBusyScript(Request& r) {
  if (!r.e.script_run.timedout) [[likely]]
    return Gate::Pass;
  Client* c = r.c;
  if (queuedInMulti(c, r.cmd) ||
      VerdictWhileScriptBusy(CallerOf(*c), RequestEffects(*r.cmd, *c)) != Verdict::Refuse)
    return Gate::Pass;
  if (c->HasFlags(CLIENT_MULTI)) up::DiscardTransaction(c);
  AddReply(c, Shared.SlowScriptErr);
  return Gate::Refuse;
}

// A command that pauses or lifts a pause is never held by one, so an
// operator can always lift it.
Gate checkPause(Request& r) {
  const int pause = r.e.client_pause_type;
  if (pause == CLIENT_PAUSE_OFF) [[likely]]
    return Gate::Pass;
  Client* c = r.c;
  const bool held = (pause == CLIENT_PAUSE_ALL && !c->HasFlags(CLIENT_SLAVE)) ||
                    (pause == CLIENT_PAUSE_WRITE && r.cmd->HasFlags(define::CMD_WRITE | define::CMD_MAY_REPLICATE));
  if (!held || (RequestEffects(*r.cmd, *c) & define::CMD_PAUSES)) return Gate::Pass;
  if (!c->bpop) c->bpop = NewBlockingState();
  c->bpop->timeout = 0;
  up::BlockClient(c, BLOCKED_PAUSE);
  return Gate::Hold;
}

Gate checkQueueing(Request& r) {
  if (!queuedInMulti(r.c, r.cmd)) [[likely]]
    return Gate::Pass;
  if (up::QueueMultiCommand(r.c))
    AddReply(r.c, Shared.Queued);
  else
    AddReplyError(r.c, "Transaction discarded: the queued commands passed the client query buffer limit");
  return Gate::Queue;
}

struct RequestCheck {
  std::string_view name;
  Gate (*check)(Request& r);
};

// The checks of a complete request, in order; the first that does not pass
// ends it.
constexpr RequestCheck kRequestChecks[] = {
    {"link rule", checkLinkRule},
    {"quit", checkQuit},
    {"lookup", checkLookup},
    {"arity", checkArity},
    {"authentication", checkAuthentication},
    {"acl", checkAcl},
    {"cluster routing", checkClusterRouting},
    {"memory", checkMemory},
    {"disk errors", checkDiskErrors},
    {"replica", checkReplica},
    {"subscribed mode", checkSubscribed},
    {"busy script", checkBusyScript},
    {"pause", checkPause},
    {"queueing", checkQueueing},
};

// The table walked at compile time: every check is a direct call.
template <size_t... I>
Gate runRequestChecks(Request& r, std::index_sequence<I...>) {
  Gate g = Gate::Pass;
  (void)(((g = kRequestChecks[I].check(r)) == Gate::Pass) && ...);
  return g;
}

}  // namespace

std::span<const std::string_view> RequestCheckNames() {
  static constexpr auto kNames = [] {
    std::array<std::string_view, std::size(kRequestChecks)> names{};
    for (size_t i = 0; i < names.size(); i++) names[i] = kRequestChecks[i].name;
    return names;
  }();
  return kNames;
}

// The master sends only what it applied: on its link a command that failed
// for want of memory, or answered an error and changed nothing, did not
// apply here.
static void noteMasterApply(Client* c, uint32_t errorsBefore, bool failed, bool changed) {
  if (failed || (c->masterErrors != errorsBefore && !changed)) c->masterApplyFailed = true;
}

int processCommand(Client* c) {
  Engine& e = *c->engine;
  ResetReplyStop(c);
  Request r{e, c, &LoopConf()};
  const uint32_t errorsBefore = c->masterErrors;
  const Gate g = runRequestChecks(r, std::make_index_sequence<std::size(kRequestChecks)>());
  if (g == Gate::Close) return C_ERR;
  if (g != Gate::Pass) {
    if (c->HasFlags(CLIENT_MASTER)) [[unlikely]]
      noteMasterApply(c, errorsBefore, false, false);
    return C_OK;
  }
  Call(c, define::CMD_CALL_FULL);
  c->woff = e.master_repl_offset;
  // Keys a running script made ready are served once it has ended.
  if (!e.ready_keys.empty() && !e.script_run.caller) up::handleClientsBlockedOnKeys(e);
  return C_OK;
}

// Sends queued operations, inside MULTI and EXEC when `wrap` is set and
// there are several.
static void propagateOps(Engine& e, const std::vector<dudodOp>& ops, bool wrap) {
  wrap = wrap && ops.size() > 1;
  int dbid = ops.front().dbid;
  if (wrap) execCommandPropagateMulti(e, dbid);
  std::vector<std::string_view> argv;
  for (const dudodOp& op : ops) {
    argv.assign(op.argv.begin(), op.argv.end());
    Propagate(e, *op.cmd, Argv(argv), op.dbid, op.target);
  }
  if (wrap) execCommandPropagateExec(e, dbid);
}

// The operations a handler queued on also_propagate, wrapped unless a
// transaction is already open.
static void propagatePendingOps(Engine& e, Client* c) {
  propagateOps(e, e.also_propagate.ops,
               !e.in_exec && !c->HasFlags(CLIENT_MULTI) && !e.propagate_in_transaction);
  e.also_propagate.ops.clear();
}

// The writes of a script that has ended go out as one block, so the loader
// and the replicas apply all of them or none.
static void propagateScriptWrites(Engine& e) {
  std::vector<dudodOp> ops = std::move(e.script_run.propagate.ops);
  e.script_run.propagate.ops.clear();
  propagateOps(e, ops, !e.in_exec);
}

void PropagationFailed(Engine& e, int dbid) {
  up::PropagationLost(e);
  if (e.propagate_in_transaction && !e.in_exec) execCommandPropagateExec(e, dbid);
}

namespace {

constexpr CLIENT_FLAG kPropFlags = CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP;

// What one call keeps of the state around it, to give it back when done.
struct CallFrame {
  CLIENT_FLAG savedFlags = 0;
  Command* real = nullptr;
  // Operations an outer command queued wait until this one is done.
  bool nested = false;
  dudodOpArray prevAlso;
  int64_t dirty = 0;
  size_t touchedFrom = 0;
  bool touchedLost = false;
  // The first key's hash from the scan, for the lookups of this command.
  KnownKeyHash* hashed = nullptr;
  KnownKeyHash outer;
  int64_t duration = 0;
  bool failed = false;
};

void enterCall(Engine& e, Client* c, CallFrame& f) {
  e.fixed_time_expire++;
  if (e.monitor && !e.monitor->monitors.empty() && !f.real->HasFlags(define::CMD_SKIP_MONITOR | define::CMD_ADMIN))
    ReplicationFeedMonitors(e, c, c->Args());
  c->RemoveFlags(kPropFlags);
  f.nested = !e.also_propagate.ops.empty();
  if (f.nested) {
    f.prevAlso = std::move(e.also_propagate);
    e.also_propagate.ops.clear();
  }
  f.dirty = e.dirty;
  // Changes noted outside any command (waiters served) concern none.
  if (e.held.depth == 0) e.touched.Clear();
  f.touchedFrom = e.touched.n;
  f.touchedLost = e.touched.lost;
}

// The scan hashed the first key already: the command's lookups use it.
void lendKnownHash(Client* c, CallFrame& f) {
  if (!c->hashedKey || c->argc <= 1 || c->argv[1].data() != c->hashedKey || !c->dbKnownHash) return;
  f.hashed = c->dbKnownHash;
  if (f.hashed->key) [[unlikely]]
    f.outer = *f.hashed;
  *f.hashed = {c->hashedKey, c->argv[1].size(), c->hashedKeyHash, c->hashedEntry, c->hashedTable, c->hashedRemovals};
}

void returnKnownHash(CallFrame& f) {
  if (!f.hashed) return;
  f.hashed->key = nullptr;
  f.hashed->entry = nullptr;
  if (f.outer.key) [[unlikely]]
    *f.hashed = f.outer;
}

// Runs the handler with the call's time stamped (the time key expiry reads
// during the call; a handler that needs the clock reads it itself); one that
// runs out of memory leaves a refusal and no empty container.
void runHandler(Engine& e, Client* c, CallFrame& f) {
  e.ustime = clockChainUs ? clockChainUs : util::TickUsTime(callClock);
  e.mstime = e.ustime / 1000;
  e.unixtime.store(e.ustime / 1000000, std::memory_order_relaxed);
  const int64_t start = e.ustime;
  lendKnownHash(c, f);
  const ReplyMark mark = MarkReply(c);
  try {
    HoldScope holding(e.held);
    f.real->execFunc(c);
  } catch (const std::bad_alloc&) {
    CommandOutOfMemory(c, mark);
    up::DropEmptyContainers(c);
    f.failed = true;
  }
  returnKnownHash(f);
  const int64_t end = util::TickUsTime(callClock);
  f.duration = end - start;
  if (clockChainDepth > 0) clockChainUs = end;
  f.dirty = std::max<int64_t>(0, e.dirty - f.dirty);
}

// The slow log and the command's statistics.
void recordCall(Engine& e, Client* c, const CallFrame& f, define::CMD_CALL_FLAG flags) {
  // A script's forced propagation goes to its caller.
  if (c->HasFlags(CLIENT_LUA) && e.script_run.caller) {
    if (c->HasFlags(CLIENT_FORCE_REPL)) e.script_run.caller->AddFlags(CLIENT_FORCE_REPL);
    if (c->HasFlags(CLIENT_FORCE_AOF)) e.script_run.caller->AddFlags(CLIENT_FORCE_AOF);
  }
  if (flags & define::CMD_CALL_SLOWLOG) slowlogPushEntryIfNeeded(e, c, f.duration);
  if (flags & define::CMD_CALL_STATS) {
    f.real->microseconds += f.duration;
    f.real->calls++;
  }
}

// Where the request goes: the file and the replicas when it changed
// something, narrowed or widened by the client's force and prevent flags.
define::PROPAGATE_TARGET callTargets(const Client* c, int64_t dirty, define::CMD_CALL_FLAG flags) {
  define::PROPAGATE_TARGET targets =
      dirty > 0 ? define::PROPAGATE_AOF | define::PROPAGATE_REPL : define::PROPAGATE_NONE;
  if (c->HasFlags(CLIENT_FORCE_REPL)) targets |= define::PROPAGATE_REPL;
  if (c->HasFlags(CLIENT_FORCE_AOF)) targets |= define::PROPAGATE_AOF;
  if (c->HasFlags(CLIENT_PREVENT_REPL_PROP) || !(flags & define::CMD_CALL_PROPAGATE_REPL))
    targets &= static_cast<define::PROPAGATE_TARGET>(~define::PROPAGATE_REPL);
  if (c->HasFlags(CLIENT_PREVENT_AOF_PROP) || !(flags & define::CMD_CALL_PROPAGATE_AOF))
    targets &= static_cast<define::PROPAGATE_TARGET>(~define::PROPAGATE_AOF);
  return targets;
}

// The request's first word is its row's own name while the request is
// written (Propagate then copies nothing), and the word the client sent
// again after.
class RequestNamedByRow {
 public:
  explicit RequestNamedByRow(Client* c) : c_(c->argc > 0 ? c : nullptr) {
    if (!c_) return;
    sent_ = c->argv[0];
    c->argv[0] = c->cmd->name;
  }
  ~RequestNamedByRow() {
    if (c_) c_->argv[0] = sent_;
  }
  RequestNamedByRow(const RequestNamedByRow&) = delete;
  RequestNamedByRow& operator=(const RequestNamedByRow&) = delete;

 private:
  Client* c_;
  std::string_view sent_;
};

void propagateCall(Engine& e, Client* c, const CallFrame& f, define::CMD_CALL_FLAG flags) {
  // A command that failed part way is not sent in its own form, which would
  // do all of it: the keys it changed are sent in the state they are in,
  // and one that changed nothing is only refused. Changes that name no key
  // leave the file and the replicas to catch up from the data.
  if (f.failed && (flags & define::CMD_CALL_PROPAGATE) && (e.touched.n > f.touchedFrom || e.touched.lost))
      [[unlikely]]
    if (!up::PropagateKeyStates(e, f.touchedFrom)) up::PropagationLost(e);
  e.touched.n = f.touchedFrom;
  e.touched.lost = f.touchedLost;
  // Nothing changed and nothing forced: nothing to propagate.
  const bool propagates = f.dirty > 0 || c->HasFlags(CLIENT_FORCE_REPL | CLIENT_FORCE_AOF);
  if (propagates && !f.failed && (flags & define::CMD_CALL_PROPAGATE) &&
      (c->flags & CLIENT_PREVENT_PROP) != CLIENT_PREVENT_PROP) {
    const define::PROPAGATE_TARGET targets = callTargets(c, f.dirty, flags);
    if (targets != define::PROPAGATE_NONE && c->cmd)
      PropagateOrLose(e, c->dbid, [&] {
        const RequestNamedByRow named(c);
        Propagate(e, *c->cmd, c->Args(), c->dbid, targets);
      });
  }
  if ((flags & define::CMD_CALL_PROPAGATE) && !e.also_propagate.ops.empty())
    PropagateOrLose(e, c->dbid, [&] { propagatePendingOps(e, c); });
  if (!e.script_run.propagate.ops.empty() && !e.script_run.caller) [[unlikely]]
    PropagateOrLose(e, c->dbid, [&] { propagateScriptWrites(e); });
}

// The handler's changes to the propagation flags do not outlive the call.
void leaveCall(Engine& e, Client* c, CallFrame& f) {
  c->flags = (c->flags & ~kPropFlags) | (f.savedFlags & kPropFlags);
  if (f.nested)
    e.also_propagate = std::move(f.prevAlso);
  else
    e.also_propagate.ops.clear();
  if (!e.in_exec && e.client_pause_in_transaction) e.client_pause_in_transaction = false;
  if (f.real->HasFlags(define::CMD_ADMIN)) RefreshLoopConf();
  e.fixed_time_expire--;
  e.stats.stat_numcommands++;
}

}  // namespace

void Call(Client* c, define::CMD_CALL_FLAG flags) {
  Engine& e = *c->engine;
  CallFrame f;
  f.savedFlags = c->flags;
  f.real = c->cmd;
  const uint32_t errorsBefore = c->masterErrors;
  enterCall(e, c, f);
  runHandler(e, c, f);
  // Each command of a transaction on its own.
  if (c->HasFlags(CLIENT_MASTER)) [[unlikely]]
    noteMasterApply(c, errorsBefore, f.failed, f.dirty > 0);
  recordCall(e, c, f, flags);
  propagateCall(e, c, f, flags);
  leaveCall(e, c, f);
}

namespace {

// The words written for a command of row `cmd`: its own name first, whatever
// name the client used, so the loader and the replicas find the row by it.
// A renamed copy borrows one scratch list, whose room beyond a small request
// goes back when the copy does.
class NamedByRow {
 public:
  NamedByRow(const Command& cmd, Argv argv) : words_(argv) {
    if (argv.empty() || argv[0] == cmd.name) [[likely]]
      return;
    std::vector<std::string_view>& s = scratch();
    s.assign(argv.begin(), argv.end());
    s[0] = cmd.name;
    words_ = Argv(s);
  }
  ~NamedByRow() {
    if (scratch().capacity() > kKeptWords) std::vector<std::string_view>().swap(scratch());
  }
  NamedByRow(const NamedByRow&) = delete;
  NamedByRow& operator=(const NamedByRow&) = delete;
  Argv Words() const { return words_; }

 private:
  static constexpr size_t kKeptWords = 64;
  static std::vector<std::string_view>& scratch() {
    thread_local std::vector<std::string_view> words;
    return words;
  }
  Argv words_;
};

}  // namespace

void Propagate(Engine& e, const Command& cmd, Argv argv, int dbid, define::PROPAGATE_TARGET targets) {
  // A script's writes wait for its end (inside EXEC the transaction holds them).
  if (e.script_run.caller && !e.in_exec) {
    try {
      e.script_run.propagate.ops.push_back(
          dudodOp{&cmd, std::vector<std::string>(argv.begin(), argv.end()), dbid, targets});
    } catch (const std::bad_alloc&) {
      up::PropagationLost(e);
    }
    return;
  }
  if (e.in_exec && !e.propagate_in_transaction) execCommandPropagateMulti(e, dbid);
  const NamedByRow written(cmd, argv);
  // A file switched off inside EXEC still takes the rest of the block.
  if ((targets & define::PROPAGATE_AOF) &&
      (LoopConf().AppendOnly.load() != AOF_OFF || (e.after_exec & AFTER_EXEC_AOF_OFF))) {
    up::feedAppendOnlyFile(e, dbid, written.Words(), cmd.commandFlags);
    // The client answered for this write hears of it once it is in the file.
    if (e.current_client) ReplyGateFed(e.current_client);
  }
  if (targets & define::PROPAGATE_REPL) up::ReplicationFeedSlaves(e, dbid, written.Words());
}

void execCommandPropagateMulti(Engine& e, int dbid) {
  // Release: the block already open takes what follows; a nested MULTI
  // would fail the file's loader.
  if (!VELK_CHECK(!e.propagate_in_transaction, "callers open a MULTI block only when none is open")) return;
  e.propagate_in_transaction = true;
  static const std::string_view multi[] = {"MULTI"};
  Propagate(e, RowCommand(RowId::Multi), Argv(multi), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
}

void execCommandPropagateExec(Engine& e, int dbid) {
  // Release: an EXEC without its MULTI would fail the file's loader.
  if (!VELK_CHECK(e.propagate_in_transaction, "callers close only the MULTI block they opened")) return;
  static const std::string_view exec[] = {"EXEC"};
  Propagate(e, RowCommand(RowId::Exec), Argv(exec), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
  e.propagate_in_transaction = false;
}

// Slow log and MONITOR.

std::vector<std::string> RedactedArgv(const Command* cmd, Argv argv) {
  std::vector<std::string> out(argv.begin(), argv.end());
  if (cmd && cmd->redactFunc && !out.empty()) cmd->redactFunc(argv, &out);
  return out;
}

std::vector<std::string> SlowLogArgv(const Command* cmd, Argv argv) {
  const size_t kept = argv.size() > SLOWLOG_ENTRY_MAX_ARGC ? SLOWLOG_ENTRY_MAX_ARGC - 1 : argv.size();
  std::vector<std::string> out;
  out.reserve(kept + 1);
  for (size_t i = 0; i < kept; i++) out.push_back(util::BoundedText(argv[i], SLOWLOG_ENTRY_MAX_STRING));
  if (cmd && cmd->redactFunc && !out.empty()) cmd->redactFunc(argv, &out);
  if (kept < argv.size()) out.push_back("... (" + std::to_string(argv.size() - kept) + " more arguments)");
  return out;
}

void SlowLogReset(Engine& e) {
  for (SlowLogEntry* s : e.slowLog) delete s;
  e.slowLog.clear();
}

void slowlogPushEntryIfNeeded(Engine& e, Client* c, int64_t duration) {
  const conf::Conf* cf = &LoopConf();
  int64_t threshold = cf->SlowLogSlowerThan;
  if (threshold <= 0 || duration <= threshold) return;
  Command* cmd = c->cmd;
  if (!cmd || cmd->HasFlags(define::CMD_SKIP_SLOWLOG)) return;
  // An entry that cannot be had when memory is short is left out.
  try {
    auto se = std::make_unique<SlowLogEntry>();
    se->id = e.sleId;
    se->time = util::MsTime() / 1000;
    se->duration = duration;
    se->argv = SlowLogArgv(cmd, c->Args());
    se->addr = c->GetClientPeerId();
    se->name = util::BoundedText(c->name, SLOWLOG_ENTRY_MAX_STRING);
    e.slowLog.push_front(se.get());
    se.release();
  } catch (const std::bad_alloc&) {
    return;
  }
  e.sleId++;
  while (static_cast<int64_t>(e.slowLog.size()) > cf->SlowLogMaxLen) {
    delete e.slowLog.back();
    e.slowLog.pop_back();
  }
}

void ReplicationFeedMonitors(Engine& e, Client* c, Argv argv) {
  if (!e.monitor || e.monitor->monitors.empty()) return;
  int64_t us = util::UsTime();
  char head[96];
  std::snprintf(head, sizeof head, "+%lld.%06lld ", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  std::string line = head;
  int dbid = c->dbid;
  line += '[';
  line += std::to_string(dbid);
  line += ' ';
  line += c->HasFlags(CLIENT_LUA) ? std::string("lua") : c->GetClientPeerId();
  line += "] ";
  std::vector<std::string> shown = RedactedArgv(c->cmd, argv);
  for (size_t i = 0; i < shown.size(); i++) {
    if (i) line += ' ';
    line += util::EscapeCharacterRepr(shown[i]);
  }
  line += "\r\n";
  for (Client* m : e.monitor->monitors) AddReply(m, line);
}

// Argument vector.

void RewriteClientCommandVector(Client* c, Command& row, std::vector<std::string> args) {
  args.insert(args.begin(), row.name);
  c->argvOwned.swap(args);
  c->argvOwnedViews.assign(c->argvOwned.begin(), c->argvOwned.end());
  c->argc = static_cast<int>(c->argvOwned.size());
  c->argv = c->argvOwnedViews.data();
  c->cmd = &row;
}

}  // namespace velk::engine
