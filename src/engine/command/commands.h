#pragma once
// command/: the command table, key extraction, the call path with its
// checks (call) and the connection commands. It calls the handlers of
// keyspace/, types/ and pubsub/ through the table.
//
// The command table: one Command record per command, filed under its
// upper-case name, with flags, access-control categories and key positions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "define/define.h"

namespace velk::engine {

struct Client;
struct Command;

using define::COMMAND_FLAG;

// A command handler; it answers through the client's reply operations.
using CommandProc = void (*)(Client* c);
// The argument vector of one request, the command name first.
using Argv = std::span<const std::string_view>;
// A key extractor: the positions of the keys in argv, ascending unless the
// command says otherwise.
using GetKeysProc = std::vector<int> (*)(const Command& cmd, Argv argv);
// A row's argument test: the effects of one request given the row's flags.
using EffectsProc = COMMAND_FLAG (*)(COMMAND_FLAG flags, const Client& c);
// A row's redaction: replaces the secrets among the first out->size() of
// argv's arguments by "(redacted)"; their places are found on all of argv.
using RedactProc = void (*)(Argv argv, std::vector<std::string>* out);

// Where a sorted-set command names its (first) member, for the key
// prefetcher: at a fixed argument, or after the option words that follow
// the key and that many arguments more (ZADD's score). A scored command's
// argument before the member sets (or, with incr, adds to) its score.
struct MemberArg {
  int at = 0;         // fixed index; 0: none
  int afterOpts = 0;  // with options: arguments between them and the member
  bool scored = false;
  bool incr = false;
  bool Any() const { return at != 0 || afterOpts != 0; }
};

struct Command {
  uint64_t id = 0;
  int64_t calls = 0;
  int64_t microseconds = 0;
  int64_t rejectedCalls = 0;
  int64_t failedCalls = 0;
  std::string name;
  int arity = 0;
  std::vector<std::string> commandFlagsStr;
  COMMAND_FLAG commandFlags = 0;
  int firstKey = 0;
  int lastKey = 0;
  int stepCount = 0;
  CommandProc execFunc = nullptr;
  GetKeysProc getKeysFunc = nullptr;
  EffectsProc effectsFunc = nullptr;
  RedactProc redactFunc = nullptr;
  MemberArg member;

  std::vector<int> GetKeysFromCommand(Argv argv) const;
  bool HasFlags(COMMAND_FLAG f) const { return (commandFlags & f) != 0; }
  COMMAND_FLAG GetFlags() const { return commandFlags; }
  uint64_t GetCommandId() const { return id; }
  const std::string& GetName() const { return name; }
  int GetFirstKey() const { return firstKey; }
  int GetLastKey() const { return lastKey; }
  int GetArity() const { return arity; }
  int64_t Calls() const { return calls; }
  // The microseconds counter, unchanged (the name is kept for its callers).
  int64_t Milliseconds() const { return microseconds; }
  void CallAdd(int64_t n) { calls += n; }
  void ExecTimeAdd(int64_t us) { microseconds += us; }
  bool KeysFuncIsNil() const { return getKeysFunc == nullptr; }
  // False while the command's family is not built: the request path answers
  // such a command exactly as an unknown one.
  bool Built() const { return execFunc != nullptr; }
  void ExecFunc(Client* c) const { execFunc(c); }
};

// The flags of one request: the row's, refined by its argument test.
inline COMMAND_FLAG RequestEffects(const Command& cmd, const Client& c) {
  return cmd.effectsFunc ? cmd.effectsFunc(cmd.commandFlags, c) : cmd.commandFlags;
}

// Key positions from firstKey/lastKey/stepCount alone.
std::vector<int> getKeysUsingCommandTable(const Command& cmd, Argv argv);

// The table's key positions for argc words: first, first+step, ... up to
// last (resolved, inclusive). False when the table gives none, also when a
// position would fall past the end.
struct KeyRange {
  int first = 0, last = 0, step = 1;
};
inline bool TableKeyRange(const Command& cmd, std::size_t argc, KeyRange* r) {
  if (cmd.firstKey <= 0 || cmd.stepCount <= 0) return false;
  const int n = static_cast<int>(argc);
  const int last = cmd.lastKey >= 0 ? cmd.lastKey : cmd.lastKey + n;
  if (last < cmd.firstKey) return false;
  // The highest position the steps reach.
  const int top = cmd.firstKey + (last - cmd.firstKey) / cmd.stepCount * cmd.stepCount;
  if (top >= n) return false;
  *r = {cmd.firstKey, top, cmd.stepCount};
  return true;
}

// Calls fn(position) for every key position of argv, in the order
// GetKeysFromCommand gives them, building no list when the table's positions
// say where the keys are. Stops at the first fn that answers false and
// answers false then.
template <class Fn>
bool ForEachKeyPos(const Command& cmd, Argv argv, Fn&& fn) {
  if (cmd.getKeysFunc) {
    for (int pos : cmd.getKeysFunc(cmd, argv))
      if (pos >= 0 && static_cast<std::size_t>(pos) < argv.size() && !fn(pos)) return false;
    return true;
  }
  KeyRange r;
  if (!TableKeyRange(cmd, argv.size(), &r)) return true;
  for (int j = r.first; j <= r.last; j += r.step)
    if (!fn(j)) return false;
  return true;
}

struct ACLCategoryItem {
  std::string_view Name;
  COMMAND_FLAG Flag;
};
// The 21 categories in order, then a closing row {"", 0}.
inline constexpr std::size_t kACLCategoryCount = 21;
extern const ACLCategoryItem ACLCommandCategoried[kACLCategoryCount + 1];

// Flag words to bits. On an unknown word returns false and sets *bad to it.
bool ParseCommandFlags(std::span<const std::string> words, COMMAND_FLAG* out, std::string* bad);
// Same; an unknown word ends the process with the word on standard error.
COMMAND_FLAG populateCommandTableParseFlags(std::span<const std::string> words);

// The rows the server names by itself: the commands it writes for the file
// and the replicas, and the rows a shared handler tells apart. Each is found
// by its own name when the table is filled, whatever the rename rules do
// later.
enum class RowId : uint8_t {
  Del, Unlink, Set, Pexpireat, Persist, Srem, Hset, Zadd, Lpop, Rpop, Zpopmin, Zpopmax,
  Rpoplpush, Lmove, Xack, Xclaim, Xgroup, Restore, Multi, Exec, Evalsha, Xreadgroup, Psync,
};
// Their names, in RowId order.
inline constexpr std::string_view kRowNames[] = {
    "DEL",  "UNLINK", "SET",     "PEXPIREAT", "PERSIST",   "SREM",  "HSET", "ZADD",
    "LPOP", "RPOP",   "ZPOPMIN", "ZPOPMAX",   "RPOPLPUSH", "LMOVE", "XACK", "XCLAIM",
    "XGROUP", "RESTORE", "MULTI", "EXEC",     "EVALSHA",   "XREADGROUP", "PSYNC",
};
inline constexpr std::size_t kRowCount = std::size(kRowNames);
static_assert(static_cast<std::size_t>(RowId::Psync) + 1 == kRowCount);

// Name to command. Records are owned by the table and keep their address for
// the life of the table, also when renamed or removed from the name map.
class CommandTable {
 public:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Command*, NameHash, std::equal_to<>>;

  Command* RegisterCommand(std::string_view name, int arity, std::vector<std::string> flags,
                           int firstKey, int lastKey, int stepCount, CommandProc proc);
  Command* RegisterCommandWithGetKeysFunc(std::string_view name, int arity,
                                          std::vector<std::string> flags, int firstKey,
                                          int lastKey, int stepCount, CommandProc proc,
                                          GetKeysProc getKeys);

  // The entry filed under exactly `name`, or null.
  Command* Find(std::string_view name) const;
  // The entry registered under the upper-case `name`, wherever the rename
  // rules filed it (also when they removed it), or null.
  Command* FindOriginal(std::string_view name) const;
  // The entry a server's own stream names by the upper-case `name`: the one
  // registered under it, else the one filed under it (streams written under
  // renamed names), built in either case; or null.
  Command* FindWritten(std::string_view name) const;
  // The named row, or null while the table lacks it.
  Command* Row(RowId id) const { return rows_[static_cast<std::size_t>(id)]; }
  std::size_t Size() const { return byName_.size(); }
  bool Remove(std::string_view name);
  // Files the entry of `from` under `to` (which must be free) and drops `from`.
  bool Move(std::string_view from, std::string_view to);
  // Exchanges the entries filed under the two names.
  bool Swap(std::string_view a, std::string_view b);

  const Map& Entries() const { return byName_; }

  // Files the row's member position (MemberArg) on the entry.
  void SetMember(Command* cmd, MemberArg m);
  // The names, as filed, of the entries that name a member, and a bit per
  // length of those names (bit n: one has n bytes), so that most names are
  // passed over at once.
  struct MemberName {
    std::string_view name;
    MemberArg arg;
  };
  std::span<const MemberName> MemberNames() const { return members_; }
  uint64_t MemberNameLengths() const { return memberLens_; }

 private:
  void indexMembers();

  std::vector<std::unique_ptr<Command>> owned_;
  Map byName_;
  Map byOriginal_;
  std::array<Command*, kRowCount> rows_{};
  std::vector<MemberName> members_;
  uint64_t memberLens_ = 0;
};

// Fills `t` with every command of the server, in id order.
void populateCommandTable(CommandTable& t);

// The process-wide table, filled while the process initialises.
CommandTable& CmdTable();
// The entry filed under exactly `name` (callers pass the upper-case name).
Command* GetCmdByName(std::string_view name);
// The name the command's record holds.
std::string_view commandName(const Command* cmd);
// Same, but null also when the command's family is not built yet.
Command* LookupCommand(std::string_view name);
// The command a server's own stream (the append-only file, the link to the
// master or to a replica) names by the upper-case `name`, whatever the
// rename rules: CmdTable().FindWritten.
Command* LookupStreamCommand(std::string_view name);
// The named row; every named row is in the table once it is filled.
Command& RowCommand(RowId id);
inline bool IsRow(const Command* cmd, RowId id) { return cmd && cmd == CmdTable().Row(id); }

// Rename-command rules: source name to target name; an empty target removes
// the command. Returns the error message, or nothing when all rules applied.
using RenameRules = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> ApplyRenameCommands(CommandTable& t, const RenameRules& rules);
// Applies the rules to CmdTable(); an invalid rule logs its message at error
// level and ends the process with status 255.
void renameCommand(const RenameRules& rules);
void renameCommand(const std::map<std::string, std::string>& rules);

// Key extractors of the command families.
std::vector<int> evalGetKeys(const Command& cmd, Argv argv);
std::vector<int> georadiusGetKeys(const Command& cmd, Argv argv);
std::vector<int> sortInterGetKeys(const Command& cmd, Argv argv);
std::vector<int> xreadGetKeys(const Command& cmd, Argv argv);
std::vector<int> zunionInterDiffGetKeys(const Command& cmd, Argv argv);
std::vector<int> zunionInterDiffStoreGetKeys(const Command& cmd, Argv argv);
std::vector<int> memoryGetKeys(const Command& cmd, Argv argv);
std::vector<int> migrateGetKeys(const Command& cmd, Argv argv);
std::vector<int> stralgoGetKeys(const Command& cmd, Argv argv);

// Argument tests of the rows whose effects depend on their arguments
// (command/callers.cpp).
COMMAND_FLAG clientEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG configEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG shutdownEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG xreadEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG replconfEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG clusterEffects(COMMAND_FLAG flags, const Client& c);
COMMAND_FLAG execEffects(COMMAND_FLAG flags, const Client& c);

// Redactions of the rows whose arguments may carry secrets
// (command/redact.cpp).
void authRedact(Argv argv, std::vector<std::string>* out);
void helloRedact(Argv argv, std::vector<std::string>* out);
void migrateRedact(Argv argv, std::vector<std::string>* out);
void configRedact(Argv argv, std::vector<std::string>* out);
void aclRedact(Argv argv, std::vector<std::string>* out);

}  // namespace velk::engine
