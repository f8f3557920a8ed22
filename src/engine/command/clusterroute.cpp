// The dispatcher's cluster gate: which commands are checked for their keys'
// owner before they run.
#include "conf/conf.h"
#include "engine/command/commands.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/client.h"

namespace velk::engine {

bool Engine::ClusterEnablePerformHere(Client* c) {
  auto cf = CurrentConf();
  if (!cf->ClusterEnabled) return true;
  if (c->HasFlags(CLIENT_MASTER)) return true;
  if (c->HasFlags(CLIENT_LUA) && script_run.caller && script_run.caller->HasFlags(CLIENT_MASTER)) return true;
  const Command* cmd = c->cmd;
  if (cmd && cmd->getKeysFunc == nullptr && cmd->firstKey == 0 && !cmd->HasFlags(define::CMD_TX_EXEC)) return true;
  return up::clusterPerformHere(*this, c);
}

}  // namespace velk::engine
