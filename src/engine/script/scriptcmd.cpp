// The script time limit and the SCRIPT command.
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/script/script.h"
#include "engine/script/scriptstate.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

// How long a script runs before the replies pending at its start are
// written.
constexpr int64_t kEarlierRepliesWaitMs = 10;

// Returns at once unless a script with a known caller is running and an interpreter exists, so the
// lines below can use both pointers. It then compares the elapsed time with two thresholds, one
// for pending replies and one for the script limit, and looks at the kill flag last. A kill leaves
// here as an exception, so the script does not go on after the check that sees it.
void ScriptTimeCheck(lua::LState* L) {
  Engine* e = globalEngine;
  if (!e || !e->script_run.caller || !e->script->lua) return;
  int64_t elapsed = util::MsTime() - e->script_run.time_start;
  // A timeLimit below 1 switches the limit off. The timedout flag latches, so the warning and
  // ProtectClient happen on the first late check and are not repeated by later ones. With a limit
  // of 5000, a check at 4999 ms passes and one at 5000 ms fires.
  if (e->script->lua->timeLimit >= 1 && elapsed >= e->script->lua->timeLimit && !e->script_run.timedout) {
    log::Warnf(
        "Lua slow script detected: still in execution after %lld milliseconds. You can try killing the script "
        "using the SCRIPT KILL command.",
        static_cast<long long>(elapsed));
    e->script_run.timedout = true;
    // This comes before the first processEventsWhileBlocked call, because the events handled there
    // can concern the very client whose script is still running.
    ProtectClient(e->script_run.caller);
  }
  // After the timeout each check serves events, which lets another client's SCRIPT KILL arrive
  // while the script still holds control. Before the timeout only the pending replies go out, and
  // only once per setting of earlierRepliesSent.
  if (e->script_run.timedout) {
    e->processEventsWhileBlocked();
  } else if (!e->script->earlierRepliesSent && elapsed >= kEarlierRepliesWaitMs) {
    // The replies of requests run before the script leave while it runs.
    e->script->earlierRepliesSent = true;
    e->writeRepliesWhileBlocked();
  }
  // Read after the events above, so a kill that arrives during this very check takes effect now
  // and not at the next one.
  if (e->script_run.kill.load()) {
    log::Warn("Lua script killed by user with SCRIPT KILL.");
    std::string where = L->where(1, true);
    throw ScriptKilled{(where.empty() ? "" : where + " ") + "Script killed by user with SCRIPT KILL..."};
  }
}

namespace {

// Raises a flag and does not stop anything itself: the script ends at its next ScriptTimeCheck, so
// OK means that the request was taken. The first test also guards the use of the caller pointer in
// the second.
void scriptKill(Client* c) {
  Engine& e = *c->engine;
  if (!e.script_run.caller) {
    AddReplyError(c, "-NOTBUSY No scripts in execution right now.");
  } else if (e.script_run.caller->HasFlags(CLIENT_MASTER)) {
    AddReplyError(c,
                  "-UNKILLABLE The busy script was sent by a master instance in the context of replication and "
                  "cannot be killed.");
  } else if (e.script->lua_write_dirty) {
    // Stopping a script after its first write would leave the dataset with only part of its
    // changes, so the kill is refused.
    AddReplyError(c,
                  "-UNKILLABLE Sorry the script already executed write commands against the dataset. You can "
                  "either wait the script termination or kill the server in a hard way using the SHUTDOWN "
                  "NOSAVE command.");
  } else {
    e.script_run.kill.store(true);
    AddReply(c, Shared.OK);
  }
}

void scriptHelp(Client* c) {
  AddReplyHelp(c, {
                      "DEBUG (YES|SYNC|NO)",
                      "    Set the debug mode for subsequent scripts executed.",
                      "EXISTS <sha1> [<sha1> ...]",
                      "    Return information about the existence of the scripts in the script cache.",
                      "FLUSH [ASYNC|SYNC]",
                      "    Flush the Lua scripts cache. Very dangerous on replicas.",
                      "    When called without the optional mode argument, the behavior is determined by the",
                      "    lazyfree-lazy-user-flush configuration directive. Valid modes are:",
                      "    * ASYNC: Asynchronously flush the scripts cache.",
                      "    * SYNC: Synchronously flush the scripts cache.",
                      "KILL",
                      "    Kill the currently executing Lua script.",
                      "LOAD <script>",
                      "    Load a script into the scripts cache without executing it.",
                  });
}

void scriptLoad(Client* c) {
  if (c->argc < 3) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  std::string body(c->argv[2]);
  // The digest is taken before the body is moved into the cache on the next line. An entry already
  // under that digest is left as it is, so loading the same body twice gives the same reply.
  std::string digest = sha1hex(body);
  c->engine->script->lua_scripts.try_emplace(digest, std::move(body));
  AddReplyBulk(c, digest);
}

// SCRIPT DEBUG SYNC|NO arms or disarms a debugging session for the
// client's next EVAL. The forked mode (YES) is refused: a child forked from
// this threaded process could wait forever on a lock (log, background jobs,
// pending writes) that another thread held at the fork.
void scriptDebug(Client* c) {
  if (c->argc != 3) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  std::string mode = util::ToUpper(c->argv[2]);
  // Tested before the mode, so even NO is refused inside a transaction.
  if (c->HasFlags(CLIENT_MULTI)) {
    AddReplyError(c, "SCRIPT DEBUG must be called outside MULTI");
  } else if (mode == "NO") {
    c->RemoveFlags(CLIENT_LUA_DEBUG | CLIENT_LUA_DEBUG_SYNC);
    AddReply(c, Shared.OK);
  } else if (mode == "SYNC") {
    // Checked before a flag is touched, so a refused client keeps the debug state it had.
    if (!ldbCanDebug(c)) {
      AddReplyError(c, "SCRIPT DEBUG is not available on this connection (TLS or no socket)");
      return;
    }
    c->AddFlags(CLIENT_LUA_DEBUG | CLIENT_LUA_DEBUG_SYNC);
    AddReply(c, Shared.OK);
  } else if (mode == "YES") {
    AddReplyError(c,
                  "SCRIPT DEBUG YES (a forked session) is not supported by this server; use SCRIPT DEBUG SYNC, "
                  "which debugs in the server itself and keeps the dataset changes");
  } else {
    AddReplyError(c, "Use SCRIPT DEBUG YES/SYNC/NO");
  }
}

void scriptExists(Client* c) {
  const auto& cache = c->engine->script->lua_scripts;
  // The announced length must match the loop below, which writes one integer per argument, repeats
  // included: SCRIPT EXISTS a b a has argc 5 and gets three elements. Digests are compared byte
  // for byte, without folding case.
  AddReplyArrayLen(c, c->argc - 2);
  for (int i = 2; i < c->argc; i++)
    AddReply(c, cache.count(std::string(c->argv[i])) ? Shared.One : Shared.Zero);
}

}  // namespace

// The caller must ensure that argv[1] is present. The subcommand is upper-cased first, so it
// matches in any case.
void execScript(Client* c) {
  std::string sub = util::ToUpper(c->argv[1]);
  if (sub == "HELP") {
    scriptHelp(c);
  } else if (sub == "KILL") {
    scriptKill(c);
  } else if (sub == "LOAD") {
    scriptLoad(c);
  } else if (sub == "EXISTS") {
    scriptExists(c);
  } else if (sub == "FLUSH") {
    FlushScriptCaches(*c->engine);
    AddReply(c, Shared.OK);
  } else if (sub == "DEBUG") {
    scriptDebug(c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine
