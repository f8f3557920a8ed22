/*
 * Runs tables of sample requests through the caller rules and compares the verdicts; no command is
 * executed. A request is put on a fake client, its command row and arguments give a set of effect
 * flags, and those flags with the kind of caller give the verdict. The remaining tests guard what
 * that path rests on: the order of the rule rows and the effect flags registered for the commands.
 */
#include "engine/command/callers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/client.h"

namespace velk::engine {
namespace {

using namespace velk::define;

// One request and the verdict expected for it. argv must hold at least the command name, since
// verdictFor reads its first word without a check. The words are views, here of string literals,
// so they stay valid for the whole test.
struct Case {
  Caller who;
  std::vector<std::string_view> argv;
  Verdict want;
};

// The verdict for one request as the rows' flags and argument tests give it.
Verdict verdictFor(const Case& k, COMMAND_FLAG queued = 0) {
  // The client has no connection behind it; it exists to carry the arguments and transaction state
  // that RequestEffects looks at.
  Client* c = NewFakeClient(nullptr);
  c->argv = k.argv.data();
  c->argc = static_cast<int>(k.argv.size());
  // A nonzero queued puts the client inside a transaction whose queued commands have these flags
  // together. Zero means no transaction at all.
  if (queued) {
    c->AddFlags(CLIENT_MULTI);
    c->multiState.CmdFlags = queued;
  }
  std::string name(k.argv[0]);
  const Command* cmd = GetCmdByName(name);
  // An unknown command has no effects, and the caller's rule decides on 0 alone: NOSUCH is ignored
  // on the master link but closes a replica link.
  COMMAND_FLAG fx = cmd ? RequestEffects(*cmd, *c) : 0;
  // The client borrowed the words from k, so the pointer is taken back before the client is freed.
  c->argv = nullptr;
  c->argc = 0;
  FreeFakeClient(c);
  // The command's name plays no part from here on; two requests with equal effects get the same
  // verdict from a given caller.
  return CallerVerdict(k.who, fx);
}

TEST(CallerRulesTest, EveryKindOfCallerAgainstEveryClassOfCommand) {
  using C = Caller;
  using V = Verdict;
  // Several rows come in pairs that differ in their arguments alone, to show that the flags of the
  // command are not enough. XREADGROUP runs on the master link, but with BLOCK it is ignored;
  // CONFIG SET appendonly passes during a busy script with "no" and is refused with "yes".
  const Case cases[] = {
      // An ordinary client runs anything its other checks let through.
      {C::Client, {"SHUTDOWN"}, V::Run},
      {C::Client, {"BLPOP", "l", "0"}, V::Run},
      // The master's stream: writes, what may replicate, and the stream's own.
      {C::MasterLink, {"SET", "k", "v"}, V::Run},
      {C::MasterLink, {"FLUSHALL"}, V::Run},
      {C::MasterLink, {"PUBLISH", "ch", "m"}, V::Run},
      {C::MasterLink, {"EVAL", "return 1", "0"}, V::Run},
      {C::MasterLink, {"SELECT", "1"}, V::Run},
      {C::MasterLink, {"MULTI"}, V::Run},
      {C::MasterLink, {"EXEC"}, V::Run},
      {C::MasterLink, {"PING"}, V::Run},
      {C::MasterLink, {"REPLCONF", "GETACK", "*"}, V::Run},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, V::Run},
      {C::MasterLink, {"BLPOP", "l", "0"}, V::Ignore},
      {C::MasterLink, {"BZPOPMIN", "z", "0"}, V::Ignore},
      {C::MasterLink, {"XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s", ">"}, V::Ignore},
      {C::MasterLink, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Ignore},
      {C::MasterLink, {"WAIT", "1", "0"}, V::Ignore},
      {C::MasterLink, {"SUBSCRIBE", "ch"}, V::Ignore},
      {C::MasterLink, {"MONITOR"}, V::Ignore},
      {C::MasterLink, {"PSYNC", "?", "-1"}, V::Ignore},
      {C::MasterLink, {"REPLICAOF", "NO", "ONE"}, V::Ignore},
      {C::MasterLink, {"CLIENT", "PAUSE", "10"}, V::Ignore},
      {C::MasterLink, {"CONFIG", "GET", "save"}, V::Ignore},
      {C::MasterLink, {"SHUTDOWN", "NOSAVE"}, V::Ignore},
      {C::MasterLink, {"NOSUCH"}, V::Ignore},
      // A replica link carries its acknowledgements alone.
      {C::ReplicaLink, {"REPLCONF", "ACK", "5"}, V::Run},
      {C::ReplicaLink, {"REPLCONF", "ack", "5"}, V::Run},
      {C::ReplicaLink, {"REPLCONF", "ACK"}, V::Close},
      {C::ReplicaLink, {"REPLCONF", "GETACK", "*"}, V::Close},
      {C::ReplicaLink, {"PING"}, V::Close},
      {C::ReplicaLink, {"NOSUCH"}, V::Close},
      // The file holds writes, SELECT and transactions.
      {C::FileLoader, {"SET", "k", "v"}, V::Run},
      {C::FileLoader, {"PFDEBUG", "TODENSE", "h"}, V::Run},
      {C::FileLoader, {"SELECT", "1"}, V::Run},
      {C::FileLoader, {"MULTI"}, V::Run},
      {C::FileLoader, {"EXEC"}, V::Run},
      {C::FileLoader, {"PING"}, V::Refuse},
      {C::FileLoader, {"GET", "k"}, V::Refuse},
      {C::FileLoader, {"BLPOP", "l", "0"}, V::Refuse},
      {C::FileLoader, {"PUBLISH", "ch", "m"}, V::Refuse},
      {C::FileLoader, {"REPLCONF", "GETACK", "*"}, V::Refuse},
      {C::FileLoader, {"CLIENT", "KILL", "TYPE", "normal"}, V::Refuse},
      {C::FileLoader, {"BGREWRITEAOF"}, V::Refuse},
      // A script's calls.
      {C::Script, {"SET", "k", "v"}, V::Run},
      {C::Script, {"BLMOVE", "a", "b", "LEFT", "LEFT", "0"}, V::Run},
      {C::Script, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}, V::Run},
      {C::Script, {"CLUSTER", "INFO"}, V::Run},
      {C::Script, {"CLUSTER", "FAILOVER"}, V::Refuse},
      {C::Script, {"CLUSTER", "RESET"}, V::Refuse},
      {C::Script, {"CLIENT", "LIST"}, V::Refuse},
      {C::Script, {"SUBSCRIBE", "ch"}, V::Refuse},
      // Other clients while a script is busy: reads, not what lands inside it.
      {C::BusyScript, {"GET", "k"}, V::Run},
      {C::BusyScript, {"CONFIG", "GET", "save"}, V::Run},
      {C::BusyScript, {"CONFIG", "SET", "appendonly", "no"}, V::Run},
      {C::BusyScript, {"CLIENT", "LIST"}, V::Run},
      {C::BusyScript, {"SHUTDOWN", "NOSAVE"}, V::Run},
      {C::BusyScript, {"SET", "k", "v"}, V::Refuse},
      {C::BusyScript, {"CONFIG", "SET", "maxmemory", "0", "appendonly", "yes"}, V::Refuse},
      {C::BusyScript, {"CLIENT", "PAUSE", "10", "WRITE"}, V::Refuse},
      {C::BusyScript, {"CLIENT", "UNPAUSE"}, V::Refuse},
      {C::BusyScript, {"SHUTDOWN"}, V::Refuse},
      {C::BusyScript, {"SHUTDOWN", "SAVE"}, V::Refuse},
      {C::BusyScript, {"BGSAVE"}, V::Refuse},
      {C::BusyScript, {"SYNC"}, V::Refuse},
      {C::BusyScript, {"FAILOVER"}, V::Refuse},
      {C::BusyScript, {"REPLICAOF", "h", "1"}, V::Refuse},
      {C::BusyScript, {"CLUSTER", "FAILOVER"}, V::Refuse},
      // The master's stream waits for the script to end.
      {C::BusyLink, {"SET", "k", "v"}, V::Defer},
      {C::BusyLink, {"PING"}, V::Defer},
  };
  for (const Case& k : cases) {
    // The trace names the command and its first argument, if there is one, because many rows share
    // a command; the caller is printed as its enum number.
    SCOPED_TRACE(std::string(k.argv[0]) + (k.argv.size() > 1 ? " " + std::string(k.argv[1]) : ""));
    EXPECT_EQ(verdictFor(k), k.want) << int(k.who);
  }
}

// EXEC has the effects of what it runs.
TEST(CallerRulesTest, ExecCarriesTheEffectsOfItsQueue) {
  // The verdict stored here is not read by verdictFor; each line below states its own.
  const Case exec{Caller::BusyScript, {"EXEC"}, Verdict::Run};
  EXPECT_EQ(verdictFor(exec, CMD_READONLY), Verdict::Run);
  EXPECT_EQ(verdictFor(exec, CMD_WRITE), Verdict::Refuse);
  EXPECT_EQ(verdictFor(exec, CMD_SNAPSHOT), Verdict::Refuse);
  EXPECT_EQ(verdictFor(exec, CMD_PAUSES), Verdict::Refuse);
  // With nothing queued the master link may run EXEC, as the table above has it, so the blocking
  // flag of the queue is what turns the verdict to Ignore.
  EXPECT_EQ(verdictFor({Caller::MasterLink, {"EXEC"}, Verdict::Run}, CMD_BLOCKS), Verdict::Ignore);
}

// The rows are the caller kinds in order, one each.
TEST(CallerRulesTest, OneRowPerKind) {
  auto rules = CallerRules();
  // BusyLink is taken to be the last kind, so a kind added after it needs a rule row and a new
  // bound here.
  ASSERT_EQ(rules.size(), size_t(Caller::BusyLink) + 1);
  // A row's position must equal the enum value of its kind; inserting a kind means inserting its
  // row at the same place.
  for (size_t i = 0; i < rules.size(); i++) EXPECT_EQ(size_t(rules[i].who), i);
}

// Whatever a command does beyond the data set is in its row: the effects
// the rules read are on the rows that have them.
TEST(CallerRulesTest, RowsCarryTheirEffects) {
  const struct {
    const char* name;
    COMMAND_FLAG effects;
  } rows[] = {
      {"SAVE", CMD_SNAPSHOT},          {"BGSAVE", CMD_SNAPSHOT},       {"BGREWRITEAOF", CMD_SNAPSHOT},
      {"SYNC", CMD_SNAPSHOT | CMD_REPLICATION}, {"PSYNC", CMD_SNAPSHOT | CMD_REPLICATION},
      {"SHUTDOWN", CMD_SHUTDOWN | CMD_SNAPSHOT}, {"FAILOVER", CMD_PAUSES | CMD_REPLICATION},
      {"REPLICAOF", CMD_REPLICATION},  {"SLAVEOF", CMD_REPLICATION},    {"WAIT", CMD_BLOCKS},
      {"BLPOP", CMD_BLOCKS},           {"BRPOP", CMD_BLOCKS},          {"BRPOPLPUSH", CMD_BLOCKS},
      {"BLMOVE", CMD_BLOCKS},          {"BZPOPMIN", CMD_BLOCKS},       {"BZPOPMAX", CMD_BLOCKS},
      {"SUBSCRIBE", CMD_SUBSCRIBES},   {"PSUBSCRIBE", CMD_SUBSCRIBES}, {"MONITOR", CMD_SUBSCRIBES},
  };
  for (const auto& r : rows) {
    const Command* cmd = GetCmdByName(r.name);
    ASSERT_NE(cmd, nullptr) << r.name;
    // The mask makes this a lower bound: a row may carry further flags, but must have these.
    EXPECT_EQ(cmd->commandFlags & r.effects, r.effects) << r.name;
  }
  // Every command of the blocking category can block.
  for (const auto& [name, cmd] : CmdTable().Entries())
    if (cmd->HasFlags(CMD_CATEGORY_BLOCKING)) {
      // The check goes one way: a command may have CMD_BLOCKS without being in the blocking
      // category.
      EXPECT_TRUE(cmd->HasFlags(CMD_BLOCKS)) << name;
    }
}

}  // namespace
}  // namespace velk::engine
