// MONITOR and SLOWLOG.
#include "engine/admin/admin.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/strconv.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

// Setting CLIENT_SLAVE along with CLIENT_MONITOR is what makes a second MONITOR, or one sent by a
// replica, fail the check at the top. The list keeps a bare Client pointer, so the entry has to
// leave it before the client is freed.
void execMonitor(Client* c) {
  if (c->HasFlags(CLIENT_SLAVE)) {
    AddReplyError(c, "ERR ignore MONITOR if already slave or in monitor mode");
    return;
  }
  c->AddFlags(CLIENT_SLAVE | CLIENT_MONITOR);
  c->engine->monitor->monitors.push_back(c);
  log::Debug("Monitors add elem connId:", c->id);
  AddReply(c, Shared.OK);
}

namespace {

// The array length is reserved first and filled in last, because the log may hold fewer entries
// than asked for: with a count of 5 and 2 entries the length becomes 2. A zero or negative count
// stops the loop at once and answers an empty array.
void slowlogGet(Client* c) {
  int64_t count = 10;
  if (c->argc == 3 && !util::String2ll(c->argv[2], &count)) {
    AddReplyError(c, "ERR value is not an integer or out of range");
    return;
  }
  DeferredLen len = AddReplyDeferredLen(c);
  int64_t sent = 0;
  for (const SlowLogEntry* se : c->engine->slowLog) {
    if (sent >= count) break;
    AddReplyArrayLen(c, 6);
    AddReplyLongLong(c, se->id);
    AddReplyLongLong(c, se->time);
    AddReplyLongLong(c, se->duration);
    AddReplyArrayLen(c, static_cast<int64_t>(se->argv.size()));
    for (const std::string& a : se->argv) AddReplyBulk(c, a);
    AddReplyBulk(c, se->addr);
    AddReplyBulk(c, se->name);
    sent++;
  }
  SetDeferredArrayLen(c, len, sent);
}

}  // namespace

// Needs a subcommand, since argv[1] is read before argc is looked at. Each branch tests argc too,
// so SLOWLOG LEN with an extra word ends in the syntax error.
void execSlowLog(Client* c) {
  std::string_view sub = c->argv[1];
  if (c->argc == 2 && util::EqualFold(sub, "HELP")) {
    AddReplyHelp(c, {
                        "GET [<count>]",
                        "    Return top <count> entries from the slowlog (default: 10). Entries are",
                        "    made of:",
                        "    id, timestamp, time in microseconds, arguments array, client IP and port,",
                        "    client name",
                        "LEN",
                        "    Return the length of the slowlog.",
                        "RESET",
                        "    Reset the slowlog.",
                    });
  } else if (c->argc == 2 && util::EqualFold(sub, "RESET")) {
    SlowLogReset(*c->engine);
    AddReply(c, Shared.OK);
  } else if (c->argc == 2 && util::EqualFold(sub, "LEN")) {
    AddReplyLongLong(c, static_cast<int64_t>(c->engine->slowLog.size()));
  } else if ((c->argc == 2 || c->argc == 3) && util::EqualFold(sub, "GET")) {
    slowlogGet(c);
  } else {
    AddReplySubcommandSyntaxError(c);
  }
}

}  // namespace velk::engine
