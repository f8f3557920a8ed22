// Every command the server understands: the rows of each family, registered
// in id order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/block/block.h"
#include "engine/cluster/cluster.h"
#include "engine/assembly/commands_table.h"
#include "engine/command/call.h"
#include "engine/keyspace/generic.h"
#include "engine/persist/persist.h"
#include "engine/pubsub/pubsub.h"
#include "engine/repl/repl.h"
#include "engine/script/script.h"
#include "engine/types/bitmap.h"
#include "engine/types/geo.h"
#include "engine/types/hash.h"
#include "engine/types/list.h"
#include "engine/types/loglog.h"
#include "engine/types/set.h"
#include "engine/types/sort.h"
#include "engine/types/stream.h"
#include "engine/types/string.h"
#include "engine/types/zset.h"

namespace velk::engine {

namespace {

// Splits on any whitespace, so repeated spaces give no empty words and blank text gives an empty
// vector.
std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

// The order of the calls is free, because CheckCommandRows sorts the rows by id. A new family has
// to be added here to reach the table.
CommandRows AllCommandRows() {
  CommandRows rows;
  RegisterConnectionCommands(rows);
  RegisterKeyspaceCommands(rows);
  RegisterPubSubCommands(rows);
  RegisterStringCommands(rows);
  RegisterBitmapCommands(rows);
  RegisterListCommands(rows);
  RegisterHashCommands(rows);
  RegisterSetCommands(rows);
  RegisterSortedSetCommands(rows);
  RegisterStreamCommands(rows);
  RegisterGeoCommands(rows);
  RegisterHyperLogLogCommands(rows);
  RegisterSortCommands(rows);
  RegisterAclCommands(rows);
  RegisterBlockingCommands(rows);
  RegisterScriptingCommands(rows);
  RegisterPersistCommands(rows);
  RegisterAdminCommands(rows);
  RegisterReplicationCommands(rows);
  RegisterClusterCommands(rows);
  return rows;
}

// Sorting first lets one comparison find both duplicates and gaps: ids 0, 1, 1, 2 fail at index 2
// with id 1 where 2 is expected, and ids 0, 1, 3 fail there with id 3. The sort is done in the
// caller's rows, so it also fixes the order in which populateCommandTable registers them.
std::string CheckCommandRows(CommandRows& rows) {
  std::sort(rows.rows.begin(), rows.rows.end(),
            [](const CommandRow& a, const CommandRow& b) { return a.id < b.id; });
  for (size_t i = 0; i < rows.rows.size(); i++) {
    const CommandRow& r = rows.rows[i];
    if (r.id != static_cast<int>(i))
      return "command table: " + std::string(r.name) + " has id " + std::to_string(r.id) +
             ", expected " + std::to_string(i);
    if (r.proc == nullptr) return "command table: " + std::string(r.name) + " has no handler";
  }
  // Rows missing at the end of the id range leave no gap, so the names the server relies on are
  // looked up one by one.
  for (std::string_view name : kRowNames)
    if (std::none_of(rows.rows.begin(), rows.rows.end(), [&](const CommandRow& r) { return r.name == name; }))
      return "command table: no row " + std::string(name) + ", which the server names itself";
  return "";
}

void populateCommandTable(CommandTable& t) {
  CommandRows rows = AllCommandRows();
  // The table is registered before anything is served: no partial table.
  if (std::string bad = CheckCommandRows(rows); !bad.empty()) {
    std::fprintf(stderr, "%s\n", bad.c_str());
    // Ends the process at once, without running static destructors or atexit handlers.
    std::_Exit(2);
  }
  for (const CommandRow& r : rows.rows) {
    Command* cmd = t.RegisterCommandWithGetKeysFunc(r.name, r.arity, splitWords(r.flags), r.firstKey, r.lastKey,
                                                    r.stepCount, r.proc, r.getKeys);
    // Set on the returned command because the registration call does not take these two.
    cmd->effectsFunc = r.effects;
    cmd->redactFunc = r.redact;
    if (r.member.Any()) t.SetMember(cmd, r.member);
  }
}

}  // namespace velk::engine
