// Sentinel events: logged, and published to this sentinel's subscribers.
#include "engine/core/engine.h"
#include "engine/pubsub/pubsub.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"

namespace velk::engine {

namespace {

const char* kindWord(int flags) {
  if (flags & SRI_MASTER) return "master";
  if (flags & SRI_SLAVE) return "slave";
  if (flags & SRI_SENTINEL) return "sentinel";
  return "unknown";
}

std::string instancePrefix(const sentinelInstance* ri) {
  std::string out = kindWord(ri->flags);
  out += ' ' + ri->name + ' ' + ri->addr.ip + ' ' + std::to_string(ri->addr.port);
  // A replica or sentinel is followed by its master, giving for example "slave r1 IP 6380 @ m1 IP
  // 6379"; a master has no such tail.
  if (ri->master && !(ri->flags & SRI_MASTER)) {
    const sentinelInstance* m = ri->master;
    out += " @ " + m->name + ' ' + m->addr.ip + ' ' + std::to_string(m->addr.port);
  }
  return out;
}

// Replaces each "%s" and "%d" in turn with the next argument.
std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && (fmt[i + 1] == 's' || fmt[i + 1] == 'd')) {
      // With more placeholders than arguments the extra ones vanish from the text, and surplus
      // arguments are ignored. A "%s" inside an argument is not expanded, because only fmt is
      // scanned.
      if (next < args.size()) out += args[next++];
      i++;
      continue;
    }
    out += fmt[i];
  }
  return out;
}

}  // namespace

std::string sentinelEventMessage(const sentinelInstance* ri, const std::string& fmt,
                                 const std::vector<std::string>& args) {
  std::string_view rest = fmt;
  std::string out;
  // "%@" counts only at the very start and with an instance; otherwise it stays in the text, as
  // formatArgs knows just %s and %d. "%@ #quorum %d/%d" with 2 and 2 ends in "#quorum 2/2".
  if (ri && rest.starts_with("%@")) {
    out = instancePrefix(ri);
    rest.remove_prefix(2);
  }
  out += formatArgs(rest, args);
  return out;
}

void sentinelEvent(sentinelLevel level, const std::string& type, const sentinelInstance* ri,
                   const std::string& fmt, const std::vector<std::string>& args) {
  // A debug event is only a log line: nothing to make while Debug is off.
  if (level == sentinelLevel::Debug && !log::Enabled(define::LEVEL_DEBUG)) return;
  std::string msg = sentinelEventMessage(ri, fmt, args);
  switch (level) {
    case sentinelLevel::Debug:
      log::Debug(type, " ", msg);
      return;
    case sentinelLevel::Info:
      log::Info(type, " ", msg);
      break;
    case sentinelLevel::Warn:
      log::Warn(type, " ", msg);
      break;
  }
  // Info and Warn events get here and are published under their type; Debug has returned above.
  if (globalEngine) pubsubPublishMessage(*globalEngine, type, msg);
}

}  // namespace velk::engine
