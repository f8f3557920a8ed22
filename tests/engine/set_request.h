#pragma once
// A client's request set as the parser leaves it, for tests that run a
// handler or the call path straight.
#include <string>
#include <vector>

#include "engine/command/commands.h"
#include "engine/command/call.h"
#include "util/text.h"

namespace velk::engine::testing {

// The request becomes `args`, of the command filed under the upper-case
// first word; false, and the request as it was, when no command is.
inline bool SetRequest(Client* c, const std::vector<std::string>& args) {
  Command* cmd = args.empty() ? nullptr : GetCmdByName(util::ToUpper(args[0]));
  if (!cmd) return false;
  RewriteClientCommandVector(c, *cmd, {args.begin() + 1, args.end()});
  return true;
}

}  // namespace velk::engine::testing
