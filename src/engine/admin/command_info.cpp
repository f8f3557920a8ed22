// COMMAND: the command table as clients see it.
#include "engine/admin/admin.h"
#include "engine/command/commands.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using namespace define;

namespace {

// Answers the COMMAND queries from the live command table. execCommand picks the subcommand by
// word and argument count; the full listing and INFO send each command through AddReplyCommand,
// which writes a fixed seven-element entry. Flags and categories are written before their number
// is known, so their headers are reserved first and filled in afterwards. GETKEYS treats the rest
// of the request as a command line of its own and reports its keys without running it.
struct FlagWord {
  COMMAND_FLAG bit;
  std::string_view word;
};

// Row order is the order of the words in the reply.
constexpr FlagWord kFlagWords[] = {
    {CMD_WRITE, "write"},
    {CMD_READONLY, "readonly"},
    {CMD_DENYOOM, "denyoom"},
    {CMD_ADMIN, "admin"},
    {CMD_PUBSUB, "pubsub"},
    {CMD_NOSCRIPT, "noscript"},
    {CMD_RANDOM, "random"},
    {CMD_SORT_FOR_SCRIPT, "sort_for_script"},
    {CMD_LOADING, "loading"},
    {CMD_STALE, "stale"},
    {CMD_SKIP_MONITOR, "skip_monitor"},
    {CMD_SKIP_SLOWLOG, "skip_slowlog"},
    {CMD_ASKING, "asking"},
    {CMD_FAST, "fast"},
    {CMD_NO_AUTH, "no_auth"},
    {CMD_MAY_REPLICATE, "may_replicate"},
};

// Flags and categories go out as a set from RESP3 on and as a plain array to older clients.
char listPrefix(const Client* c) { return c->resp >= 3 ? '~' : '*'; }

int AddReplyCommandFlag(Client* c, const Command& cmd, COMMAND_FLAG bit, std::string_view word) {
  if (!cmd.HasFlags(bit)) return 0;
  AddReplyStatus(c, word);
  return 1;
}

void AddReplyCommandFlags(Client* c, const Command& cmd) {
  DeferredLen len = AddReplyDeferredLen(c);
  int n = 0;
  for (const FlagWord& f : kFlagWords) n += AddReplyCommandFlag(c, cmd, f.bit, f.word);
  // Tells clients that the fixed key positions don't say it all. A module command counts only if
  // it has its own key-finding flag, whatever its getKeysFunc says.
  if ((cmd.getKeysFunc && !cmd.HasFlags(CMD_MODULE)) || cmd.HasFlags(CMD_MODULE_GETKEYS)) {
    AddReplyStatus(c, "movablekeys");
    n++;
  }
  SetDeferredAggregateLen(c, len, n, listPrefix(c));
}

void AddReplyCommandCategories(Client* c, const Command& cmd) {
  DeferredLen len = AddReplyDeferredLen(c);
  int n = 0;
  // The loop stops at a row whose flag is zero, so the category table must keep that closing row.
  for (size_t i = 0; ACLCommandCategoried[i].Flag != 0; i++) {
    if (!cmd.HasFlags(ACLCommandCategoried[i].Flag)) continue;
    std::string name("@");
    name += ACLCommandCategoried[i].Name;
    AddReplyStatus(c, name);
    n++;
  }
  SetDeferredAggregateLen(c, len, n, listPrefix(c));
}

void AddReplyCommand(Client* c, const Command& cmd) {
  AddReplyArrayLen(c, 7);
  AddReplyBulk(c, util::ToLower(cmd.name));
  AddReplyLongLong(c, cmd.arity);
  AddReplyCommandFlags(c, cmd);
  AddReplyLongLong(c, cmd.firstKey);
  AddReplyLongLong(c, cmd.lastKey);
  AddReplyLongLong(c, cmd.stepCount);
  AddReplyCommandCategories(c, cmd);
}

// Looks up the name in upper case, so clients may write it in any case.
Command* findUpper(std::string_view name) {
  return CmdTable().Find(util::ToUpper(name));
}

void commandGetKeys(Client* c) {
  Command* cmd = findUpper(c->argv[2]);
  if (!cmd) {
    AddReplyError(c, "Invalid command specified");
    return;
  }
  // With neither a key function nor a first key position there is nothing to extract.
  if (!cmd->getKeysFunc && cmd->firstKey == 0) {
    AddReplyError(c, "The command has no key arguments");
    return;
  }
  // The view starts at the inner command's name, so index 0 is that name and key positions apply
  // unchanged. "COMMAND GETKEYS GET k" has argc 4 and leaves 2 words.
  Argv full(c->argv + 2, static_cast<size_t>(c->argc - 2));
  int64_t n = static_cast<int64_t>(full.size());
  // Positive arity is an exact word count and negative a minimum: -2 refuses one word and takes
  // two or more. Zero passes both tests.
  if ((cmd->arity > 0 && cmd->arity != n) || (cmd->arity < 0 && -cmd->arity > n)) {
    AddReplyError(c, "Invalid number of arguments specified for command");
    return;
  }
  std::vector<int> keys = cmd->GetKeysFromCommand(full);
  // An empty result is an error only when a key function parsed the words; fixed positions may
  // give an empty array.
  if (cmd->getKeysFunc && keys.empty()) {
    AddReplyError(c, "Invalid arguments specified for command");
    return;
  }
  AddReplyArrayLen(c, static_cast<int64_t>(keys.size()));
  for (int k : keys) AddReplyBulk(c, full[static_cast<size_t>(k)]);
}

}  // namespace

void execCommand(Client* c) {
  const auto& entries = CmdTable().Entries();
  if (c->argc == 1) {
    AddReplyArrayLen(c, static_cast<int64_t>(entries.size()));
    for (const auto& [name, cmd] : entries) AddReplyCommand(c, *cmd);
    return;
  }
  std::string_view sub = c->argv[1];
  if (c->argc == 2 && util::EqualFold(sub, "HELP")) {
    AddReplyHelp(c, {
                        "(no subcommand)",
                        "    Return details about all Velk commands.",
                        "COUNT",
                        "    Return the total number of commands in this Velk server.",
                        "GETKEYS <full-command>",
                        "    Return the keys from a full Velk command.",
                        "INFO [<command-name> ...]",
                        "    Return details about multiple Velk commands.",
                    });
  } else if (c->argc == 2 && util::EqualFold(sub, "COUNT")) {
    AddReplyLongLong(c, static_cast<int64_t>(entries.size()));
  } else if (c->argc >= 3 && util::EqualFold(sub, "INFO")) {
    AddReplyArrayLen(c, c->argc - 2);
    // An unknown name still gets a null, so the replies match the length already sent.
    for (int j = 2; j < c->argc; j++) {
      if (Command* cmd = findUpper(c->argv[j]))
        AddReplyCommand(c, *cmd);
      else
        AddReplyNull(c);
    }
  } else if (c->argc >= 3 && util::EqualFold(sub, "GETKEYS")) {
    commandGetKeys(c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine
