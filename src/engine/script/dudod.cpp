// The dudod table: server calls from scripts and the small helpers.
#include <algorithm>
#include <cmath>

#include "conf/conf.h"
#include "engine/command/callers.h"
#include "engine/command/commands.h"
#include "engine/command/memlimit.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/script/script.h"
#include "engine/core/upcalls.h"
#include "engine/script/scriptstate.h"
#include "log/log.h"
#include "lua/argapi.h"
#include "util/shared.h"
#include "util/text.h"

namespace velk::engine {

using util::Shared;

namespace {

// Pushes {err = text}.
int luaRaiseError(lua::LState* L, std::string_view text) {
  lua::LTable* t = L->NewTable();
  t->RawSetString("err", L->NewString(text));
  L->Push(lua::LObject(lua::LTTable, t));
  return 1;
}

constexpr std::string_view kReplyTooLarge =
    "ERR the command's reply is larger than a script may take (the output limit or the script's memory budget)";

// A shared reply without its line end.
std::string_view lineOf(std::string_view reply) {
  if (reply.size() >= 2 && reply.substr(reply.size() - 2) == "\r\n") reply.remove_suffix(2);
  return reply;
}

// A deny-oom call is refused when the limit was reached at the script's
// start, or once what the script's calls add passes it: the script builds
// their arguments itself, so the dispatcher never counted them.
bool scriptOutOfMemory(Engine& e, const Client* lc, bool fromMaster, uint64_t maxMemory) {
  if (e.script_run.oom) return true;
  if (fromMaster || e.script_run.timedout) return false;
  CountRequestMemory(e, lc, maxMemory);
  return out_of_memory;
}

// Drops the client's pending output.
void dropReply(Client* c) {
  c->bufpos = 0;
  c->reply.clear();
  c->reply_bytes = 0;
}

// Takes the client's whole pending output and clears it.
std::string takeReply(Client* c) {
  size_t len = static_cast<size_t>(c->bufpos);
  for (const auto& b : c->reply) len += static_cast<size_t>(b.used);
  std::string out;
  out.reserve(len);
  out.append(c->buf, static_cast<size_t>(c->bufpos));
  for (const auto& b : c->reply)
    if (!b.IsPlaceholder()) out.append(b.buf.get(), static_cast<size_t>(b.used));
  dropReply(c);
  return out;
}

// What a command may write for the script: within the output ceiling, and
// within what the run's memory budget has left once the reply's copy and the
// values made from it (each about as large) are counted; one block at least.
int64_t replyCapFor(const lua::LState* L) {
  const size_t third = lua::BudgetLeft(L) / 3;
  const int64_t budget = third > static_cast<size_t>(CLIENT_OUTPUT_HARD_CEILING) ? CLIENT_OUTPUT_HARD_CEILING
                                                                                   : static_cast<int64_t>(third);
  return std::max(budget, PROTO_REPLY_CHUNK_BYTES);
}

void setArgv(Client* c, std::vector<std::string>&& argv) {
  c->argvOwned = std::move(argv);
  c->argvOwnedViews.assign(c->argvOwned.begin(), c->argvOwned.end());
  c->argc = static_cast<int>(c->argvOwned.size());
  c->argv = c->argvOwnedViews.data();
}

// The scripting client's arguments live only as long as the call that set
// them: no handler of a later call can read a stale slot.
struct ArgvScope {
  Client* c;
  ~ArgvScope() {
    c->argc = 0;
    c->argv = nullptr;
    c->argvOwnedViews.clear();
    c->argvOwned.clear();
  }
};

bool arityOk(const Command* cmd, int argc) { return cmd->arity > 0 ? argc == cmd->arity : argc >= -cmd->arity; }

// What the copies of the call's arguments take, charged to the run's budget.
size_t argBytes(lua::LState* L, int argc) {
  size_t n = 0;
  for (int i = 1; i <= argc; i++) {
    lua::LValue v = L->Get(i);
    n += sizeof(std::string) + sizeof(std::string_view) + (v.IsString() ? v.StrView().size() : 32);
  }
  return n;
}

// A script run for a link or the loader carries no more than its caller:
// what the caller's rule turns away is refused as the caller's own request
// would be (a master's stream goes on, a file stops the start).
void checkCallerRule(lua::LState* L, const Client& caller, const Client* lc, COMMAND_FLAG effects) {
  const Caller who = CallerOf(caller);
  const Verdict v = ScriptCallVerdict(who, effects);
  if (v == Verdict::Run) return;
  const std::string name = log::EscapeControls(lc->argv[0].substr(0, 64));
  if (who == Caller::FileLoader) {
    log::Errorf("Bad file format reading the append only file: a script calls '%s', which is not a command the file "
                "holds",
                name.c_str());
    ExitProcess(1);
  }
  if (who == Caller::MasterLink)
    log::Warnf("A script the master sent calls '%s', which a replication stream does not carry: refused",
               name.c_str());
  lua::ArgError(L, 0, "This command is not allowed from scripts run for this caller.");
}

// The checks of steps before the call; raises on a refusal.
void checkAllowed(lua::LState* L, Engine& e, Client* lc, Command* cmd) {
  const COMMAND_FLAG effects = RequestEffects(*cmd, *lc);
  if (CallerVerdict(Caller::Script, effects) != Verdict::Run)
    lua::ArgError(L, 0, "This command is not allowed from scripts.");
  if (e.script_run.caller) checkCallerRule(L, *e.script_run.caller, lc, effects);
  std::string denied;
  int acl = up::ACLCheckAllPerm(lc, cmd, lc->Args(), &denied);
  if (acl != define::ACL_OK) {
    up::AddACLLogEntry(lc, denied, acl, "");
    lua::ArgError(L, 0,
                  acl == define::ACL_DENIED_CMD
                      ? "The user executing the script can't run this command or subcommand"
                      : "The user executing the script can't access at least one of the keys mentioned in the "
                        "command arguments");
  }
  const conf::Conf& cf = LoopConf();
  bool fromMaster = e.script_run.caller && e.script_run.caller->HasFlags(CLIENT_MASTER);
  if (cmd->HasFlags(define::CMD_WRITE)) {
    if (!e.master_host.empty() && cf.ReplicaReadOnly && !e.loading && !fromMaster)
      lua::ArgError(L, 0, lineOf(Shared.RoslaveErr));
    int deny = e.WriteCommandsDeniedByDiskError();
    if (deny == 2) lua::ArgError(L, 0, lineOf(Shared.BgsaveErr));
    if (deny == 1) lua::ArgError(L, 0, "-MISCONF Errors writing to the AOF file");
  }
  if (cf.MaxMemory != 0 && !e.loading && cmd->HasFlags(define::CMD_DENYOOM) &&
      scriptOutOfMemory(e, lc, fromMaster, cf.MaxMemory))
    lua::ArgError(L, 0, lineOf(Shared.OOMErr));
  if (cf.ClusterEnabled && !e.loading && !fromMaster) {
    if (e.script_run.caller) lc->flags = (lc->flags & ~(CLIENT_READONLY | CLIENT_ASKING)) |
                                  (e.script_run.caller->flags & (CLIENT_READONLY | CLIENT_ASKING));
    if (!up::clusterPerformHere(e, lc)) {
      std::string redirect = takeReply(lc);
      lua::ArgError(L, 0,
                    redirect.starts_with("-CLUSTERDOWN")
                        ? "Lua script attempted to execute a command while the cluster is down"
                        : "Lua script attempted to access a non local key in a cluster node");
    }
  }
}

// Runs the command on the scripting client and pushes the converted reply.
void callCommand(lua::LState* L, Engine& e, Client* lc, Command* cmd) {
  if (e.script->lua_write_dirty && !e.script->lua_multi_emitted && e.script_run.caller && !e.script_run.caller->HasFlags(CLIENT_MULTI)) {
    e.script->lua_multi_emitted = true;
    lc->AddFlags(CLIENT_MULTI);
  }
  lc->AddFlags(CLIENT_LUA);
  struct LastCmd {
    Client* c;
    Command* cmd;
    ~LastCmd() { c->SetLastCmd(cmd); }
  } last{lc, cmd};
  struct Capped {
    Client* c;
    ~Capped() { c->replyCap = 0; }
  } capped{lc};
  ResetReplyStop(lc);
  lc->replyCap = replyCapFor(L);
  Call(lc, define::CMD_CALL_FULL);
  // The scripting client never waits: a blocking command times out at once.
  if (lc->HasFlags(CLIENT_BLOCKED)) {
    up::ReplyToBlockedClientTimedOut(lc);
    up::UnBlockClient(lc);
  }
  if (lc->replyStopped) {
    dropReply(lc);
    ResetReplyStop(lc);
    lua::ArgError(L, 0, kReplyTooLarge);
  }
  std::string reply = takeReply(lc);
  if (LdbState& ldb = e.script->lua->ldb; ldbLogsCalls(ldb)) ldbLogDudodReply(ldb, reply);
  lua::ScratchCharge charge(L, false);
  charge.Track(reply.capacity());
  dudodProtocolToLuaType(L, reply);
}

int luaDudodGenericCommand(lua::LState* L, bool raise) {
  Engine& e = *globalEngine;
  LuaState& ls = *e.script->lua;
  int argc = L->GetTop();
  if (argc == 0) {
    if (!raise) return luaRaiseError(L, "Please specify at least one argument for dudod.call()");
    lua::ArgError(L, 0, "Please specify at least one argument for dudod.call()");
  }
  if (ls.inuse)
    lua::ArgError(L, 0,
                  "luaDudodGenericCommand() recursive call detected. Are you doing funny stuff with Lua debug "
                  "hooks?");
  ls.inuse = 1;
  struct InUse {
    int& v;
    ~InUse() { v = 0; }
  } guard{ls.inuse};
  lua::ScratchCharge charge(L, false);
  charge.Track(argBytes(L, argc));
  std::string name = L->ToString(1);
  Command* cmd = LookupCommand(util::ToUpper(name));
  if (!cmd) lua::ArgError(L, 0, "ERR unknown command '" + name + "'");
  if (!arityOk(cmd, argc))
    lua::ArgError(L, 0, "ERR wrong number of arguments for '" + util::ToLower(name) + "' command");
  if (cmd->HasFlags(define::CMD_WRITE)) e.script->lua_write_dirty = true;
  std::vector<std::string> argv;
  argv.reserve(static_cast<size_t>(argc));
  argv.push_back(std::move(name));
  for (int i = 2; i <= argc; i++) argv.push_back(L->ToString(i));
  if (ldbLogsCalls(ls.ldb)) ldbLogDudodCall(ls.ldb, argv);
  Client* lc = e.script_run.client;
  ArgvScope scope{lc};
  setArgv(lc, std::move(argv));
  lc->cmd = cmd;
  checkAllowed(L, e, lc, cmd);
  callCommand(L, e, lc, cmd);
  return 1;
}

int luaDudodCallCommand(lua::LState* L) { return luaDudodGenericCommand(L, true); }
int luaDudodPCallCommand(lua::LState* L) { return luaDudodGenericCommand(L, false); }

int luaLogCommand(lua::LState* L) {
  int argc = L->GetTop();
  if (argc < 2) L->RaiseError("dudod.log() requires two arguments or more.");
  double level = lua::CheckNumber(L, 1);
  int lv = static_cast<int>(std::trunc(level));
  if (std::isnan(level) || level <= -1 || level >= 3) L->RaiseError("Invalid debug level.");
  const define::LOG_LEVEL levels[] = {define::LEVEL_DEBUG, define::LEVEL_INFO, define::LEVEL_WARN};
  if (!log::Enabled(levels[lv])) return 0;
  // Escaped, and cut to what one log line carries.
  std::string msg;
  size_t leftOut = 0;
  for (int i = 2; i <= argc; i++) {
    lua::LValue v = L->Get(i);
    if (v.IsNil()) continue;
    if (i > 2) leftOut += log::AppendEscaped(msg, " ");
    leftOut += v.IsString() ? log::AppendEscaped(msg, v.StrView()) : log::AppendEscaped(msg, lua::String(v));
  }
  log::NoteLeftOut(msg, leftOut);
  if (lv == 0)
    log::Debug(msg);
  else if (lv == 1)
    log::Info(msg);
  else
    log::Warn(msg);
  return 0;
}

int luaSetResp(lua::LState* L) {
  if (L->GetTop() != 1) return luaRaiseError(L, "velk.setresp() requires one argument.");
  lua::LValue v = L->Get(1);
  double d = v.IsNumber() ? v.Num() : lua::LVAsNumber(v);
  if (d != 2 && d != 3) return luaRaiseError(L, "RESP version must be 2 or 3.");
  globalEngine->script_run.client->resp = static_cast<int>(d);
  return 0;
}

int luaDudodSha1hexCommand(lua::LState* L) {
  if (L->GetTop() != 1) L->RaiseError("dudod.sha1hex() requires one argument.");
  L->PushString(sha1hex(L->ToString(1)));
  return 1;
}

int replyTable(lua::LState* L, std::string_view field) {
  if (L->GetTop() != 1 || !L->Get(1).IsString()) return luaRaiseError(L, "wrong number or type of arguments");
  lua::LTable* t = L->NewTable();
  t->RawSetString(field, L->Get(1));
  L->Push(lua::LObject(lua::LTTable, t));
  return 1;
}

int luaDudodErrorReplyCommand(lua::LState* L) { return replyTable(L, "error_reply"); }
int luaDudodStatusReplyCommand(lua::LState* L) { return replyTable(L, "ok"); }
int luaNoEffect(lua::LState*) { return 0; }

constexpr lua::LuaReg dudodFuncs[] = {
    {"call", luaDudodCallCommand},
    {"pcall", luaDudodPCallCommand},
    {"log", luaLogCommand},
    {"setresp", luaSetResp},
    {"sha1hex", luaDudodSha1hexCommand},
    {"error_reply", luaDudodErrorReplyCommand},
    {"status_reply", luaDudodStatusReplyCommand},
    {"replicate_commands", luaNoEffect},
    {"set_repl", luaNoEffect},
    {"breakpoint", luaNoEffect},
    {"debug", luaNoEffect},
};

}  // namespace

void InitDudodInLua(Engine&, lua::LState* L) { lua::RegisterModule(L, "dudod", dudodFuncs); }

}  // namespace velk::engine
