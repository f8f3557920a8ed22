// CONFIG GET, SET, RESETSTAT, REWRITE and HELP.
#include <algorithm>

#include "conf/config.h"
#include "conf/config_get.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/evict/evict.h"
#include "engine/persist/aof.h"
#include "engine/core/aofstate.h"
#include "engine/repl/repl.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/pattern.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Carries out CONFIG by reading, changing, resetting or saving the running server's settings. A
// SET goes through configSet, which refuses changes that clash with the append-only file, stores
// the value and then lets applySideEffect bring the engine into line. When that follow-up fails
// for the append-only file or the backlog, the stored setting is put back so that it keeps
// describing what really runs. Each path sends exactly one reply, so a helper that reports failure
// has already answered the client.
void configGet(Client* c) {
  auto pairs = conf::ConfigGet(*CurrentConf(), c->argv[2]);
  AddReplyMapLen(c, static_cast<int64_t>(pairs.size()));
  for (const auto& [name, value] : pairs) {
    AddReplyBulk(c, name);
    AddReplyBulk(c, value);
  }
}

// False when the backlog in use cannot take the new size: it keeps its own.
bool resizeBacklog(Engine& e) {
  // Sizes below 16384 bytes are raised to it, so a setting of 1000 is compared and applied as
  // 16384.
  int64_t size = std::max<int64_t>(static_cast<int64_t>(CurrentConf()->ReplBacklogSize), 16384);
  // With no backlog in place, or one already this size, there is nothing to rebuild.
  if (size == e.repl->repl_backlog_size || !e.repl_backlog_exists) return true;
  return NewReplicationBacklog(e, size);
}

// The follow-up of a successful change; false after replying an error.
bool applySideEffect(Client* c, const std::string& param, std::string_view value, bool aofWasOn) {
  Engine& e = *c->engine;
  auto cf = CurrentConf();
  if (param == "appendonly") {
    // A stop is still pending from earlier in this EXEC, so the file never closed and clearing the
    // bit is enough.
    if (value == "yes" && !aofWasOn && (e.after_exec & AFTER_EXEC_AOF_OFF)) {
      e.after_exec &= static_cast<uint8_t>(~AFTER_EXEC_AOF_OFF);  // switched back within one EXEC
    } else if (value == "yes" && !aofWasOn) {
      if (startAppendOnly(e) != define::C_OK) {
        // Left at "yes", a repeated SET would answer OK without starting.
        conf::SetConfigField("appendonly", "no");
        // A lock failure has a message of its own that tells the client more than the general one.
        if (!e.aof.lock_err.empty()) {
          AddReplyError(c, e.aof.lock_err);
        } else {
          AddReplyError(c, "Unable to turn on AOF. Check server logs.");
        }
        return false;
      }
    } else if (value != "yes" && aofWasOn && e.in_exec) {
      e.after_exec |= AFTER_EXEC_AOF_OFF;  // the file takes the whole block first
    } else if (value != "yes" && aofWasOn && !stopAppendOnly(e, true)) {
      // The file is still open and in use, so the setting must say so again.
      conf::SetConfigField("appendonly", "yes");
      AddReplyError(c, "Unable to turn off AOF: its buffer can't be written to the file. Check server logs.");
      return false;
    }
  } else if (param == "minreplicastowrite" || param == "min-replicas-to-write" || param == "minreplicasmaxlag" ||
             param == "min-replicas-max-lag") {
    // How many replicas count as good depends on both settings, so it is worked out again at once.
    RefreshGoodSlavesCount(e);
  } else if (param == "maxmemory") {
    // A fresh sample: without a limit no request counted what it added.
    e.MeasureUsedMemory();
    if (cf->MaxMemory < e.usedMemory)
      log::Warn(
          "WARNING: the new maxmemory value set via CONFIG SET is smaller than the current memory usage. This "
          "will result in key eviction and/or the inability to accept new write commands depending on the "
          "maxmemory-policy.");
    // Eviction starts now instead of waiting for a later command to run into the new limit.
    FreeMemoryIfNeededAndSafe(e);
  } else if (param == "replbacklogsize" || param == "repl-backlog-size") {
    if (!resizeBacklog(e)) {
      // The setting goes back to the size the backlog in use has.
      const uint64_t wanted = cf->ReplBacklogSize;
      conf::SetConfigField(param, std::to_string(e.repl->repl_backlog_size));
      AddReplyErrorFormat(c, "Unable to allocate a replication backlog of %llu bytes; it keeps %lld",
                          static_cast<unsigned long long>(wanted), static_cast<long long>(e.repl->repl_backlog_size));
      return false;
    }
  } else if (param == "requirepass") {
    // Without a default user there is nothing to update, as DefaultUserNeedsAuth then reads
    // requirepass directly.
    if (Acl().defaultUser) ACLUpdateDefaultUserPassword(cf->RequirePass);
  }
  return true;
}

void configSet(Client* c) {
  // Lower case here lets applySideEffect compare the name with plain string equality.
  std::string param = util::ToLower(c->argv[2]);
  std::string_view value = c->argv[3];
  // Has to be read before the new value is stored, as the follow-up acts on the change from old to
  // new.
  bool aofWasOn = CurrentConf()->AppendOnly.load() != AOF_OFF;
  // The open file set stays where it is: writes would land in a directory
  // the next start does not read.
  if (param == "dir" && (aofWasOn || c->engine->aof.state != AOF_OFF)) {
    AddReplyError(c, "dir can't change while the append-only file is on; set appendonly no first");
    return;
  }
  if (param == "dir" && util::DirMarked(std::string(value), util::DirMarkKind::AppendOnlySet)) {
    AddReplyError(c, "dir holds an append-only file set in use by another server");
    return;
  }
  // Under always every reply waits for the file: while the buffer cannot
  // be written none would leave, reads and INFO included.
  if (param == "appendfsync" && util::EqualFold(value, "always") && aofWritesFail(*c->engine)) {
    AddReplyErrorFormat(c,
                        "appendfsync can't become always while the append-only file can't be written (%s); "
                        "set it once writes succeed again",
                        SanitizeErrorText(c->engine->aof.last_write_err.Text()).c_str());
    return;
  }
  if (conf::Error err = conf::SetConfigField(param, value); !err.ok()) {
    // The reason, with what the setting takes, goes to the log too.
    if (!(err == conf::ErrFieldNotExists || err == conf::ErrUnsupportedConfig))
      log::Warn("CONFIG SET ", SanitizeErrorText(param), " refused: ", SanitizeErrorText(err.Text()));
    AddReplyError(c, SanitizeErrorText(conf::SetRefusal(param, value, err)));
    return;
  }
  RefreshLoopConf();
  // A failed follow-up has already replied, so OK is sent only on success.
  if (applySideEffect(c, param, value, aofWasOn)) AddReply(c, Shared.OK);
}

void configResetStat(Client* c) {
  Engine& e = *c->engine;
  e.stats.stat_numcommands = 0;
  e.stats.stat_expiredkeys = 0;
  e.stats.stat_expired_stale_perc = 0;
  e.stats.stat_expired_time_cap_reached_count = 0;
  e.stats.stat_evictedkeys = 0;
  e.stats.stat_keyspace_hits = 0;
  e.stats.stat_keyspace_misses = 0;
  e.stats.stat_fork_time = 0;
  e.stats.stat_fork_rate = 0;
  e.stats.stat_sync_full = 0;
  e.stats.stat_sync_partial_ok = 0;
  e.stats.stat_sync_partial_err = 0;
  e.aof.delayed_fsync = 0;
  // The network side keeps its own counters, and the engine may have no server attached.
  if (e.server) e.server->ResetServerStats();
  // Call counts and times are kept on the commands themselves, so each table entry is cleared.
  for (const auto& [name, cmd] : CmdTable().Entries()) {
    cmd->calls = 0;
    cmd->microseconds = 0;
  }
  AddReply(c, Shared.OK);
}

void configRewrite(Client* c) {
  Engine& e = *c->engine;
  // Started without a file, the server has no place to write the settings.
  if (e.confFilePath.empty()) {
    AddReplyError(c, "The server is running without a config file.");
    return;
  }
  // Host and port joined by a space, or empty when no master is set. It is passed in because it
  // comes from the engine's replication state and not from the configuration.
  std::string master = e.master_host.empty() ? std::string()
                                             : e.master_host + " " + std::to_string(e.repl->master_port);
  if (conf::Error err = conf::RewriteConfigFile(e.confFilePath, conf::RewriteConfig(master)); !err.ok()) {
    log::Warn("CONFIG REWRITE failed: ", err.Text());
    AddReplyErrorFormat(c, "Rewriting config file: %s", SanitizeErrorText(err.Text()).c_str());
    return;
  }
  log::Warn("CONFIG REWRITE executed with success.");
  AddReply(c, Shared.OK);
}

}  // namespace

// Subcommands match in any case but need their exact argument count, which lets configSet and
// configGet read argv without checks of their own.
void execConfig(Client* c) {
  std::string_view sub = c->argv[1];
  if (c->argc == 2 && util::EqualFold(sub, "HELP")) {
    AddReplyHelp(c, {
                        "GET <pattern>",
                        "    Return parameters matching the glob-like <pattern> and their values.",
                        "SET <directive> <value>",
                        "    Set the configuration <directive> to <value>.",
                        "RESETSTAT",
                        "    Reset statistics reported by the INFO command.",
                        "REWRITE",
                        "    Rewrite the configuration file.",
                    });
  } else if (c->argc == 4 && util::EqualFold(sub, "SET")) {
    configSet(c);
  } else if (c->argc == 3 && util::EqualFold(sub, "GET")) {
    configGet(c);
  } else if (c->argc == 2 && util::EqualFold(sub, "RESETSTAT")) {
    configResetStat(c);
  } else if (c->argc == 2 && util::EqualFold(sub, "REWRITE")) {
    configRewrite(c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine
