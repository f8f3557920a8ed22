// Entering the mode: the command table cut, the state, the statements.
#include "conf/sentinelconf.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Names that survive the table cut. Matching is exact and case-sensitive, so an entry must be
// spelled just as the table's key is, in upper case here.
constexpr std::string_view kSentinelCmds[] = {"PING",         "SENTINEL", "SUBSCRIBE", "PSUBSCRIBE",
                                              "PUNSUBSCRIBE", "PUBLISH",  "INFO",      "ROLE",
                                              "CLIENT",       "SHUTDOWN", "AUTH"};

bool kept(std::string_view name) {
  for (auto k : kSentinelCmds)
    if (k == name) return true;
  return false;
}

void cutCommandTable(CommandTable& t) {
  // Names are copied out first and removed in a second pass, so the table is not changed while it
  // is being walked.
  std::vector<std::string> drop;
  for (const auto& [name, cmd] : t.Entries())
    if (!kept(name)) drop.push_back(name);
  for (const auto& n : drop) t.Remove(n);
}

}  // namespace

// Must run before sentinelIsRunning, which uses the sentinel state without a null check.
void initSentinel(Engine&) {
  CommandTable& t = CmdTable();
  cutCommandTable(t);
  t.RegisterCommand("SENTINEL", -2, {"admin"}, 0, 0, 0, sentinelCommand);
  t.RegisterCommand("INFO", -1, {"random", "@dangerous"}, 0, 0, 0, sentinelInfoCommand);
  t.RegisterCommand("ROLE", 1, {"readonly", "fast", "@dangerous"}, 0, 0, 0, roleCommand);
  t.RegisterCommand("PUBLISH", 3, {"channel-arg"}, 0, 0, 0, sentinelPublishCommand);
  resetSentinelState(sentinelNow());
}

void sentinelIsRunning(Engine&) {
  SentinelState* st = sentinelState();
  auto sc = conf::GlobalSentinelConf.load();
  // With no configuration loaded the list is empty, and start-up goes on with no statements to
  // apply.
  std::vector<std::string> items = sc ? sc->SentinelItems : std::vector<std::string>{};
  // A statement that cannot be applied stops start-up: what follows it
  // (other masters, the epochs) would be lost on the next rewrite.
  if (util::Error e = sentinelHandleConfiguration(items); !e.ok()) {
    log::Error(e.Text());
    ExitProcess(1);
  }
  // Tested only after the statements are applied, so an ID present by then is kept; otherwise 40
  // random hex characters are generated and a config flush follows at once.
  if (st->myid.empty()) {
    st->myid = util::GetRandomHexChars(40, false);
    sentinelFlushConfigLogged();
  }
  log::Debug("Sentinel ID is ", st->myid);
  // One event per master; a quorum of 2 fills %d to give "quorum 2".
  for (auto& [name, m] : st->masters)
    sentinelEvent(sentinelLevel::Warn, "+monitor", m, "%@ quorum %d", {std::to_string(m->quorum)});
}

}  // namespace velk::engine
