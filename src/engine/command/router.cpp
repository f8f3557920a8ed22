// Command checks and the call path.
#include "engine/command/router.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "conf/conf.h"
#include "engine/command/callers.h"
#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/core/engine.h"

#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/net/server.h"
#include "engine/core/upcalls.h"
#include "log/log.h"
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

// Lookup by the upper-case name. The table is fixed once the server serves,
// so a command the client found under its own name answers that name again.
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
  Command* cmd = LookupCommand(filed);
  if (cmd && cmd->name == filed) {
    c->lookupCache[1] = c->lookupCache[0];
    c->lookupCache[0] = cmd;
  }
  return cmd;
}

// The transaction-control commands run at once inside MULTI; the rest is
// queued.
static bool queuedInMulti(const Engine& e, const Client* c, const Command* cmd) {
  return c->HasFlags(CLIENT_MULTI) && cmd != e.execCommand && cmd->name != "DISCARD" && cmd != e.multiCommand &&
         cmd->name != "WATCH";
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

// A link runs only what its rule allows, checked before anything may reply.
// False with the code to return when the command does not run.
static bool passesLinkRule(Client* c, int* rc) {
  Command* cmd = lookupClientCommand(c, c->argv[0]);
  switch (CallerVerdict(CallerOf(*c), cmd ? RequestEffects(*cmd, *c) : 0)) {
    case Verdict::Run:
      return true;
    case Verdict::Close:
      closeStrayReplica(c);
      *rc = C_ERR;
      return false;
    default:
      ignoreFromMaster(c);
      *rc = C_OK;
      return false;
  }
}

// While a script runs past its limit, a client's request that would land
// inside the script's unit meets BUSY (an EXEC ends its transaction). What
// waits for the script's end is held back before it is parsed
// (ScriptHoldsBack).
static bool refusedWhileScriptBusy(Engine& e, Client* c, const Command* cmd) {
  if (queuedInMulti(e, c, cmd) || VerdictWhileScriptBusy(CallerOf(*c), RequestEffects(*cmd, *c)) != Verdict::Refuse)
    return false;
  if (c->HasFlags(CLIENT_MULTI)) up::DiscardTransaction(c);
  AddReply(c, Shared.SlowScriptErr);
  return true;
}

bool ScriptHoldsBack(const Client* c) { return VerdictWhileScriptBusy(CallerOf(*c), 0) == Verdict::Defer; }

int processCommand(Client* c) {
  Engine& e = *c->engine;
  ResetReplyStop(c);
  if (c->HasFlags(CLIENT_MASTER | CLIENT_SLAVE)) [[unlikely]] {
    if (int rc; !passesLinkRule(c, &rc)) return rc;
  }
  std::string_view name = c->argv[0];
  if (util::EqualFold(name, "QUIT")) {
    AddReply(c, Shared.OK);
    c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
    return C_ERR;
  }

  Command* cmd = lookupClientCommand(c, name);
  if (!cmd) {
    c->FlagTransaction();
    AddReplyError(c, UnknownCommandError(c->Args()));
    return C_OK;
  }
  if ((cmd->arity > 0 && c->argc != cmd->arity) || c->argc < -cmd->arity) {
    c->FlagTransaction();
    std::string lname = util::ToLower(name);
    AddReplyErrorFormat(c, "wrong number of arguments for '%s' command", lname.c_str());
    return C_OK;
  }
  c->cmd = c->lastCmd = cmd;

  if (!c->authenticated && !cmd->HasFlags(define::CMD_NO_AUTH) && up::DefaultUserNeedsAuth()) {
    AddReply(c, Shared.NoAuthErr);
    return C_OK;
  }

  std::string denied;
  int acl = up::ACLCheckAllPerm(c, cmd, c->Args(), &denied);
  if (acl != define::ACL_OK) {
    up::AddACLLogEntry(c, denied, acl, "");
    c->FlagTransaction();
    switch (acl) {
      case define::ACL_DENIED_CMD:
        AddReplyError(c, "-NOPERM this user has no permissions to run the " + util::ToUpper(name) +
                             " command or its subcommand");
        break;
      case define::ACL_DENIED_KEY:
        AddReplyError(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
        break;
      case define::ACL_DENIED_CHANNEL:
        AddReplyError(c,
                      "-NOPERM this user has no permissions to access one of the channels used as arguments");
        break;
      default:
        AddReplyError(c, "no permission");
    }
    return C_OK;
  }

  const conf::Conf* cf = &LoopConf();
  if (cf->ClusterEnabled && !e.ClusterEnablePerformHere(c)) return C_OK;

  if (cf->MaxMemory != 0 && !e.lua_timedout) {
    bool denyoom = cmd->HasFlags(define::CMD_DENYOOM) || (c->HasFlags(CLIENT_MULTI) && cmd != e.execCommand);
    if (denyoom) CountRequestMemory(e, c, cf->MaxMemory);
    if (out_of_memory && denyoom) {
      c->FlagTransaction();
      AddReply(c, Shared.OOMErr);
      return C_OK;
    }
    if (cmd->name == "EVAL" || cmd->name == "EVALSHA") {
      // The state the script starts with stands on a fresh sample.
      if (out_of_memory) RecheckOutOfMemory(e);
      e.lua_oom = out_of_memory;
    }
  }

  // Writes are refused only after a failed save or append-only write.
  const bool diskFailed = e.lastBgSaveStatus == C_ERR || e.aof_last_write_status == C_ERR;
  int deny = diskFailed ? e.WriteCommandsDeniedByDiskError(*cf) : 0;
  if (deny != 0 && e.master_host.empty() && (cmd->HasFlags(define::CMD_WRITE) || cmd->name == "PING")) {
    c->FlagTransaction();
    if (deny == 2) {
      AddReply(c, Shared.BgsaveErr);
    } else if (e.aof_last_write_err) {
      AddReply(c, "-MISCONF Errors writing to the AOF file: " + SanitizeErrorText(e.aof_last_write_err.Text()) +
                      "\r\n");
    } else {
      AddReply(c, "-MISCONF Errors writing to the AOF file error\r\n");
    }
    return C_OK;
  }

  // Replica states refuse commands only on a replica or with a minimum of
  // replicas to write.
  const bool replicaChecks = !e.master_host.empty() || cf->MinReplicasToWrite > 0;
  if (replicaChecks && up::CheckSlavesAndStale(e, c)) return C_OK;

  if (c->HasFlags(CLIENT_PUBSUB) && cmd->name != "SUBSCRIBE" && cmd->name != "PSUBSCRIBE" &&
      cmd->name != "UNSUBSCRIBE" && cmd->name != "PUNSUBSCRIBE" && cmd->name != "PING") {
    AddReplyError(c, "only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context");
    return C_OK;
  }

  if (e.lua_timedout && refusedWhileScriptBusy(e, c, cmd)) [[unlikely]]
    return C_OK;

  // A command that pauses or lifts a pause is never held by one, so an
  // operator can always lift it.
  if (((e.client_pause_type == CLIENT_PAUSE_ALL && !c->HasFlags(CLIENT_SLAVE)) ||
       (e.client_pause_type == CLIENT_PAUSE_WRITE &&
        cmd->HasFlags(define::CMD_WRITE | define::CMD_MAY_REPLICATE))) &&
      !(RequestEffects(*cmd, *c) & define::CMD_PAUSES)) {
    if (!c->bpop) c->bpop = NewBlockingState();
    c->bpop->timeout = 0;
    up::BlockClient(c, BLOCKED_PAUSE);
    return C_OK;
  }

  if (queuedInMulti(e, c, cmd)) {
    if (up::QueueMultiCommand(c))
      AddReply(c, Shared.Queued);
    else
      AddReplyError(c, "Transaction discarded: the queued commands passed the client query buffer limit");
    return C_OK;
  }

  Call(c, define::CMD_CALL_FULL);
  c->woff = e.master_repl_offset;
  // Keys a running script made ready are served once it has ended.
  if (!e.ready_keys.empty() && !e.lua_caller) up::handleClientsBlockedOnKeys(e);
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
    Propagate(e, op.cmd, Argv(argv), op.dbid, op.target);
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
  std::vector<dudodOp> ops = std::move(e.lua_propagate.ops);
  e.lua_propagate.ops.clear();
  propagateOps(e, ops, !e.in_exec);
}

// Runs `send` over operations whose changes happened: when an allocation
// fails part way, the rest is lost to the file and the replicas, which then
// catch up from the data, and an open MULTI block is closed.
template <typename Send>
static void propagateOrLose(Engine& e, int dbid, Send send) {
  try {
    send();
  } catch (const std::bad_alloc&) {
    up::PropagationLost(e);
    if (e.propagate_in_transaction && !e.in_exec) execCommandPropagateExec(e, dbid);
  }
}

void Call(Client* c, define::CMD_CALL_FLAG flags) {
  Engine& e = *c->engine;
  constexpr CLIENT_FLAG propFlags = CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP;
  CLIENT_FLAG saved = c->flags;
  Command* real = c->cmd;
  e.fixed_time_expire++;
  if (e.monitor && !e.monitor->monitors.empty() &&
      !real->HasFlags(define::CMD_SKIP_MONITOR | define::CMD_ADMIN))
    ReplicationFeedMonitors(e, c, c->Args());
  c->RemoveFlags(propFlags);
  // Operations an outer command queued wait until this one is done.
  const bool nested = !e.also_propagate.ops.empty();
  dudodOpArray prevAlso;
  if (nested) {
    prevAlso = std::move(e.also_propagate);
    e.also_propagate.ops.clear();
  }
  int64_t dirty = e.dirty;
  const size_t touchedFrom = e.touched.n;
  const bool touchedLost = e.touched.lost;

  e.ustime = clockChainUs ? clockChainUs : util::TickUsTime(callClock);
  e.mstime = e.ustime / 1000;
  e.unixtime.store(e.ustime / 1000000, std::memory_order_relaxed);
  int64_t start = e.ustime;
  // The first key's hash from the scan, for the lookups of this command.
  KnownKeyHash* hashed = nullptr;
  KnownKeyHash outer;
  if (c->hashedKey && c->argc > 1 && c->argv[1].data() == c->hashedKey && c->dbKnownHash) {
    hashed = c->dbKnownHash;
    if (hashed->key) [[unlikely]]
      outer = *hashed;
    *hashed = {c->hashedKey,   c->argv[1].size(), c->hashedKeyHash,
               c->hashedEntry, c->hashedTable,    c->hashedRemovals};
  }
  const ReplyMark mark = MarkReply(c);
  bool failed = false;
  try {
    HoldScope holding(e.held);
    real->execFunc(c);
  } catch (const std::bad_alloc&) {
    CommandOutOfMemory(c, mark);
    up::DropEmptyContainers(c);
    failed = true;
  }
  if (hashed) {
    hashed->key = nullptr;
    hashed->entry = nullptr;
    if (outer.key) [[unlikely]]
      *hashed = outer;
  }
  int64_t end = util::TickUsTime(callClock);
  int64_t duration = end - start;
  if (clockChainDepth > 0) clockChainUs = end;
  dirty = std::max<int64_t>(0, e.dirty - dirty);

  if (c->HasFlags(CLIENT_LUA) && e.lua_caller) {
    if (c->HasFlags(CLIENT_FORCE_REPL)) e.lua_caller->AddFlags(CLIENT_FORCE_REPL);
    if (c->HasFlags(CLIENT_FORCE_AOF)) e.lua_caller->AddFlags(CLIENT_FORCE_AOF);
  }
  // The slow log's threshold is read here: most commands stay under it.
  const int64_t slowerThan = LoopConf().SlowLogSlowerThan;
  if ((flags & define::CMD_CALL_SLOWLOG) && slowerThan > 0 && duration > slowerThan && real != e.execCommand)
    slowlogPushEntryIfNeeded(e, c, duration);
  if (flags & define::CMD_CALL_STATS) {
    real->microseconds += duration;
    real->calls++;
  }
  // Nothing changed and nothing forced: nothing to propagate.
  const bool propagates = dirty > 0 || c->HasFlags(CLIENT_FORCE_REPL | CLIENT_FORCE_AOF);
  // A command that failed part way is not sent in its own form, which would
  // do all of it: the keys it changed are sent in the state they are in,
  // and one that changed nothing is only refused. Changes that name no key
  // leave the file and the replicas to catch up from the data.
  if (failed && (flags & define::CMD_CALL_PROPAGATE) && (e.touched.n > touchedFrom || e.touched.lost)) [[unlikely]]
    if (!up::PropagateKeyStates(e, touchedFrom)) up::PropagationLost(e);
  e.touched.n = touchedFrom;
  e.touched.lost = touchedLost;
  if (propagates && !failed && (flags & define::CMD_CALL_PROPAGATE) &&
      (c->flags & CLIENT_PREVENT_PROP) != CLIENT_PREVENT_PROP) {
    define::PROPAGATE_TARGET targets =
        dirty > 0 ? define::PROPAGATE_AOF | define::PROPAGATE_REPL : define::PROPAGATE_NONE;
    if (c->HasFlags(CLIENT_FORCE_REPL)) targets |= define::PROPAGATE_REPL;
    if (c->HasFlags(CLIENT_FORCE_AOF)) targets |= define::PROPAGATE_AOF;
    if (c->HasFlags(CLIENT_PREVENT_REPL_PROP) || !(flags & define::CMD_CALL_PROPAGATE_REPL))
      targets &= static_cast<define::PROPAGATE_TARGET>(~define::PROPAGATE_REPL);
    if (c->HasFlags(CLIENT_PREVENT_AOF_PROP) || !(flags & define::CMD_CALL_PROPAGATE_AOF))
      targets &= static_cast<define::PROPAGATE_TARGET>(~define::PROPAGATE_AOF);
    if (targets != define::PROPAGATE_NONE && c->cmd) Propagate(e, c->cmd, c->Args(), c->dbid, targets);
  }
  if ((flags & define::CMD_CALL_PROPAGATE) && !e.also_propagate.ops.empty())
    propagateOrLose(e, c->dbid, [&] { propagatePendingOps(e, c); });
  if (!e.lua_propagate.ops.empty() && !e.lua_caller) [[unlikely]]
    propagateOrLose(e, c->dbid, [&] { propagateScriptWrites(e); });
  c->flags = (c->flags & ~propFlags) | (saved & propFlags);
  if (nested)
    e.also_propagate = std::move(prevAlso);
  else
    e.also_propagate.ops.clear();
  if (!e.in_exec && e.client_pause_in_transaction) e.client_pause_in_transaction = false;
  if (real->HasFlags(define::CMD_ADMIN)) RefreshLoopConf();
  e.fixed_time_expire--;
  e.stats.stat_numcommands++;
}

void Propagate(Engine& e, Command* cmd, Argv argv, int dbid, define::PROPAGATE_TARGET targets) {
  // A script's writes wait for its end (inside EXEC the transaction holds them).
  if (e.lua_caller && !e.in_exec) {
    try {
      e.lua_propagate.ops.push_back(dudodOp{cmd, std::vector<std::string>(argv.begin(), argv.end()), dbid, targets});
    } catch (const std::bad_alloc&) {
      up::PropagationLost(e);
    }
    return;
  }
  if (e.in_exec && !e.propagate_in_transaction) execCommandPropagateMulti(e, dbid);
  // A file switched off inside EXEC still takes the rest of the block.
  if ((targets & define::PROPAGATE_AOF) &&
      (LoopConf().AppendOnly.load() != AOF_OFF || (e.after_exec & AFTER_EXEC_AOF_OFF)))
    up::feedAppendOnlyFile(e, dbid, argv);
  if (targets & define::PROPAGATE_REPL) up::ReplicationFeedSlaves(e, dbid, argv);
}

void execCommandPropagateMulti(Engine& e, int dbid) {
  if (e.propagate_in_transaction)
    log::Error("Panic Error:execCommandPropagateMulti: propagate_in_transaction is true aready");
  e.propagate_in_transaction = true;
  static const std::string_view multi[] = {"MULTI"};
  Propagate(e, GetCmdByName("MULTI"), Argv(multi), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
}

void execCommandPropagateExec(Engine& e, int dbid) {
  static const std::string_view exec[] = {"EXEC"};
  Propagate(e, e.execCommand, Argv(exec), dbid, define::PROPAGATE_AOF | define::PROPAGATE_REPL);
  if (!e.propagate_in_transaction)
    log::Error("Panic Error:execCommandPropagateMulti: propagate_in_transaction is false aready");
  e.propagate_in_transaction = false;
}

// Slow log and MONITOR.

namespace {

// Replaces the password arguments among the first out->size() by
// "(redacted)"; their places are found on the whole vector.
void redactArgs(Argv argv, std::vector<std::string>* outp) {
  static const std::string kRedacted = "(redacted)";
  std::vector<std::string>& out = *outp;
  if (out.empty()) return;
  auto redact = [&](size_t i) {
    if (i < out.size()) out[i] = kRedacted;
  };
  std::string_view name = argv[0];
  if (util::EqualFold(name, "AUTH")) {
    for (size_t i = 1; i < out.size(); i++) redact(i);
  } else if (util::EqualFold(name, "HELLO")) {
    for (size_t i = 2; i < argv.size(); i++) {
      if (util::EqualFold(argv[i], "AUTH")) {
        redact(i + 2);
        i += 2;
      } else if (util::EqualFold(argv[i], "SETNAME")) {
        i++;
      }
    }
  } else if (util::EqualFold(name, "MIGRATE")) {
    for (size_t i = 6; i < argv.size(); i++) {
      if (util::EqualFold(argv[i], "AUTH")) {
        redact(i + 1);
        i++;
      } else if (util::EqualFold(argv[i], "AUTH2")) {
        redact(i + 2);
        i += 2;
      } else if (util::EqualFold(argv[i], "KEYS")) {
        break;
      }
    }
  } else if (util::EqualFold(name, "CONFIG") && argv.size() > 1 && util::EqualFold(argv[1], "SET")) {
    for (size_t i = 2; i + 1 < argv.size(); i += 2)
      if (util::EqualFold(argv[i], "requirepass") || util::EqualFold(argv[i], "masterauth")) redact(i + 1);
  } else if (util::EqualFold(name, "ACL") && argv.size() > 1 && util::EqualFold(argv[1], "SETUSER")) {
    for (size_t i = 3; i < argv.size(); i++) {
      std::string_view r = argv[i];
      if (!r.empty() && (r[0] == '>' || r[0] == '<' || r[0] == '#' || r[0] == '!')) redact(i);
    }
  }
}

}  // namespace

std::vector<std::string> RedactedArgv(Argv argv) {
  std::vector<std::string> out(argv.begin(), argv.end());
  redactArgs(argv, &out);
  return out;
}

std::vector<std::string> SlowLogArgv(Argv argv) {
  const size_t kept = argv.size() > SLOWLOG_ENTRY_MAX_ARGC ? SLOWLOG_ENTRY_MAX_ARGC - 1 : argv.size();
  std::vector<std::string> out;
  out.reserve(kept + 1);
  for (size_t i = 0; i < kept; i++) out.push_back(util::BoundedText(argv[i], SLOWLOG_ENTRY_MAX_STRING));
  redactArgs(argv, &out);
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
  if (!cmd || cmd->HasFlags(define::CMD_SKIP_SLOWLOG) || cmd->name == "EXEC") return;
  // An entry that cannot be had when memory is short is left out.
  try {
    auto se = std::make_unique<SlowLogEntry>();
    se->id = e.sleId;
    se->time = util::MsTime() / 1000;
    se->duration = duration;
    se->argv = SlowLogArgv(c->Args());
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
  std::vector<std::string> shown = RedactedArgv(argv);
  for (size_t i = 0; i < shown.size(); i++) {
    if (i) line += ' ';
    line += util::EscapeCharacterRepr(shown[i]);
  }
  line += "\r\n";
  for (Client* m : e.monitor->monitors) AddReply(m, line);
}

// Argument vector.

namespace {

void installOwnedArgv(Client* c) {
  c->argvOwnedViews.assign(c->argvOwned.begin(), c->argvOwned.end());
  c->argc = static_cast<int>(c->argvOwned.size());
  c->argv = c->argvOwnedViews.data();
}

}  // namespace

void RewriteClientCommandVector(Client* c, const std::vector<std::string>& args) {
  std::vector<std::string> copy(args);
  c->argvOwned.swap(copy);
  installOwnedArgv(c);
  Command* cmd = args.empty() ? nullptr : GetCmdByName(args[0]);
  if (!cmd) {
    std::string list = "[";
    for (size_t i = 0; i < args.size(); i++) {
      if (i) list += ' ';
      list += args[i];
    }
    list += ']';
    log::Error("RewriteClientCommandVector argv: " + list);
  }
  c->cmd = cmd;
}

void ReplaceClientCommandVector(Client* c, std::vector<std::string>&& args) {
  std::vector<std::string> mine(std::move(args));
  c->argvOwned.swap(mine);
  installOwnedArgv(c);
  Command* cmd = c->argvOwned.empty() ? nullptr : GetCmdByName(c->argvOwned[0]);
  if (!cmd) {
    log::Error("Panic Error:unknown command");
    return;
  }
  c->cmd = cmd;
}

}  // namespace velk::engine
