#include "engine/assembly/upcalls_install.h"

#include <string>
#include <string_view>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/block/block.h"
#include "engine/command/commands.h"
#include "engine/command/readworkers.h"
#include "engine/command/router.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/keyspace/prefetch.h"
#include "engine/persist/aof.h"
#include "engine/pubsub/pubsub.h"
#include "engine/repl/repl.h"

namespace velk::engine {

using define::USER_FLAG;
using define::USER_FLAG_ALLCHANNELS;
using define::USER_FLAG_ALLCOMMANDS;
using define::USER_FLAG_ALLKEYS;
using define::USER_FLAG_DISABLED;
using define::USER_FLAG_NOPASS;

void InstallEngineUpcalls() {
  Upcalls u;

  // net
  u.processCommand = processCommand;
  u.commandName = [](const Command* cmd) { return std::string_view(cmd->name); };
  u.PrefetchQueuedKeys = [](const Client* c, RequestScan* scan) { return PrefetchQueuedKeys(c, scan); };
  u.initCurrentReadonlyCmdPro = initCurrentReadonlyCmdPro;
  u.otherOnebyoneAndLrangeCurrentDeal = otherOnebyoneAndLrangeCurrentDeal;
  u.RemoveClientFromReadCmdLists = RemoveClientFromReadCmdLists;
  u.DefaultUserNeedsAuth = [] {
    // Before access control is set up the default user carries requirepass
    // as its password; without one it is a nopass user.
    User* user = DefaultUser();
    if (!user) return !CurrentConf()->RequirePass.empty();
    return !user->HasUserFlag(USER_FLAG_NOPASS) || user->HasUserFlag(USER_FLAG_DISABLED);
  };
  u.DefaultUser = [] { return DefaultUser(); };
  u.UnBlockClient = UnBlockClient;
  u.ReplyToBlockedClientTimedOut = ReplyToBlockedClientTimedOut;
  u.UnWatchAllKeys = UnWatchAllKeys;
  u.DiscardTransaction = DiscardTransaction;
  u.PubsubUnsubscribeAllChannels = PubsubUnsubscribeAllChannels;
  u.PubsubUnsubscribeAllPatterns = PubsubUnsubscribeAllPatterns;
  u.RemoveFromSlaves = RemoveFromSlaves;
  u.RefreshGoodSlavesCount = RefreshGoodSlavesCount;
  u.ReplicationFeedSlavesFromMasterStream = ReplicationFeedSlavesFromMasterStream;
  u.showLatestBacklog = showLatestBacklog;

  // dispatcher
  u.ACLCheckAllPerm = [](Client* c, Command* cmd, Argv argv, std::string* denied) {
    // A user holding every command, key and channel passes without a look
    // at the arguments.
    constexpr USER_FLAG all = USER_FLAG_ALLCOMMANDS | USER_FLAG_ALLKEYS | USER_FLAG_ALLCHANNELS;
    if (!c->user || (c->user->flags & all) == all) return static_cast<int>(define::ACL_OK);
    return ACLCheckAllPerm(c->user, *cmd, argv, denied);
  };
  u.AddACLLogEntry = AddACLLogEntry;
  u.ACLAuthenticateUser = [](Client* c, std::string_view user, std::string_view pass) {
    return ACLAuthenticateUser(c, user, pass) == define::C_OK;
  };
  u.QueueMultiCommand = QueueMultiCommand;
  u.BlockClient = BlockClient;
  u.handleClientsBlockedOnKeys = handleClientsBlockedOnKeys;
  u.CheckSlavesAndStale = CheckSlavesAndStale;
  u.feedAppendOnlyFile = feedAppendOnlyFile;
  u.ReplicationFeedSlaves = ReplicationFeedSlaves;
  u.FeedReplicationBacklog = FeedReplicationBacklog;

  InstallUpcalls(u);
}

}  // namespace velk::engine
