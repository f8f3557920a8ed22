// The rows of the access control commands: name, arity, flags, key positions, handler.
#include "engine/command/command_rows.h"
#include "engine/acl/acl.h"

namespace velk::engine {

void RegisterAclCommands(CommandRows& rows) {
  // clang-format off
  static constexpr CommandRow kRows[] = {
      {  0, "ACL", -2, "admin no-script allow-loading allow-stale", 0, 0, 0, execACL, nullptr, nullptr, aclRedact},
      {  2, "AUTH", -2, "no-auth no-script allow-loading allow-stale fast @connection", 0, 0, 0, execAuth, nullptr, nullptr, authRedact},
  };
  // clang-format on
  AddCommandRows(rows, kRows);
}

}  // namespace velk::engine
