// The rows of the publish/subscribe commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/pubsub/pubsub.h"

namespace velk::engine {

// Hands the command table its rows from a static constexpr array. The handlers rely on the arity
// given here: 3 for PUBLISH lets execPublish read argv[1] and argv[2] unchecked, and -2 for PUBSUB
// guarantees a subcommand name. The -1 of the two unsubscribe commands admits the bare form, which
// drops every channel or every pattern.
void RegisterPubSubCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {109, "PSUBSCRIBE", -2, "pubsub no-script allow-loading allow-stale subscribes subscribed pattern-args", 0, 0, 0, execPSubscribe, nullptr},
      {111, "PUBLISH", 3, "pubsub allow-loading allow-stale fast may-replicate channel-arg", 0, 0, 0, execPublish, nullptr},
      {112, "PUBSUB", -2, "pubsub allow-loading allow-stale random", 0, 0, 0, execPubsub, nullptr},
      {113, "PUNSUBSCRIBE", -1, "pubsub no-script allow-loading allow-stale subscribed", 0, 0, 0, execPUnSubscribe, nullptr},
      {152, "SUBSCRIBE", -2, "pubsub no-script allow-loading allow-stale subscribes subscribed channel-args", 0, 0, 0, execSubscribe, nullptr},
      {165, "UNSUBSCRIBE", -1, "pubsub no-script allow-loading allow-stale subscribed", 0, 0, 0, execUnSubscribe, nullptr},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
