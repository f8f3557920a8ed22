// Connection commands: PING, ECHO, SELECT, HELLO and CLIENT.
#include <string>
#include <string_view>
#include <vector>

#include "conf/conf.h"
#include "engine/net/client.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/command/args.h"
#include "engine/net/networking.h"
#include "engine/net/reply.h"
#include "engine/command/call.h"
#include "engine/net/server.h"
#include "engine/net/pause.h"
#include "util/shared.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {


// Client kind by name, compared with case; -1 when unknown.
int getClientTypeByName(std::string_view name) {
  if (name == "normal") return CLIENT_TYPE_NORMAL;
  // Both spellings give the same kind, so a filter on either one selects the same clients.
  if (name == "slave" || name == "replica") return CLIENT_TYPE_SLAVE;
  if (name == "pubsub") return CLIENT_TYPE_PUBSUB;
  if (name == "master") return CLIENT_TYPE_MASTER;
  return -1;
}

// The name comes straight from the request, so it goes through SanitizeErrorText before it is put
// into the error line.
void replyUnknownClientType(Client* c, std::string_view name) {
  AddReplyErrorFormat(c, "Unknown client type '%s'", SanitizeErrorText(name).c_str());
}

}  // namespace

// True when the name was set or cleared; false after the name error.
bool clientSetNameOrReply(Client* c, std::string_view name) {
  // An empty name is the way to remove one; CLIENT GETNAME then answers null.
  if (name.empty()) {
    c->name.clear();
    return true;
  }
  // Every client description (CLIENT LIST, the ACL log) carries the name.
  if (name.size() > CLIENT_NAME_MAX_LEN) {
    // The limit counts bytes, and a name of exactly CLIENT_NAME_MAX_LEN bytes still passes.
    AddReplyErrorFormat(c, "Client names can be at most %zu bytes long.", CLIENT_NAME_MAX_LEN);
    return false;
  }
  for (char ch : name) {
    // Only the printable ASCII range 0x21 to 0x7E passes. Space (0x20), newline and DEL fall
    // outside it, and so does each byte of a multi-byte UTF-8 character, whether char is signed
    // (negative, below '!') or unsigned (above '~').
    if (ch < '!' || ch > '~') {
      AddReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
      return false;
    }
  }
  // Assigned only after the whole name has passed, so a refused name leaves the earlier one in
  // place.
  c->name.assign(name);
  return true;
}

void execPing(Client* c) {
  if (c->argc > 2) {
    AddReplyErrorFormat(c, "wrong number of arguments for '%s' command", "ping");
    return;
  }
  // A RESP2 subscriber gets a two-element array, the shape of its pub/sub messages. Under RESP3 a
  // subscriber gets the plain reply below.
  if (c->HasFlags(CLIENT_PUBSUB) && c->resp == 2) {
    // This raw header announces two elements and writes the first, so exactly one bulk must
    // follow: the argument, or an empty one when PING had none.
    AddReply(c, "*2\r\n$4\r\npong\r\n");
    if (c->argc == 1)
      AddReply(c, Shared.EmptyBulk);
    else
      AddReplyBulk(c, c->argv[1]);
    return;
  }
  if (c->argc == 1)
    AddReply(c, Shared.Pong);
  else
    AddReplyBulk(c, c->argv[1]);
}

// Reads argv[1] unchecked, so the argument count must have been checked before the call.
void execEcho(Client* c) { AddReplyBulk(c, c->argv[1]); }

void execSelect(Client* c) {
  int64_t id = 0;
  if (!util::String2ll(c->argv[1], &id)) {
    AddReplyError(c, "invalid DB index");
    return;
  }
  // In cluster mode only database 0 can be selected; SELECT 0 goes on to the normal path.
  if (CurrentConf()->ClusterEnabled && id != 0) {
    AddReplyError(c, "SELECT is not allowed in cluster mode");
    return;
  }
  // The range test must come before the cast: 4294967296 parses as an int64_t but would narrow to
  // 0 and select database 0. SelectDB then refuses an int that is not a valid index.
  if (id < INT32_MIN || id > INT32_MAX || !c->SelectDB(static_cast<int>(id)).ok()) {
    AddReplyError(c, "DB index is out of range");
    return;
  }
  AddReply(c, Shared.OK);
}

// Runs in a fixed order: version, options, authentication check, name, protocol switch, reply. An
// error at one of the checks returns before c->resp changes, so the client goes on with the
// protocol it had.
void execHello(Client* c) {
  int64_t ver = 0;
  int next = 1;
  if (c->argc >= 2) {
    if (!util::String2ll(c->argv[1], &ver)) {
      AddReplyError(c, "Protocol version is not an integer or out of range");
      return;
    }
    next = 2;
    // A given version is 2 or 3 after this test, so ver == 0 later can only mean that none was
    // given.
    if (ver < 2 || ver > 3) {
      AddReplyError(c, "-NOPROTO unsupported protocol version");
      return;
    }
  }
  // The name is set only once the client is authenticated.
  int nameAt = 0;
  // Here `more` is the number of words after option j; an option with too few values falls to the
  // syntax error. For HELLO 3 AUTH u p SETNAME n, argc is 7: at j=2 more is 4 and AUTH moves j to
  // 4, then at j=5 more is 1 and nameAt becomes 6.
  for (int j = next; j < c->argc; j++) {
    int more = c->argc - 1 - j;
    std::string_view opt = c->argv[j];
    if (util::EqualFold(opt, "AUTH") && more >= 2) {
      // AUTH is carried out during the walk, so it has already run when a later option turns out
      // to be wrong.
      if (up::ACLAuthenticateUser(c, c->argv[j + 1], c->argv[j + 2]) != define::C_OK) {
        AddReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
        return;
      }
      j += 2;
    } else if (util::EqualFold(opt, "SETNAME") && more >= 1) {
      // Only the position is kept, and the last SETNAME wins. Zero can mean "no name" because
      // argv[0] is the command itself.
      nameAt = ++j;
    } else {
      AddReplyErrorFormat(c, "Syntax error in HELLO option '%s'", SanitizeErrorText(opt).c_str());
      return;
    }
  }
  // Tested after the options so that an AUTH in this same call counts.
  if (!c->authenticated) {
    AddReplyError(c,
                  "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO AUTH "
                  "<user> <pass> option can be used to authenticate the client and select the RESP protocol "
                  "version at the same time");
    return;
  }
  // On failure the helper has already sent the error, so nothing more is added here.
  if (nameAt && !clientSetNameOrReply(c, c->argv[nameAt])) return;
  // Set before the reply is built, because the proto field below reports c->resp. Without a
  // version the current protocol stays.
  if (ver) c->resp = static_cast<int>(ver);
  Engine& e = *c->engine;
  auto cf = CurrentConf();
  // The length must match the pairs written below: server, version, proto, id and mode make 5, and
  // role, left out in sentinel mode, makes 6.
  AddReplyMapLen(c, e.sentinel_mode ? 5 : 6);
  AddReplyBulk(c, "server");
  AddReplyBulk(c, "velk");
  AddReplyBulk(c, "version");
  AddReplyBulk(c, "v2.0");
  AddReplyBulk(c, "proto");
  AddReplyLongLong(c, c->resp);
  AddReplyBulk(c, "id");
  AddReplyLongLong(c, c->id);
  AddReplyBulk(c, "mode");
  AddReplyBulk(c, e.sentinel_mode ? "sentinel" : cf->ClusterEnabled ? "cluster" : "standalone");
  if (!e.sentinel_mode) {
    AddReplyBulk(c, "role");
    AddReplyBulk(c, e.master_host.empty() ? "master" : "replica");
  }
}

// CLIENT subcommands.

namespace {

void clientList(Client* c) {
  // Here -1 means no filter, and it is also the lookup's answer for an unknown name; hence the
  // return below, without which a mistyped kind would list every client.
  int type = -1;
  if (c->argc == 4) {
    if (!util::EqualFold(c->argv[2], "TYPE")) {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
    type = getClientTypeByName(c->argv[3]);
    if (type == -1) {
      replyUnknownClientType(c, c->argv[3]);
      return;
    }
  } else if (c->argc != 2) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  // The lines are gathered into one string first, since the whole list goes out as a single
  // verbatim reply.
  std::string out;
  c->server->IterClients([&](int64_t, Client* other) {
    if (type == -1 || other->GetClientType() == type) {
      out += other->ClientInfoString();
      out += '\n';
    }
    return true;
  });
  AddReplyVerbatim(c, out, "txt");
}

// Only ON and a syntax error add a reply; OFF and SKIP are silent when accepted.
void clientReply(Client* c) {
  std::string_view mode = c->argv[2];
  if (util::EqualFold(mode, "ON")) {
    // The flags go before OK is added, so that they do not apply to this answer.
    c->RemoveFlags(CLIENT_REPLY_SKIP | CLIENT_REPLY_OFF);
    AddReply(c, Shared.OK);
  } else if (util::EqualFold(mode, "OFF")) {
    c->AddFlags(CLIENT_REPLY_OFF);
  } else if (util::EqualFold(mode, "SKIP")) {
    // SKIP changes nothing while OFF is set.
    if (!c->HasFlags(CLIENT_REPLY_OFF)) c->AddFlags(CLIENT_REPLY_SKIP_NEXT);
  } else {
    AddReply(c, Shared.SyntaxErr);
  }
}

// Has two forms. CLIENT KILL with just an address answers OK or an error and may hit the caller;
// option pairs answer with the number killed and spare the caller unless SKIPME no is given.
// Filters combine, so a client must match all of them, and a repeated option overrides the earlier
// one.
void clientKill(Client* c) {
  std::string_view addr;
  bool hasAddr = false;
  int type = -1;
  int64_t id = 0;
  bool skipme = true;
  if (c->argc == 3) {
    addr = c->argv[2];
    hasAddr = true;
    skipme = false;
  } else if (c->argc > 3) {
    for (int i = 2; i < c->argc; i += 2) {
      // Options come in pairs, so a last option without a value is a syntax error. All pairs are
      // parsed before any client is touched.
      if (i + 1 >= c->argc) {
        AddReply(c, Shared.SyntaxErr);
        return;
      }
      std::string_view opt = c->argv[i], val = c->argv[i + 1];
      if (util::EqualFold(opt, "ID")) {
        if (!util::String2ll(val, &id)) {
          AddReplyError(c, "ERR value is not an integer or out of range");
          return;
        }
      } else if (util::EqualFold(opt, "TYPE")) {
        type = getClientTypeByName(val);
        if (type == -1) {
          replyUnknownClientType(c, val);
          return;
        }
      } else if (util::EqualFold(opt, "ADDR")) {
        addr = val;
        hasAddr = true;
      } else if (util::EqualFold(opt, "SKIPME")) {
        if (util::EqualFold(val, "yes"))
          skipme = true;
        else if (util::EqualFold(val, "no"))
          skipme = false;
        else {
          AddReply(c, Shared.SyntaxErr);
          return;
        }
      } else {
        AddReply(c, Shared.SyntaxErr);
        return;
      }
    }
  } else {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  // Freeing unregisters the client: collect first.
  std::vector<Client*> victims;
  c->server->IterClients([&](int64_t, Client* other) {
    // The address is compared as a whole string with the peer id, port included.
    if (hasAddr && other->GetClientPeerId() != addr) return true;
    if (type != -1 && other->GetClientType() != type) return true;
    if (id != 0 && other->id != id) return true;
    if (other == c && skipme) return true;
    victims.push_back(other);
    return true;
  });
  int64_t killed = 0;
  for (Client* v : victims) {
    // The caller is only flagged, not freed, since c is still needed for the reply. With three
    // normal clients, caller included, TYPE normal SKIPME no answers 3, and without SKIPME it
    // answers 2.
    if (v == c)
      c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
    else
      FreeClient(v);
    killed++;
  }
  // A caller killing itself still gets this reply before it is closed.
  bool selfKilled = c->HasFlags(CLIENT_CLOSE_AFTER_REPLY);
  // The flag is lifted while the reply is added and set again on the last line, so no path between
  // may return early.
  if (selfKilled) c->RemoveFlags(CLIENT_CLOSE_AFTER_REPLY);
  if (c->argc == 3) {
    if (killed == 0)
      AddReplyError(c, "No such client");
    else
      AddReply(c, Shared.OK);
  } else {
    AddReplyLongLong(c, killed);
  }
  if (selfKilled) c->AddFlags(CLIENT_CLOSE_AFTER_REPLY);
}

// Without a reason the target is released as if its command had timed out.
void clientUnblock(Client* c) {
  bool asError = false;
  if (c->argc == 4) {
    if (util::EqualFold(c->argv[3], "TIMEOUT"))
      asError = false;
    else if (util::EqualFold(c->argv[3], "ERROR"))
      asError = true;
    else {
      AddReplyError(c, "CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
      return;
    }
  }
  int64_t id = 0;
  if (!util::String2ll(c->argv[2], &id)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return;
  }
  // An id that matches no client gives null here and ends in the 0 reply, not in an error.
  Client* target = c->server->LookupClientByID(id);
  // A client held by a pause is not blocked by a command of its own.
  if (target && target->HasFlags(CLIENT_BLOCKED) && target->btype != BLOCKED_PAUSE) {
    // The target gets its own answer first and is then unblocked; the caller gets 1 separately.
    if (asError)
      AddReplyError(target, "-UNBLOCKED client unblocked via CLIENT UNBLOCK");
    else
      up::ReplyToBlockedClientTimedOut(target);
    up::UnBlockClient(target);
    AddReply(c, Shared.One);
  } else {
    AddReply(c, Shared.Zero);
  }
}

void clientPause(Client* c) {
  int mode = CLIENT_PAUSE_ALL;
  if (c->argc == 4) {
    if (util::EqualFold(c->argv[3], "WRITE"))
      mode = CLIENT_PAUSE_WRITE;
    else if (!util::EqualFold(c->argv[3], "ALL")) {
      AddReplyError(c, "CLIENT PAUSE mode must be WRITE or ALL");
      return;
    }
  }
  int64_t end = 0;
  // The helper sends its own error. Mode and timeout are both parsed before the engine's state is
  // touched, so a bad request leaves a running pause as it was.
  if (getTimeoutFromObjectOrReply(c, c->argv[2], &end, UNIT_MILLISECONDS) != define::C_OK) return;
  Engine& e = *c->engine;
  // Mode and end time are each raised but not lowered, so overlapping pauses merge: a new one that
  // ends sooner does not shorten the current one. The mode test relies on the numeric order of the
  // CLIENT_PAUSE constants.
  if (mode > e.client_pause_type) e.client_pause_type = mode;
  if (end > e.client_pause_end_time) e.client_pause_end_time = end;
  if (e.in_exec) e.client_pause_in_transaction = true;
  AddReply(c, Shared.OK);
}

constexpr std::string_view kClientHelp[] = {
    "CACHING (YES|NO)",
    "    Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes.",
    "GETREDIR",
    "    Return the client ID we are redirecting to when tracking is enabled.",
    "GETNAME",
    "    Return the name of the current connection.",
    "ID",
    "    Return the ID of the current connection.",
    "INFO",
    "    Return information about the current client connection.",
    "KILL <ip:port>",
    "    Kill connection made from <ip:port>.",
    "KILL <option> <value> [<option> <value> [...]]",
    "    Kill connections. Options are:",
    "    * ADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made from the specified address",
    "    * LADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made to specified local address",
    "    * TYPE (normal|master|replica|pubsub)",
    "      Kill connections by type.",
    "    * USER <username>",
    "      Kill connections authenticated by <username>.",
    "    * SKIPME (YES|NO)",
    "      Skip killing current connection (default: yes).",
    "LIST [options ...]",
    "    Return information about client connections. Options:",
    "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
    "      Return clients of specified type.",
    "UNPAUSE",
    "    Stop the current client pause, resuming traffic.",
    "PAUSE <timeout> [WRITE|ALL]",
    "    Suspend all, or just write, clients for <timout> milliseconds.",
    "REPLY (ON|OFF|SKIP)",
    "    Control the replies sent to the current connection.",
    "SETNAME <name>",
    "    Assign the name <name> to the current connection.",
    "UNBLOCK <clientid> [TIMEOUT|ERROR]",
    "    Unblock the specified blocked client.",
    "TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
    "         [OPTIN] [OPTOUT]",
    "    Control server assisted client side caching.",
    "TRACKINGINFO",
    "    Report tracking status for the current connection.",
};

}  // namespace

// Subcommands are matched without regard to case, together with their word count, so a known name
// with a wrong count, such as CLIENT ID x, falls through to the final error. LIST and KILL are
// matched by name alone because they check argc themselves. Needs argv[1] to exist.
void execClient(Client* c) {
  std::string_view sub = c->argv[1];
  int argc = c->argc;
  if (argc == 2 && util::EqualFold(sub, "HELP")) {
    AddReplyHelp(c, kClientHelp);
  } else if (argc == 2 && util::EqualFold(sub, "ID")) {
    AddReplyLongLong(c, c->id);
  } else if (argc == 2 && util::EqualFold(sub, "INFO")) {
    AddReplyVerbatim(c, c->ClientInfoString() + "\n", "txt");
  } else if (util::EqualFold(sub, "LIST")) {
    clientList(c);
  } else if (argc == 3 && util::EqualFold(sub, "REPLY")) {
    clientReply(c);
  } else if (util::EqualFold(sub, "KILL")) {
    clientKill(c);
  } else if (argc == 3 && util::EqualFold(sub, "SETNAME")) {
    // OK is added only on success; on failure the helper has already replied.
    if (clientSetNameOrReply(c, c->argv[2])) AddReply(c, Shared.OK);
  } else if (argc == 2 && util::EqualFold(sub, "GETNAME")) {
    if (c->name.empty())
      AddReplyNull(c);
    else
      AddReplyBulk(c, c->name);
  } else if ((argc == 3 || argc == 4) && util::EqualFold(sub, "UNBLOCK")) {
    clientUnblock(c);
  } else if (argc == 2 && util::EqualFold(sub, "UNPAUSE")) {
    unpauseClients(*c->engine);
    AddReply(c, Shared.OK);
  } else if ((argc == 3 || argc == 4) && util::EqualFold(sub, "PAUSE")) {
    clientPause(c);
  } else {
    AddReplyErrorFormat(c, "Unknown subcommand or wrong number of arguments for '%s'.",
                        SanitizeErrorText(sub).c_str());
  }
}

}  // namespace velk::engine
