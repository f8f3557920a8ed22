/*
 * Turns flag words into flag bits, keeps the command table and applies the rename rules to it.
 * Registration parses a row's words and files one Command under two maps, current names and
 * original names; rename, swap and removal change only the first, so a command can still be found
 * by the name it was registered under. Changes to the current names also rebuild the index of
 * member arguments. The table is built by the first call of CmdTable, which a static initialiser
 * here forces before main. An unknown flag word or a bad rename rule ends the process.
 */
#include "engine/command/commands.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "log/log.h"
#include "util/check.h"
#include "util/text.h"

namespace velk::engine {

using namespace velk::define;

// flagWordBits searches these names for words that begin with '@'. The closing row carries no bits
// and is the one row beyond kACLCategoryCount.
const ACLCategoryItem ACLCommandCategoried[kACLCategoryCount + 1] = {
    {"keyspace", CMD_CATEGORY_KEYSPACE},
    {"read", CMD_CATEGORY_READ},
    {"write", CMD_CATEGORY_WRITE},
    {"set", CMD_CATEGORY_SET},
    {"sortedset", CMD_CATEGORY_SORTEDSET},
    {"list", CMD_CATEGORY_LIST},
    {"hash", CMD_CATEGORY_HASH},
    {"string", CMD_CATEGORY_STRING},
    {"bitmap", CMD_CATEGORY_BITMAP},
    {"hyperloglog", CMD_CATEGORY_HYPERLOGLOG},
    {"geo", CMD_CATEGORY_GEO},
    {"stream", CMD_CATEGORY_STREAM},
    {"pubsub", CMD_CATEGORY_PUBSUB},
    {"admin", CMD_CATEGORY_ADMIN},
    {"fast", CMD_CATEGORY_FAST},
    {"slow", CMD_CATEGORY_SLOW},
    {"blocking", CMD_CATEGORY_BLOCKING},
    {"dangerous", CMD_CATEGORY_DANGEROUS},
    {"connection", CMD_CATEGORY_CONNECTION},
    {"transaction", CMD_CATEGORY_TRANSACTION},
    {"scripting", CMD_CATEGORY_SCRIPTING},
    {"", 0},
};

namespace {

struct FlagWord {
  std::string_view word;
  COMMAND_FLAG bits;
};

// One word may set a behaviour bit together with its ACL categories: "admin" also brings the admin
// and dangerous categories. The '@' form sets a category alone, so PING's "@fast" gives
// CMD_CATEGORY_FAST without CMD_FAST.
constexpr FlagWord kFlagWords[] = {
    {"write", CMD_WRITE | CMD_CATEGORY_WRITE},
    {"readonly", CMD_READONLY | CMD_CATEGORY_READ},
    {"deny-oom", CMD_DENYOOM},
    {"admin", CMD_ADMIN | CMD_CATEGORY_ADMIN | CMD_CATEGORY_DANGEROUS},
    {"pubsub", CMD_PUBSUB | CMD_CATEGORY_PUBSUB},
    {"no-script", CMD_NOSCRIPT},
    {"random", CMD_RANDOM},
    {"sort-for-script", CMD_SORT_FOR_SCRIPT},
    {"allow-loading", CMD_LOADING},
    {"allow-stale", CMD_STALE},
    {"skip-monitor", CMD_SKIP_MONITOR},
    {"skip-slowlog", CMD_SKIP_SLOWLOG},
    {"cluster-asking", CMD_ASKING},
    {"fast", CMD_FAST | CMD_CATEGORY_FAST},
    {"no-auth", CMD_NO_AUTH},
    {"may-replicate", CMD_MAY_REPLICATE},
    {"snapshot", CMD_SNAPSHOT},
    {"pauses", CMD_PAUSES},
    {"shutdown", CMD_SHUTDOWN},
    {"blocks", CMD_BLOCKS},
    {"subscribes", CMD_SUBSCRIBES},
    {"replication", CMD_REPLICATION},
    {"stream", CMD_STREAM},
    {"link", CMD_LINK},
    {"ack", CMD_ACK},
    {"tx-control", CMD_TX_CONTROL},
    {"tx-open", CMD_TX_OPEN},
    {"tx-exec", CMD_TX_EXEC},
    {"subscribed", CMD_SUBSCRIBED},
    {"deny-misconf", CMD_DENY_MISCONF},
    {"script", CMD_SCRIPT},
    {"channel-arg", CMD_CHANNEL_ARG},
    {"channel-args", CMD_CHANNEL_ARGS},
    {"pattern-args", CMD_PATTERN_ARGS},
    {"key-patterns", CMD_KEY_PATTERNS},
    {"migrates", CMD_MIGRATES},
};

// The bits of one flag word, or nothing for an unknown word.
std::optional<COMMAND_FLAG> flagWordBits(std::string_view w) {
  for (const auto& f : kFlagWords)
    if (f.word == w) return f.bits;
  // The empty test must come first, as w[0] is read after it.
  if (w.empty() || w[0] != '@') return std::nullopt;
  std::string_view cat = w.substr(1);
  for (const auto& row : ACLCommandCategoried)
    if (row.Name == cat) return row.Flag;  // "@" alone matches the closing row
  return std::nullopt;
}

}  // namespace

// Stops at the first unknown word, which goes to `bad` unless that is null; `out` is written only
// on success.
bool ParseCommandFlags(std::span<const std::string> words, COMMAND_FLAG* out, std::string* bad) {
  COMMAND_FLAG flags = 0;
  for (const auto& w : words) {
    auto bits = flagWordBits(w);
    if (!bits) {
      if (bad) *bad = w;
      return false;
    }
    flags |= *bits;
  }
  // Each parsed row thus has a fast or slow category and is never 0. The kAny rules in callers.cpp
  // depend on this: for effects of 0 CallerVerdict finds no allowed bit and gives the rule's
  // `otherwise`.
  if (!(flags & CMD_CATEGORY_FAST)) flags |= CMD_CATEGORY_SLOW;
  *out = flags;
  return true;
}

COMMAND_FLAG populateCommandTableParseFlags(std::span<const std::string> words) {
  COMMAND_FLAG flags = 0;
  std::string bad;
  if (!ParseCommandFlags(words, &flags, &bad)) {
    // The table is registered before anything is served: no partial table.
    std::fprintf(stderr, "%s\n", bad.c_str());
    // _Exit skips static destructors and exit handlers; this can run while statics are still being
    // initialised.
    std::_Exit(2);
  }
  return flags;
}

// Gives argument positions, not the keys themselves, and none when TableKeyRange finds no range.
// The last position is included: first 1, last 5, step 2 gives 1, 3 and 5. The step must be
// positive for the loop to end.
std::vector<int> getKeysUsingCommandTable(const Command& cmd, Argv argv) {
  std::vector<int> keys;
  KeyRange r;
  if (!TableKeyRange(cmd, argv.size(), &r)) return keys;
  for (int j = r.first; j <= r.last; j += r.step) keys.push_back(j);
  return keys;
}

// A row's own key function takes precedence over its fixed positions.
std::vector<int> Command::GetKeysFromCommand(Argv argv) const {
  if (getKeysFunc) return getKeysFunc(*this, argv);
  return getKeysUsingCommandTable(*this, argv);
}

Command* CommandTable::RegisterCommand(std::string_view name, int arity,
                                       std::vector<std::string> flags, int firstKey,
                                       int lastKey, int stepCount, CommandProc proc) {
  return RegisterCommandWithGetKeysFunc(name, arity, std::move(flags), firstKey, lastKey,
                                        stepCount, proc, nullptr);
}

Command* CommandTable::RegisterCommandWithGetKeysFunc(std::string_view name, int arity,
                                                      std::vector<std::string> flags,
                                                      int firstKey, int lastKey, int stepCount,
                                                      CommandProc proc, GetKeysProc getKeys) {
  auto cmd = std::make_unique<Command>();
  cmd->name = util::ToUpper(name);
  // The first command gets id 0, so the order of registration decides the ids.
  cmd->id = byName_.size();
  // Must be parsed before the words are moved into commandFlagsStr below.
  cmd->commandFlags = populateCommandTableParseFlags(flags);
  cmd->arity = arity;
  cmd->commandFlagsStr = std::move(flags);
  cmd->firstKey = firstKey;
  cmd->lastKey = lastKey;
  cmd->stepCount = stepCount;
  cmd->execFunc = proc;
  cmd->getKeysFunc = getKeys;
  Command* p = cmd.get();
  owned_.push_back(std::move(cmd));
  // Registering a name again makes both maps point to the new Command; the earlier one stays in
  // owned_, so pointers to it remain valid.
  byName_.insert_or_assign(p->name, p);
  byOriginal_.insert_or_assign(p->name, p);
  // Rename, swap and removal leave rows_ alone, so a row id keeps its command whatever name
  // clients use.
  for (std::size_t i = 0; i < kRowCount; i++)
    if (kRowNames[i] == p->name) rows_[i] = p;
  indexMembers();
  return p;
}

Command* CommandTable::Find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

Command* CommandTable::FindOriginal(std::string_view name) const {
  auto it = byOriginal_.find(name);
  return it == byOriginal_.end() ? nullptr : it->second;
}

// The original name wins over the current one. After GET and SET are swapped, "GET" gives the
// command registered as GET here, but SET's command through Find. Entries that are not Built() are
// passed over.
Command* CommandTable::FindWritten(std::string_view name) const {
  for (Command* c : {FindOriginal(name), Find(name)})
    if (c && c->Built()) return c;
  return nullptr;
}

// Drops only the current name; the Command stays owned and FindOriginal still returns it.
bool CommandTable::Remove(std::string_view name) {
  auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  byName_.erase(it);
  indexMembers();
  return true;
}

void CommandTable::SetMember(Command* cmd, MemberArg m) {
  cmd->member = m;
  indexMembers();
}

// The member index follows the names the entries are filed under.
void CommandTable::indexMembers() {
  members_.clear();
  memberLens_ = 0;
  for (const auto& [name, cmd] : byName_) {
    // The length serves as a shift count below, and shifting a 64-bit value by 64 or more is
    // undefined.
    if (!cmd->member.Any() || name.size() >= 64) continue;
    members_.push_back({name, cmd->member});
    // One bit per name length, so a four-byte name sets bit 4 (16) and a single mask test can rule
    // out a length no indexed name has.
    memberLens_ |= uint64_t{1} << name.size();
  }
}

// An empty or taken target, or an unknown source, returns false and changes nothing.
bool CommandTable::Move(std::string_view from, std::string_view to) {
  if (to.empty() || byName_.find(to) != byName_.end()) return false;
  auto it = byName_.find(from);
  if (it == byName_.end()) return false;
  // The node is rekeyed in place of a new entry. Command::name is not touched, so commandName
  // still gives the registered name.
  auto node = byName_.extract(it);
  node.key() = std::string(to);
  byName_.insert(std::move(node));
  indexMembers();
  return true;
}

bool CommandTable::Swap(std::string_view a, std::string_view b) {
  auto ia = byName_.find(a);
  auto ib = byName_.find(b);
  if (ia == byName_.end() || ib == byName_.end()) return false;
  // The keys stay and the Commands behind them trade places.
  std::swap(ia->second, ib->second);
  indexMembers();
  return true;
}

CommandTable& CmdTable() {
  // Initialised once, even with several threads calling. The filling code must use the table it is
  // handed: calling CmdTable from there would re-enter this initialisation, which is undefined.
  static CommandTable* table = [] {
    auto* t = new CommandTable();  // lives as long as the process
    populateCommandTable(*t);
    return t;
  }();
  return *table;
}

namespace {
// Fill the table while the process initialises, before main runs.
[[maybe_unused]] const bool kTableRegistered = (CmdTable(), true);
}  // namespace

// Unlike LookupCommand, this also returns entries that are not Built().
Command* GetCmdByName(std::string_view name) { return CmdTable().Find(name); }

std::string_view commandName(const Command* cmd) { return cmd->name; }

Command* LookupCommand(std::string_view name) {
  Command* c = CmdTable().Find(name);
  return c && c->Built() ? c : nullptr;
}

Command* LookupStreamCommand(std::string_view name) { return CmdTable().FindWritten(name); }

Command& RowCommand(RowId id) {
  Command* c = CmdTable().Row(id);
  // No command can stand in for a row: Release ends the process here too.
  if (!VELK_CHECK(c, "the table is filled before main, which it ends when a row is missing")) std::abort();
  return *c;
}

// ---- rename-command ----

namespace {

locale_t utf8Locale() {
  // Only character classification is loaded, and the process's global locale is unchanged. If
  // "C.UTF-8" is unavailable this is 0, and isLetter then accepts ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one UTF-8 sequence at s[*i]; an invalid one gives U+FFFD and one byte.
char32_t decodeRune(std::string_view s, std::size_t* i) {
  const auto b0 = static_cast<unsigned char>(s[*i]);
  // Gives the six payload bits of the k-th following byte, or -1 past the end or when it is not a
  // continuation byte.
  auto cont = [&](std::size_t k) -> int {
    if (*i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[*i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // These defaults are the error result, replaced only once a whole sequence has proved valid, so
  // *i always advances and never passes the end.
  char32_t r = 0xFFFD;
  std::size_t n = 1;
  if (b0 < 0x80) {
    r = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    // For example C3 A9: 3 << 6 is 192, plus 0x29 (41) gives 233, U+00E9. Lead bytes C0 and C1 are
    // left out above because they could only encode ASCII in overlong form.
    if (c1 >= 0) r = ((b0 & 0x1Fu) << 6) | c1, n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t v = ((b0 & 0x0Fu) << 12) | (c1 << 6) | c2;
      // Refuses overlong forms and the surrogate range.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) r = v, n = 3;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t v = ((b0 & 0x07u) << 18) | (c1 << 12) | (c2 << 6) | c3;
      // Refuses overlong forms and values beyond Unicode: F4 90 80 80 would give 0x110000.
      if (v >= 0x10000 && v <= 0x10FFFF) r = v, n = 4;
    }
  }
  *i += n;
  return r;
}

void encodeRune(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // decodeRune reports malformed bytes as U+FFFD, so a name containing them is not all letters.
  if (r == 0xFFFD) return false;
  locale_t loc = utf8Locale();
  return loc != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(r), loc);
}

bool allLetters(std::string_view s) {
  // An empty name passes, which ApplyRenameCommands needs: an empty target removes the command.
  for (std::size_t i = 0; i < s.size();)
    if (!isLetter(decodeRune(s, &i))) return false;
  return true;
}

// Upper case of a name made of letters (validated by allLetters).
std::string upperName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = decodeRune(s, &i);
    if (r < 0x80) {
      if (r >= 'a' && r <= 'z') r -= 'a' - 'A';
    } else if (loc != static_cast<locale_t>(0)) {
      r = static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
    }
    // Re-encoded rather than changed in place, since the upper-case form may take a different
    // number of bytes.
    encodeRune(r, &out);
  }
  return out;
}

// Measures first, then writes. `fmt` must hold exactly one %s; the copy supplies the terminating
// NUL that %s needs.
std::string format(const char* fmt, std::string_view arg) {
  std::string a(arg);
  int n = std::snprintf(nullptr, 0, fmt, a.c_str());
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, a.c_str());
  return out;
}

}  // namespace

// Returns the error text, or nothing on success. The first pass checks targets and sources without
// touching the table; the second applies the rules in order of source name.
std::optional<std::string> ApplyRenameCommands(CommandTable& t, const RenameRules& rules) {
  std::map<std::string, std::string> work;  // upper-case source -> upper-case target
  for (const auto& [src, dst] : rules) {
    if (!allLetters(dst))
      return format("renamed-command target value must be character string, not: %s", dst);
    std::string usrc = upperName(src);
    if (!t.Find(usrc)) return format("renamed-command source %s command is not exist", src);
    // When two rules name the same source in different case, the later one wins.
    work.insert_or_assign(std::move(usrc), upperName(dst));
  }
  std::map<std::string, bool> handled;
  for (const auto& [src, dst] : work) {
    if (handled.count(src)) continue;
    if (dst.empty()) {
      t.Remove(src);
    } else if (!t.Find(dst)) {
      t.Move(src, dst);
    } else if (work.count(dst)) {
      // With GET to SET and SET to GET, one swap fulfils both rules; marking both as handled keeps
      // the second from swapping them back. A command renamed to itself also lands here and stays
      // as it was.
      t.Swap(src, dst);
      handled[src] = true;
      handled[dst] = true;
    } else {
      // The target is in use by a command that no rule renames. Rules applied earlier in this pass
      // stay applied.
      return format("renamed-command setting a duplicate cmd: %s", src);
    }
  }
  return std::nullopt;
}

void renameCommand(const RenameRules& rules) {
  if (auto err = ApplyRenameCommands(CmdTable(), rules)) {
    log::Error(*err);
    // Ending here keeps the process from running on with only some of the rules applied.
    std::exit(255);
  }
}

void renameCommand(const std::map<std::string, std::string>& rules) {
  // The map's byte order puts "GET" before "get", so of those two keys the rule for "get" takes
  // effect.
  renameCommand(RenameRules(rules.begin(), rules.end()));
}

}  // namespace velk::engine
