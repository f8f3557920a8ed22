// Users, their rule words, their descriptions, and the registry.
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using namespace define;

namespace {

// Keeps the user registry and turns rule words into rights and back again. ACLSetUser takes one
// word at a time, handling whole-word rules itself and passing prefixed ones to applyPrefixedWord
// and, for a single command, applyCommandWord. Rights are held as flags, a bitmap indexed by
// command id and per-command subcommand lists, so the rule handlers that change a command's bit
// also reset its subcommands. aclDescribeUser walks the same state to give words that ACLSetUser
// accepts. The registry hangs off the global engine, owns its users and keeps an extra plain
// pointer to the default one.
struct ACLUserFlag {
  std::string_view name;
  USER_FLAG flag;
};

// Row order is the order in which flags appear in aclDescribeUser and in the GetUserDescribeResp3
// reply. Each name must also be a word ACLSetUser accepts, because descriptions are read back as
// rules.
constexpr ACLUserFlag ACLUserFlags[] = {
    {"on", USER_FLAG_ENABLED},
    {"off", USER_FLAG_DISABLED},
    {"allkeys", USER_FLAG_ALLKEYS},
    {"allchannels", USER_FLAG_ALLCHANNELS},
    {"allcommands", USER_FLAG_ALLCOMMANDS},
    {"nopass", USER_FLAG_NOPASS},
    {"skip-sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD_SKIP},
    {"sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD},
};

util::Error quotedErr(std::string_view word, std::string_view why) {
  return util::MakeError("ERR Error in ACL SETUSRE modifier '" + std::string(word) + "': " + std::string(why));
}

util::Error syntaxErr(std::string_view word) {
  return util::MakeError("ERR Error in ACL SETUSER modifier " + std::string(word) + ": Syntax error");
}

constexpr std::string_view kUnknownName = "Unknown command or category name in ACL";

// Bytes the ACL file splits words and lines at.
bool hasFileSeparator(std::string_view s) {
  return s.find(' ') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

// Keeps insertion order and makes a repeated rule word harmless.
void addUnique(std::vector<std::string>& list, std::string_view s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.emplace_back(s);
}

// Compares pattern text, so two spellings that match the same names are both kept.
void addUnique(std::vector<util::Glob>& list, std::string_view s) {
  if (std::none_of(list.begin(), list.end(), [&](const util::Glob& g) { return g.Text() == s; })) list.emplace_back(s);
}

// Erasing one match is enough because addUnique lets no duplicates in. False lets '!' and '<'
// report a password the user never had.
bool removeOne(std::vector<std::string>& list, std::string_view s) {
  auto it = std::find(list.begin(), list.end(), s);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Read from the configuration on each call, so a change affects users created or reset afterwards.
// Anything but the exact word "allchannels" counts as no.
bool pubsubDefaultAll() { return CurrentConf()->ACLPubsubDefault == "allchannels"; }

const ACLCategoryItem* findCategory(std::string_view name) {
  for (size_t i = 0; i < kACLCategoryCount; i++)
    if (ACLCommandCategoried[i].Name == name) return &ACLCommandCategoried[i];
  return nullptr;
}

}  // namespace

// The command table in id order.
std::vector<Command*> CommandsById() {
  std::vector<Command*> out;
  out.reserve(CmdTable().Entries().size());
  for (const auto& [name, cmd] : CmdTable().Entries()) out.push_back(cmd);
  // Sorting makes descriptions and category listings independent of the table's own iteration
  // order.
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->id < b->id; });
  return out;
}

// Each array element holds 64 ids: id 70 is bit 6 of element 1. An id beyond the bitmap counts as
// denied.
bool User::CommandBit(uint64_t id) const {
  if (id >= USER_COMMAND_BITS_COUNT) return false;
  return (allowedCommands[id / 64] >> (id % 64)) & 1;
}

void User::SetCommandBit(uint64_t id, bool on) {
  if (id >= USER_COMMAND_BITS_COUNT) return;
  // The one must be 64 bits wide, since the shift can reach 63.
  uint64_t bit = uint64_t{1} << (id % 64);
  if (on)
    allowedCommands[id / 64] |= bit;
  else
    allowedCommands[id / 64] &= ~bit;
}

// Refusing upper-case digits keeps one digest from being stored under two spellings, which
// addUnique and removeOne would treat as different passwords.
bool aclCheckPasswordHash(std::string_view hash) {
  if (hash.size() != HASH_PASSWORD_LEN) return false;
  return std::all_of(hash.begin(), hash.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

bool aclGetCommandID(std::string_view name, uint64_t* id) {
  // Descriptions, and the ACL file, name each command by its own name
  // whatever the rename rules; a rule may also use the name clients call.
  const std::string upper = util::ToUpper(name);
  // The original name wins, so if a rename gives one command another's former name, the word still
  // means the command that first had it. When both lookups fail, *id is left untouched.
  Command* cmd = CmdTable().FindOriginal(upper);
  if (!cmd) cmd = CmdTable().Find(upper);
  if (!cmd) return false;
  *id = cmd->id;
  return true;
}

std::unique_ptr<User> NewUser(std::string_view name) {
  auto u = std::make_unique<User>();
  u->name = name;
  // A new user carries the off flag until an "on" rule replaces it.
  u->flags = USER_FLAG_DISABLED;
  if (pubsubDefaultAll()) u->flags |= USER_FLAG_ALLCHANNELS;
  return u;
}

std::unique_ptr<User> ACLCopyUser(const User& u) { return std::make_unique<User>(u); }

// Returns false, with nothing changed, for an unknown category. Allowing a category doesn't set
// the all-commands flag, because ids that belong to no command stay unset.
bool User::aclSetUserCommandBitsForCategory(std::string_view category, bool allow) {
  const ACLCategoryItem* cat = findCategory(category);
  if (!cat) return false;
  for (const auto& [name, cmd] : CmdTable().Entries()) {
    if (!cmd->HasFlags(cat->Flag)) continue;
    SetCommandBit(cmd->id, allow);
    if (!allow) flags &= ~USER_FLAG_ALLCOMMANDS;
    // Old subcommand grants must go with the bit, or they would outlive a denial of the whole
    // command.
    aclResetSubcommandsForCommand(cmd->id);
  }
  return true;
}

// Splits the category's commands by the user's bit: ten commands with seven allowed give on 7 and
// off 3. Both outputs stay untouched when the category is unknown.
bool User::aclCountCategoryBitsForUser(std::string_view category, int* on, int* off) const {
  const ACLCategoryItem* cat = findCategory(category);
  if (!cat) return false;
  *on = *off = 0;
  for (const auto& [name, cmd] : CmdTable().Entries()) {
    if (!cmd->HasFlags(cat->Flag)) continue;
    (CommandBit(cmd->id) ? *on : *off) += 1;
  }
  return true;
}

namespace {

void setAllCommands(User& u, bool on) {
  // Fills the whole bitmap, ids without a command included. aclDescribeUserCommandRules relies on
  // this when it reads the topmost bit.
  u.allowedCommands.fill(on ? ~uint64_t{0} : 0);
  if (on)
    u.flags |= USER_FLAG_ALLCOMMANDS;
  else
    u.flags &= ~USER_FLAG_ALLCOMMANDS;
  u.aclResetSubcommands();
}

// "+name", "+name|sub" and "-name".
util::Error applyCommandWord(User& u, std::string_view word) {
  bool add = word[0] == '+';
  std::string_view rest = word.substr(1);
  // Only '+' splits at the bar. In "-name|sub" the whole rest is looked up as a command name.
  size_t bar = add ? rest.find('|') : std::string_view::npos;
  if (bar == std::string_view::npos) {
    uint64_t id = 0;
    if (!aclGetCommandID(rest, &id)) return quotedErr(word, kUnknownName);
    u.SetCommandBit(id, add);
    // One denial ends the all-commands flag, yet the unused high bits stay set, so the description
    // still starts from "+@all".
    if (!add) u.flags &= ~USER_FLAG_ALLCOMMANDS;
    u.aclResetSubcommandsForCommand(id);
    return {};
  }
  std::string_view sub = rest.substr(bar + 1);
  if (sub.empty()) return quotedErr(word, "Syntax error");
  uint64_t id = 0;
  if (!aclGetCommandID(rest.substr(0, bar), &id)) return quotedErr(word, kUnknownName);
  if (hasFileSeparator(sub)) return syntaxErr(word);
  // The whole command is already allowed, so the subcommand adds nothing. To narrow a user to one
  // subcommand, "-name" has to come first.
  if (u.CommandBit(id)) return {};
  addUnique(u.allowedSubcommands[id], sub);
  return {};
}

// The word must not be empty, as its first character picks the rule; ACLSetUser sees to that.
util::Error applyPrefixedWord(User& u, std::string_view word) {
  std::string_view rest = word.substr(1);
  switch (word[0]) {
    case '!':
    case '#': {
      if (!aclCheckPasswordHash(rest))
        return quotedErr(rest,
                         "The password hash must be exactly 64 characters and contain only lowercase "
                         "hexadecimal characters");
      if (word[0] == '#') {
        addUnique(u.passwords, rest);
        // Having a password and needing none exclude each other, so adding one ends nopass.
        u.flags &= ~USER_FLAG_NOPASS;
      } else if (!removeOne(u.passwords, rest)) {
        return quotedErr(word, "The password you are trying to remove from the user does not exist");
      }
      return {};
    }
    case '>':
      // Only the digest of the clear text is kept, in the same list that '#' fills.
      addUnique(u.passwords, util::AclHashPassword(rest));
      u.flags &= ~USER_FLAG_NOPASS;
      return {};
    case '<':
      if (!removeOne(u.passwords, util::AclHashPassword(rest)))
        return quotedErr(word, "The password you are trying to remove from the user does not exist");
      return {};
    case '~':
      if (u.HasUserFlag(USER_FLAG_ALLKEYS))
        return quotedErr(word,
                         "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and "
                         "does not have any effect. Try 'resetKeys' to start with an empty list of patterns");
      // A pattern with a space would be split into two words when the ACL file is read back.
      if (hasFileSeparator(rest)) return syntaxErr(word);
      addUnique(u.patterns, rest);
      u.flags &= ~USER_FLAG_ALLKEYS;
      return {};
    case '&':
      if (u.HasUserFlag(USER_FLAG_ALLCHANNELS))
        return quotedErr(word,
                         "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and "
                         "does not have any effect. Try 'resetchannels' to start with an empty list of "
                         "patterns");
      if (hasFileSeparator(rest)) return syntaxErr(word);
      addUnique(u.channels, rest);
      u.flags &= ~USER_FLAG_ALLCHANNELS;
      return {};
    case '+':
    case '-':
      // "+@all" and "-@all" don't get this far; ACLSetUser handles them as whole words.
      if (rest.starts_with('@')) {
        if (!u.aclSetUserCommandBitsForCategory(rest.substr(1), word[0] == '+'))
          return quotedErr(word, kUnknownName);
        return {};
      }
      return applyCommandWord(u, word);
    default:
      return syntaxErr(word);
  }
}

// Clearing the opposite flag in the same step keeps a pair such as on and off from both being set.
void setFlagPair(User& u, USER_FLAG on, USER_FLAG off) {
  u.flags |= on;
  u.flags &= ~off;
}

}  // namespace

// Applies one rule word, matched case-sensitively. A refused word leaves the user as it was, but
// earlier words of the same list stay applied, so a caller wanting all or nothing must work on a
// copy.
util::Error User::ACLSetUser(std::string_view w) {
  if (w == "on") {
    setFlagPair(*this, USER_FLAG_ENABLED, USER_FLAG_DISABLED);
  } else if (w == "off") {
    setFlagPair(*this, USER_FLAG_DISABLED, USER_FLAG_ENABLED);
  } else if (w == "skip-sanitize-payload") {
    setFlagPair(*this, USER_FLAG_SANITIZE_PAYLOAD_SKIP, USER_FLAG_SANITIZE_PAYLOAD);
  } else if (w == "sanitize-payload") {
    setFlagPair(*this, USER_FLAG_SANITIZE_PAYLOAD, USER_FLAG_SANITIZE_PAYLOAD_SKIP);
  } else if (w == "allkeys" || w == "~*") {
    flags |= USER_FLAG_ALLKEYS;
    // The flag covers every key, and with the list emptied a later "resetkeys" leaves no old
    // pattern behind.
    patterns.clear();
  } else if (w == "resetkeys") {
    flags &= ~USER_FLAG_ALLKEYS;
    patterns.clear();
  } else if (w == "allchannels" || w == "&*") {
    flags |= USER_FLAG_ALLCHANNELS;
    channels.clear();
  } else if (w == "resetchannels") {
    flags &= ~USER_FLAG_ALLCHANNELS;
    channels.clear();
  } else if (w == "allcommands" || w == "+@all") {
    setAllCommands(*this, true);
  } else if (w == "nocommands" || w == "-@all") {
    setAllCommands(*this, false);
  } else if (w == "nopass") {
    flags |= USER_FLAG_NOPASS;
    passwords.clear();
  } else if (w == "resetpass") {
    flags &= ~USER_FLAG_NOPASS;
    passwords.clear();
  } else if (w == "reset") {
    for (std::string_view r : {"resetpass", "resetkeys", "resetchannels"}) ACLSetUser(r);
    // Has to follow "resetchannels", which would otherwise take the configured default away again.
    if (pubsubDefaultAll()) ACLSetUser("allchannels");
    for (std::string_view r : {"off", "sanitize-payload", "-@all"}) ACLSetUser(r);
  } else if (w.empty()) {
    // Must be caught before applyPrefixedWord reads the first character.
    return syntaxErr(w);
  } else {
    return applyPrefixedWord(*this, w);
  }
  return {};
}

// Descriptions.

std::string User::aclDescribeUserCommandRules() const {
  // The topmost bit tells whether the rules start from everything or from nothing, since filling
  // the bitmap sets it too.
  const bool fromAll = CommandBit(USER_COMMAND_BITS_COUNT - 1);
  std::string rules = fromAll ? "+@all " : "-@all ";
  // f replays the rules written so far, while t holds the rights that no category has accounted
  // for yet.
  User f, t;
  setAllCommands(f, fromAll);
  t.allowedCommands = allowedCommands;
  bool used[kACLCategoryCount] = {};
  for (;;) {
    int best = -1, bestSame = 0, bestDiff = 0;
    for (size_t i = 0; i < kACLCategoryCount; i++) {
      if (used[i]) continue;
      int on = 0, off = 0;
      t.aclCountCategoryBitsForUser(ACLCommandCategoried[i].Name, &on, &off);
      int same = fromAll ? off : on, diff = fromAll ? on : off;
      // A category is worth naming only if it is right for more commands than it is wrong for;
      // five against five is skipped.
      if (same <= diff) continue;
      // Fewest exceptions win, then most commands covered. Starting from "-@all", a category with
      // 9 allowed and 1 denied beats one with 20 allowed and 3 denied.
      if (best < 0 || diff < bestDiff || (diff == bestDiff && same > bestSame)) {
        best = static_cast<int>(i);
        bestSame = same;
        bestDiff = diff;
      }
    }
    if (best < 0) break;
    std::string_view name = ACLCommandCategoried[best].Name;
    rules += fromAll ? "-@" : "+@";
    rules += name;
    rules += ' ';
    f.aclSetUserCommandBitsForCategory(name, !fromAll);
    // Puts these commands back to the starting state in t, so an overlapping category gets no
    // credit for them again.
    t.aclSetUserCommandBitsForCategory(name, fromAll);
    used[best] = true;
  }
  for (Command* cmd : CommandsById()) {
    bool mine = CommandBit(cmd->id);
    // Corrects what the categories got wrong, one command at a time, so the rules end up matching
    // the real bits.
    if (mine != f.CommandBit(cmd->id)) {
      rules += mine ? '+' : '-';
      rules += cmd->name;
      rules += ' ';
      f.SetCommandBit(cmd->id, mine);
    }
    // Subcommands matter only while the whole command is denied.
    if (mine) continue;
    auto it = allowedSubcommands.find(cmd->id);
    if (it == allowedSubcommands.end()) continue;
    for (const std::string& sub : it->second) rules += "+" + cmd->name + "|" + sub + " ";
  }
  // The text always ends in a space, because even the opening "+@all " or "-@all " has one.
  rules.pop_back();
  return rules;
}

std::string User::aclDescribeUser() const {
  std::string out;
  for (const ACLUserFlag& row : ACLUserFlags) {
    // These three are written further down as "~*", "&*" and the command rules.
    if (row.flag == USER_FLAG_ALLKEYS || row.flag == USER_FLAG_ALLCHANNELS || row.flag == USER_FLAG_ALLCOMMANDS)
      continue;
    if (HasUserFlag(row.flag)) out.append(row.name).append(" ");
  }
  // Written with '#', the stored digest is taken back as it is instead of being hashed again.
  for (const std::string& p : passwords) out += "#" + p + " ";
  if (HasUserFlag(USER_FLAG_ALLKEYS))
    out += "~* ";
  else
    for (const util::Glob& p : patterns) out += "~" + p.Text() + " ";
  // "resetchannels" first: a new user may start with all channels, which
  // would refuse the patterns and widen a channel-less user's rights.
  if (HasUserFlag(USER_FLAG_ALLCHANNELS)) {
    out += "&* ";
  } else {
    out += "resetchannels ";
    for (const util::Glob& p : channels) out += "&" + p.Text() + " ";
  }
  return out + aclDescribeUserCommandRules();
}

// Registry.

AclState& Acl() {
  Engine* e = globalEngine;
  // Created on first use, so callers need no setup call, but the global engine must already exist.
  if (!e->acl) e->acl = std::make_shared<AclState>();
  return *e->acl;
}

// The pointer is borrowed from the registry and dangles once DelUser erases that user.
User* ACLGetUserByName(std::string_view name) {
  auto& users = Acl().users;
  auto it = users.find(std::string(name));
  return it == users.end() ? nullptr : it->second.get();
}

User* DefaultUser() { return Acl().defaultUser; }

bool DefaultUserNeedsAuth() {
  // Before access control is set up the default user carries requirepass
  // as its password; without one it is a nopass user.
  User* user = DefaultUser();
  if (!user) return !CurrentConf()->RequirePass.empty();
  // A disabled default user needs authentication even when it has no password.
  return !user->HasUserFlag(USER_FLAG_NOPASS) || user->HasUserFlag(USER_FLAG_DISABLED);
}

void InitDefaultUser() {
  AclState& st = Acl();
  auto u = NewUser("default");
  for (std::string_view w : {"+@all", "~*", "&*", "on"}) u->ACLSetUser(w);
  const std::string& pass = CurrentConf()->RequirePass;
  u->ACLSetUser(pass.empty() ? std::string("nopass") : ">" + pass);
  // The plain pointer is taken before the move, which leaves u empty.
  st.defaultUser = u.get();
  st.users["default"] = std::move(u);
}

void ACLUpdateDefaultUserPassword(std::string_view password) {
  User* u = DefaultUser();
  // Without this the old password would stay valid beside the new one. The default user must exist
  // by now.
  u->ACLSetUser("resetpass");
  u->ACLSetUser(password.empty() ? std::string("nopass") : ">" + std::string(password));
}

int DelUser(const std::vector<std::string_view>& names, Client* caller, util::Error* err) {
  // The whole list is checked first, so naming "default" anywhere in it removes nobody.
  for (std::string_view n : names) {
    if (n == "default") {
      *err = util::MakeError("ERR the 'default' user cannot be removed");
      return -1;
    }
  }
  auto& users = Acl().users;
  int removed = 0;
  for (std::string_view n : names) {
    auto it = users.find(std::string(n));
    // Unknown names are skipped, and a name given twice counts once because the second lookup
    // finds nothing.
    if (it == users.end()) continue;
    // Must come before the erase, which destroys the user this call works on.
    aclFreeUserAndKillClients(it->second.get(), caller);
    users.erase(it);
    removed++;
  }
  return removed;
}

std::vector<std::string> ACLList() {
  std::vector<std::string> out;
  for (const auto& [name, u] : Acl().users) out.push_back("user " + name + " " + u->aclDescribeUser());
  return out;
}

util::Error ACLCat(std::string_view category, std::string* out) {
  std::vector<std::string_view> names;
  // An empty category asks for the category names themselves.
  if (category.empty()) {
    for (size_t i = 0; i < kACLCategoryCount; i++) names.push_back(ACLCommandCategoried[i].Name);
  } else {
    const ACLCategoryItem* cat = findCategory(category);
    if (!cat) return util::MakeError("ERR Unknown category '" + std::string(category) + "'");
    // Commands from modules are left out of the listing.
    for (Command* cmd : CommandsById())
      if (cmd->HasFlags(cat->Flag) && !cmd->HasFlags(CMD_MODULE)) names.push_back(cmd->name);
  }
  *out = "*" + std::to_string(names.size()) + "\r\n";
  for (std::string_view n : names) {
    *out += "$" + std::to_string(n.size()) + "\r\n";
    out->append(n);
    *out += "\r\n";
  }
  return {};
}

namespace {

bool secureRandomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    // An error or interruption ends the loop, and RAND_bytes then fills the whole buffer afresh,
    // partial bytes included.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  return RAND_bytes(buf, static_cast<int>(n)) == 1;
}

}  // namespace

util::Error GenPass(int64_t bits, std::string* out) {
  if (bits <= 0 || bits > 4096)
    return util::MakeError(
        "ACL GENPASS argument must be the number of bits for the output password, a positive number up to "
        "4096");
  // Rounds up to whole hex digits of four bits: 5 bits give 2 characters, 256 give 64, and the
  // limit of 4096 gives 1024.
  size_t chars = static_cast<size_t>((bits + 3) / 4);
  std::vector<unsigned char> raw(chars);
  if (!secureRandomBytes(raw.data(), raw.size())) return util::MakeError("ERR no secure random source");
  static constexpr char hex[] = "0123456789abcdef";
  out->clear();
  // Each byte's low four bits pick a character uniformly.
  for (unsigned char b : raw) out->push_back(hex[b & 0x0f]);
  return {};
}

void GetUserDescribeResp3(std::string_view name, Client* c) {
  User* u = ACLGetUserByName(name);
  if (!u) {
    AddReplyNull(c);
    return;
  }
  AddReplyMapLen(c, 5);
  AddReplyBulk(c, "flags");
  int n = 0;
  // Counted in a pass of its own because the set length goes out before its members.
  for (const ACLUserFlag& row : ACLUserFlags) n += u->HasUserFlag(row.flag) ? 1 : 0;
  AddReplySetLen(c, n);
  for (const ACLUserFlag& row : ACLUserFlags)
    if (u->HasUserFlag(row.flag)) AddReplyBulk(c, row.name);
  AddReplyBulk(c, "passwords");
  AddReplyArrayLen(c, static_cast<int64_t>(u->passwords.size()));
  for (const std::string& p : u->passwords) AddReplyBulk(c, p);
  AddReplyBulk(c, "commands");
  AddReplyBulk(c, u->aclDescribeUserCommandRules());
  auto list = [c](const char* key, bool all, const std::vector<util::Glob>& items) {
    AddReplyBulk(c, key);
    // Unrestricted access is shown as the single pattern "*", as the list itself is empty then.
    if (all) {
      AddReplyArrayLen(c, 1);
      AddReplyBulk(c, "*");
      return;
    }
    AddReplyArrayLen(c, static_cast<int64_t>(items.size()));
    for (const util::Glob& p : items) AddReplyBulk(c, p.Text());
  };
  list("keys", u->HasUserFlag(USER_FLAG_ALLKEYS), u->patterns);
  list("channels", u->HasUserFlag(USER_FLAG_ALLCHANNELS), u->channels);
}

}  // namespace velk::engine
