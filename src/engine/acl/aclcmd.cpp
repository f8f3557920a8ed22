// The ACL and AUTH commands, and the installation of access control.
#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "util/shared.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

using namespace define;
using util::Shared;

namespace {


// Runs the error text through SanitizeErrorText before it goes out, since such a text can quote
// what the client or the ACL file supplied.
void replyErr(Client* c, const util::Error& err) { AddReplyError(c, SanitizeErrorText(err.Text())); }

// Applies the rule words to a copy of the user, or to a fresh one, and installs the result only
// when every word was accepted. A bad third word therefore leaves the registered user exactly as
// it was, although the first two words had already changed the copy.
void aclSetUser(Client* c) {
  std::string_view name = c->argv[2];
  // ACLSaveString writes one user per line with words split by spaces, so a name holding a space
  // or a newline could not be read back by parseUsers.
  if (name.find(' ') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.find('\n') != std::string_view::npos) {
    AddReplyError(c, "Usernames can't contain space or null characters");
    return;
  }
  User* existing = ACLGetUserByName(name);
  std::unique_ptr<User> u = existing ? ACLCopyUser(*existing) : NewUser(name);
  for (int j = 3; j < c->argc; j++) {
    if (util::Error err = u->ACLSetUser(c->argv[j]); !err.ok()) {
      replyErr(c, err);
      return;
    }
  }
  // Has to run before the assignment below, because it compares the old channels still held by
  // `existing` with the new ones. A user who now has every channel cannot lose a subscription, so
  // the call is skipped.
  if (existing && !u->HasUserFlag(USER_FLAG_ALLCHANNELS)) ACLKillPubsubClientsIfNeeded(*existing, u->channels, c);
  // Assigns into the existing object instead of replacing it: connections and Acl().defaultUser
  // hold raw pointers to it, and they see the new rules at once.
  if (existing)
    *existing = std::move(*u);
  else
    Acl().users.emplace(std::string(name), std::move(u));
  AddReply(c, Shared.OK);
}

void aclDelUser(Client* c) {
  std::vector<std::string_view> names(c->argv + 2, c->argv + c->argc);
  util::Error err;
  // A negative count means the list contained "default", and `err` then holds the text to send.
  int n = DelUser(names, c, &err);
  if (n < 0) {
    replyErr(c, err);
    return;
  }
  AddReplyLongLong(c, n);
}

void aclList(Client* c) {
  std::vector<std::string> lines = ACLList();
  AddReplyArrayLen(c, static_cast<int64_t>(lines.size()));
  for (const std::string& l : lines) AddReplyBulk(c, l);
}

void aclUsers(Client* c) {
  const auto& users = Acl().users;
  AddReplyArrayLen(c, static_cast<int64_t>(users.size()));
  for (const auto& [name, u] : users) AddReplyBulk(c, name);
}

void aclSave(Client* c) {
  if (util::Error err = ACLSaveFile(CurrentConf()->ACLFile); !err.ok()) {
    replyErr(c, err);
    return;
  }
  AddReply(c, Shared.OK);
}

// A load that fails leaves the current users in place, because ACLLoad parses the whole file into
// a separate registry before it commits anything.
void aclLoad(Client* c) {
  if (util::Error err = ACLLoad(c); !err.ok()) {
    replyErr(c, err);
    return;
  }
  AddReply(c, Shared.OK);
}

void aclCat(Client* c) {
  std::string out;
  // An empty category stands for the form without an argument. ACLCat fills `out` with finished
  // protocol text, so it is sent below as it is and not wrapped in a bulk reply.
  if (util::Error err = ACLCat(c->argc == 3 ? c->argv[2] : std::string_view(), &out); !err.ok()) {
    replyErr(c, err);
    return;
  }
  AddReply(c, out);
}

void aclGenPass(Client* c) {
  int64_t bits = 256;
  if (c->argc == 3 && !util::String2ll(c->argv[2], &bits)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return;
  }
  std::string pass;
  if (util::Error err = GenPass(bits, &pass); !err.ok()) {
    replyErr(c, err);
    return;
  }
  AddReplyBulk(c, pass);
}

void aclLog(Client* c) {
  // GetACLLog takes a negative count as "all entries", which makes -1 the default when no count is
  // given.
  int64_t count = -1;
  if (c->argc == 3) {
    if (util::EqualFold(c->argv[2], "RESET")) {
      ACLLogClear();
      AddReply(c, Shared.OK);
      return;
    }
    if (!util::String2ll(c->argv[2], &count)) {
      AddReplyError(c, "ERR value is not an integer or out of range");
      return;
    }
  }
  AddReply(c, GetACLLog(count));
}

void aclWhoAmI(Client* c) {
  if (!c->user) {
    AddReplyNull(c);
    return;
  }
  AddReplyBulk(c, c->user->name);
}

void aclHelp(Client* c) {
  AddReplyHelp(c, {
                      "CAT [<category>]",
                      "    List all commands that belong to <category>, or all command categories",
                      "    when no category is specified.",
                      "DELUSER <username> [<username> ...]",
                      "    Delete a list of users.",
                      "GETUSER <username>",
                      "    Get the user's details.",
                      "GENPASS [<bits>]",
                      "    Generate a secure 256-bit user password. The optional `bits` argument can",
                      "    be used to specify a different size.",
                      "LIST",
                      "    Show users details in config file format.",
                      "LOAD",
                      "    Reload users from the ACL file.",
                      "LOG [<count> | RESET]",
                      "    Show the ACL log entries.",
                      "SAVE",
                      "    Save the current config to the ACL file.",
                      "SETUSER <username> <attribute> [<attribute> ...]",
                      "    Create or modify a user with the specified attributes.",
                      "USERS",
                      "    List all the registered usernames.",
                      "WHOAMI",
                      "    Return the current connection username.",
                  });
}

struct AclSub {
  std::string_view name;
  int minArgs, maxArgs;  // counts include ACL and the subcommand; -1: no maximum
  void (*proc)(Client* c);
};

// Both limits count the whole command line: ACL GETUSER bob has argc 3 and fits {3, 3}, while ACL
// GENPASS fits {2, 3} with or without its bits argument.
constexpr AclSub kAclSubs[] = {
    {"SETUSER", 3, -1, aclSetUser},
    {"DELUSER", 3, -1, aclDelUser},
    {"GETUSER", 3, 3, [](Client* c) { GetUserDescribeResp3(c->argv[2], c); }},
    {"LIST", 2, 2, aclList},
    {"USERS", 2, 2, aclUsers},
    {"SAVE", 2, 2, aclSave},
    {"LOAD", 2, 2, aclLoad},
    {"CAT", 2, 3, aclCat},
    {"GENPASS", 2, 3, aclGenPass},
    {"LOG", 2, 3, aclLog},
    {"HELP", 2, 2, aclHelp},
    {"WHOAMI", 2, 2, aclWhoAmI},
};

}  // namespace

void execACL(Client* c) {
  std::string_view sub = c->argv[1];
  for (const AclSub& s : kAclSubs) {
    if (!util::EqualFold(sub, s.name)) continue;
    // A known subcommand with the wrong number of words leaves the loop and gets the same syntax
    // error as an unknown one. The handlers rely on this check when they index argv[2].
    if (c->argc < s.minArgs || (s.maxArgs >= 0 && c->argc > s.maxArgs)) break;
    s.proc(c);
    // DELUSER or LOAD may have removed the caller's own user, in which case
    // aclFreeUserAndKillClients set this flag. The handler has queued its reply by now, so the
    // flag is exchanged for the one that closes the connection after the reply is written.
    if (c->HasFlags(CLIENT_CLOSE_AFTER_COMMAND)) {
      c->RemoveFlags(CLIENT_CLOSE_AFTER_COMMAND);
      c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
    }
    return;
  }
  AddReplySubcommandSyntaxError(c);
}

void execAuth(Client* c) {
  if (c->argc > 3) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  // AUTH with one argument is a password for the user "default"; with two, the first is the user
  // name and the second the password.
  std::string_view user = "default", pass = c->argv[1];
  if (c->argc == 2) {
    // Without this test the login would succeed with whatever password was sent, as
    // ACLCheckUserCredentials accepts anything for a NOPASS user.
    if (DefaultUser()->HasUserFlag(USER_FLAG_NOPASS)) {
      AddReplyError(c,
                    "AUTH <password> called without any password configured for the default user.Are you "
                    "sure your configurate is correct?");
      return;
    }
  } else {
    user = c->argv[1];
    pass = c->argv[2];
  }
  // A failed attempt has already been written to the ACL log by ACLAuthenticateUser, so only the
  // reply is left to do here.
  if (ACLAuthenticateUser(c, user, pass) == C_OK) {
    AddReply(c, Shared.OK);
    return;
  }
  AddReplyError(c, "-WRONGPASS invalid username-password pair or user is disable.");
}

}  // namespace velk::engine
