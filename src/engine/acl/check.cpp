// Permission checks, authentication, the ACL log, and the connections of
// deleted or narrowed users.
#include <algorithm>
#include <vector>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/net/client.h"
#include "engine/types/sort.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using namespace define;

namespace {

// One matching pattern is enough, and a user without patterns is refused every key. The ALLKEYS
// flag is not looked at here; callers test it first.
bool keyAllowed(const User& u, std::string_view key) {
  for (const util::Glob& p : u.patterns)
    if (p.Match(key)) return true;
  return false;
}

// Takes the second word as the subcommand and looks it up under the command's id. It only matters
// when the command's bit is clear, and a call without a second word cannot pass this way.
bool subcommandAllowed(const User& u, const Command& cmd, Argv argv) {
  if (argv.size() < 2) return false;
  auto it = u.allowedSubcommands.find(cmd.id);
  if (it == u.allowedSubcommands.end()) return false;
  return std::find(it->second.begin(), it->second.end(), argv[1]) != it->second.end();
}

// Equal-length digests compared without an early exit.
bool digestEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects the differing bits of all positions, so the running time does not tell where the
  // first difference is. For example 'a' ^ 'b' is 0x61 ^ 0x62 = 0x03, and once such a bit is in
  // `diff` no later equal byte can clear it.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Checks the command first and the keys second, so a call that fails both is reported as a command
// refusal. `denied` may be null and is filled for a refused key only; a command refusal leaves it
// untouched.
int ACLCheckCommandPerm(const User& u, const Command& cmd, Argv argv, std::string* denied) {
  // Any one of four grants is enough: the ALLCOMMANDS flag, a command marked CMD_NO_AUTH, the
  // command's own bit, or a permitted subcommand.
  if (!u.HasUserFlag(USER_FLAG_ALLCOMMANDS) && !cmd.HasFlags(CMD_NO_AUTH) && !u.CommandBit(cmd.id) &&
      !subcommandAllowed(u, cmd, argv))
    return ACL_DENIED_CMD;
  if (u.HasUserFlag(USER_FLAG_ALLKEYS)) return ACL_OK;
  bool allowed = ForEachKeyPos(cmd, argv, [&](int pos) {
    std::string_view key = argv[static_cast<size_t>(pos)];
    if (keyAllowed(u, key)) return true;
    if (denied) *denied = key;
    return false;
  });
  return allowed ? ACL_OK : ACL_DENIED_KEY;
}

// With `literal` set the item is itself a pattern and must equal an allowed pattern's text. Given
// the allowed pattern news.*, the channel news.sport passes by matching, the pattern news.* passes
// literally, and the pattern news.s* is refused although it is narrower.
int aclCheckPubsubChannelPerm(std::string_view item, const std::vector<util::Glob>& allowed, bool literal) {
  for (const util::Glob& p : allowed) {
    if (literal ? p.Text() == item : p.Match(item)) return ACL_OK;
  }
  return ACL_DENIED_CHANNEL;
}

// Every item must pass; the first one that does not is put into `denied` and ends the check.
int ACLCheckPubsubPerm(const User& u, Argv items, bool literal, std::string* denied) {
  if (u.HasUserFlag(USER_FLAG_ALLCHANNELS)) return ACL_OK;
  for (std::string_view it : items) {
    if (aclCheckPubsubChannelPerm(it, u.channels, literal) == ACL_OK) continue;
    if (denied) *denied = it;
    return ACL_DENIED_CHANNEL;
  }
  return ACL_OK;
}

int ACLCheckAllPerm(const User* u, const Command& cmd, Argv argv, std::string* denied) {
  if (!u) return ACL_OK;
  if (int r = ACLCheckCommandPerm(*u, cmd, argv, denied); r != ACL_OK) return r;
  // SORT's BY and GET patterns read keys no key right can cover.
  if (!u->HasUserFlag(USER_FLAG_ALLKEYS) && cmd.HasFlags(CMD_KEY_PATTERNS)) {
    // A result of zero or more is the index in argv of the offending pattern, which is reported as
    // the refused key.
    if (int p = sortUncheckedKeyPattern(argv); p >= 0) {
      if (denied) *denied = argv[static_cast<size_t>(p)];
      return ACL_DENIED_KEY;
    }
  }
  // The length test also guards the subspan calls below, which need at least one word after the
  // command name.
  if (u->HasUserFlag(USER_FLAG_ALLCHANNELS) || argv.size() < 2) return ACL_OK;
  // The three flags say which words name channels: only the first argument, all arguments, or all
  // arguments as patterns. Patterns are the one case compared literally.
  if (cmd.HasFlags(CMD_CHANNEL_ARG)) return ACLCheckPubsubPerm(*u, argv.subspan(1, 1), false, denied);
  if (cmd.HasFlags(CMD_CHANNEL_ARGS)) return ACLCheckPubsubPerm(*u, argv.subspan(1), false, denied);
  if (cmd.HasFlags(CMD_PATTERN_ARGS)) return ACLCheckPubsubPerm(*u, argv.subspan(1), true, denied);
  return ACL_OK;
}

bool ACLCheckUserCredentials(std::string_view user, std::string_view pass) {
  User* u = ACLGetUserByName(user);
  // A disabled user is turned away before NOPASS is considered, so disabling wins over having no
  // password.
  if (!u || u->HasUserFlag(USER_FLAG_DISABLED)) return false;
  if (u->HasUserFlag(USER_FLAG_NOPASS)) return true;
  std::string digest = util::AclHashPassword(pass);
  bool match = false;
  // Uses |= so that all stored digests are compared even after one has matched.
  for (const std::string& d : u->passwords) match |= digestEqual(d, digest);
  return match;
}

int ACLCheckAllPerm(Client* c, Command* cmd, Argv argv, std::string* denied) {
  constexpr USER_FLAG all = USER_FLAG_ALLCOMMANDS | USER_FLAG_ALLKEYS | USER_FLAG_ALLCHANNELS;
  // The mask must be present in full: a user with two of the three flags still goes through the
  // complete check.
  if (!c->user || (c->user->flags & all) == all) return ACL_OK;
  return ACLCheckAllPerm(c->user, *cmd, argv, denied);
}

// On success the connection points at the registry's own User object, so later rule changes reach
// it without a new login. On failure its previous user and authenticated state stay as they were,
// and the attempt is logged.
int ACLAuthenticateUser(Client* c, std::string_view user, std::string_view pass) {
  if (ACLCheckUserCredentials(user, pass)) {
    c->authenticated = true;
    c->user = ACLGetUserByName(user);
    return C_OK;
  }
  AddACLLogEntry(c, "", ACL_DENIED_AUTH, user);
  return C_ERR;
}

// The ACL log.

void AddACLLogEntry(Client* c, std::string_view object, int reason, std::string_view user) {
  ACLLogEntry le;
  le.reason = reason;
  // A failed login is logged under the name that was tried, other refusals under the connection's
  // current user. The view refers to a temporary string that lives only until the end of this
  // statement, so it must not be moved into a local string_view.
  le.username = util::BoundedText(reason == ACL_DENIED_AUTH ? user : std::string_view(c->user ? c->user->name : ""),
                                  ACL_LOG_MAX_OBJECT);
  le.ctime = util::MsTime() / 1000;
  if (reason == ACL_DENIED_AUTH)
    le.object = "AUTH";
  else if (reason == ACL_DENIED_CMD)
    le.object = c->cmd ? c->cmd->name : std::string();
  else
    le.object = util::BoundedText(object, ACL_LOG_MAX_OBJECT);
  le.cinfo = util::BoundedText(c->ClientInfoString(), ACL_LOG_MAX_CLIENT_INFO);
  // MULTI is tested first, so a client with both flags is logged as "multi".
  le.context = c->HasFlags(CLIENT_MULTI) ? ACL_LOG_CTX_MULTI
               : c->HasFlags(CLIENT_LUA) ? ACL_LOG_CTX_LUA
                                         : ACL_LOG_CTX_TOPLEVEL;

  // Repeated refusals are folded into one entry. Only the newest ACL_LOG_GROUPING_SCAN entries are
  // looked at, which bounds the work per refusal however long the log is.
  auto& log = Acl().log;
  int seen = 0;
  for (auto it = log.begin(); it != log.end() && seen < ACL_LOG_GROUPING_SCAN; ++it, ++seen) {
    if (it->reason != le.reason || it->context != le.context || it->object != le.object ||
        it->username != le.username || std::llabs(it->ctime - le.ctime) > ACL_LOG_GROUPING_MAX_TIME_DELTA)
      continue;
    it->count++;
    it->ctime = le.ctime;
    it->cinfo = std::move(le.cinfo);
    // Relinks the list node at the front without copying it, which keeps the log newest first.
    log.splice(log.begin(), log, it);
    return;
  }
  log.push_front(std::move(le));
  // Trims from the oldest end after an insertion. A limit of 0, or a negative one, which counts as
  // 0, drops even the entry just added.
  const int64_t maxLen = CurrentConf()->ACLLogMaxLen;
  while (static_cast<int64_t>(log.size()) > std::max<int64_t>(maxLen, 0)) log.pop_back();
}

namespace {

// Writes a length-prefixed string: "key" becomes $3, CRLF, key, CRLF. The length is in bytes, so
// the text may itself contain line breaks.
void appendBulk(std::string* out, std::string_view s) {
  *out += "$" + std::to_string(s.size()) + "\r\n";
  out->append(s);
  *out += "\r\n";
}

std::string_view reasonName(int r) {
  switch (r) {
    case ACL_DENIED_CMD: return "command";
    case ACL_DENIED_KEY: return "key";
    case ACL_DENIED_AUTH: return "auth";
    case ACL_DENIED_CHANNEL: return "channel";
    default: return "unknown";
  }
}

std::string_view contextName(int ctx) {
  switch (ctx) {
    case ACL_LOG_CTX_TOPLEVEL: return "toplevel";
    case ACL_LOG_CTX_LUA: return "lua";
    case ACL_LOG_CTX_MULTI: return "multi";
    default: return "unknown";
  }
}

}  // namespace

std::string GetACLLog(int64_t count) {
  const auto& log = Acl().log;
  int64_t n = static_cast<int64_t>(log.size());
  // A negative or too large count means the whole log: with 5 entries, both -1 and 20 give 5. The
  // loop below relies on this, as it advances `it` without testing for the end.
  if (count < 0 || count > n) count = n;
  std::string out = "*" + std::to_string(count) + "\r\n";
  int64_t now = util::MsTime() / 1000;
  auto it = log.begin();
  for (int64_t i = 0; i < count; i++, ++it) {
    // Seven name and value pairs make 14 elements; a field added below must raise this number by
    // two, or the client misreads the rest of the reply.
    out += "*14\r\n";
    appendBulk(&out, "count");
    out += ":" + std::to_string(it->count) + "\r\n";
    appendBulk(&out, "reason");
    appendBulk(&out, reasonName(it->reason));
    appendBulk(&out, "context");
    appendBulk(&out, contextName(it->context));
    appendBulk(&out, "object");
    appendBulk(&out, it->object);
    appendBulk(&out, "username");
    appendBulk(&out, it->username);
    appendBulk(&out, "age-seconds");
    appendBulk(&out, std::to_string(now - it->ctime));
    appendBulk(&out, "client-info");
    appendBulk(&out, it->cinfo);
  }
  return out;
}

void ACLLogClear() { Acl().log.clear(); }

std::string_view ACLDeniedReason(int code) {
  switch (code) {
    case ACL_DENIED_CMD: return "no permission to execute the command or subcommand";
    case ACL_DENIED_KEY: return "no permission to touch the specified keys";
    case ACL_DENIED_CHANNEL: return "no permission to access one of the channels used as arguments";
    default: return "no permission";
  }
}

// Connections.

namespace {

// Gathers the clients into a separate vector, so callers can free them without disturbing the
// server's iteration. Comparing names as well as pointers also finds clients when `u` is a
// different object of the same name. Without an engine or server the result is empty.
std::vector<Client*> clientsOf(const User* u) {
  std::vector<Client*> out;
  Engine* e = globalEngine;
  if (!e || !e->server) return out;
  e->server->IterClients([&](int64_t, Client* c) {
    if (c->user == u || (c->user && c->user->name == u->name)) out.push_back(c);
    return true;
  });
  return out;
}

}  // namespace

// Every connection of the removed user closes; until then it holds a user
// that may run nothing, never the default user.
void aclFreeUserAndKillClients(User* u, Client* caller) {
  Engine* e = globalEngine;
  // The client whose command is running takes precedence over `caller`, which is used when the
  // server reports none.
  Client* current = e && e->server && e->server->current_client ? e->server->current_client : caller;
  User* removed = &Acl().removed;
  for (Client* c : clientsOf(u)) {
    // Must happen before the User is destroyed, which commitUsers does right after this call;
    // otherwise the connection would keep a dangling pointer.
    c->user = removed;
    c->authenticated = false;
    // The running command still queues its reply; the connection closes
    // once that reply is written.
    if (c == current)
      c->AddFlags(CLIENT_CLOSE_AFTER_COMMAND);
    else
      FreeClientAsync(c);
  }
  // A running script of that user goes on without its rights.
  if (e && e->script_run.client && e->script_run.client->user == u) e->script_run.client->user = removed;
}

void ACLKillPubsubClientsIfNeeded(const User& before, const std::vector<util::Glob>& newChannels, Client*) {
  // Access shrinks when the old user had every channel or when one of its patterns is absent from
  // the new list. Going from {a*, b*} to {a*} shrinks, going from {a*} to {a*, c*} does not and
  // ends here. The caller has already ruled out that the new rules allow all channels.
  bool shrinks = before.HasUserFlag(USER_FLAG_ALLCHANNELS) ||
                 std::any_of(before.channels.begin(), before.channels.end(), [&](const util::Glob& p) {
                   return std::find(newChannels.begin(), newChannels.end(), p) == newChannels.end();
                 });
  if (!shrinks) return;
  for (Client* c : clientsOf(&before)) {
    if (c->GetClientType() != CLIENT_TYPE_PUBSUB) continue;
    bool refused = false;
    // Subscribed patterns are compared literally and channels by matching, the same rules as when
    // subscribing. One refused subscription is enough to close the connection.
    for (const std::string& p : c->pubsub_patterns)
      if (aclCheckPubsubChannelPerm(p, newChannels, true) != ACL_OK) refused = true;
    if (!refused)
      for (const std::string& ch : c->pubsub_channels)
        if (aclCheckPubsubChannelPerm(ch, newChannels, false) != ACL_OK) refused = true;
    if (refused) FreeClient(c);
  }
}

}  // namespace velk::engine
