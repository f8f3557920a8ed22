// Keyspace notifications.
#include "engine/keyspace/notify.h"

#include <charconv>
#include <string>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/keyspace/entry.h"
#include "engine/core/upcalls.h"

namespace velk::engine {

namespace {

// "__<kind>@<db>__:<suffix>"
std::string channelName(std::string_view kind, int dbid, std::string_view suffix) {
  // An int needs at most 11 characters, sign included, so the conversion cannot run out of room.
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, dbid);
  std::string ch;
  // The fixed characters take 6 bytes and the number up to 11, so 24 spare bytes avoid a second
  // allocation.
  ch.reserve(kind.size() + suffix.size() + 24);
  ch.append("__").append(kind).append("@").append(num, r.ptr).append("__:").append(suffix);
  return ch;
}

}  // namespace

// The two tests are independent, so one change may go out twice, with key and event swapping
// places between channel name and message.
void publishKeyspaceEvent(Engine& e, int flags, std::string_view event, std::string_view key, int dbid) {
  if (flags & define::NOTIFY_KEYSPACE) up::pubsubPublishMessage(e, channelName("keyspace", dbid, key), event);
  if (flags & define::NOTIFY_KEYEVENT) up::pubsubPublishMessage(e, channelName("keyevent", dbid, event), key);
}

}  // namespace velk::engine
