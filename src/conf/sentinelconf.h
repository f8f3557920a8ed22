#pragma once
// The sentinel mode's configuration: the section record written to the
// file, the runtime record, and the text of a sentinel configuration file.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "conf/config.h"
#include "define/define.h"

namespace velk::conf {

struct sentinelConfig {
  StringList Bind;
  int64_t Port = 0;
  std::string LogLevel;
  std::string LogFile;
  StringList SentinelItems;

  const StringList& GetBind() const { return Bind; }
  int64_t GetPort() const { return Port; }
  const std::string& GetLogLevel() const { return LogLevel; }
  const std::string& GetLogFile() const { return LogFile; }
  const StringList& GetSentinelItems() const { return SentinelItems; }
};

struct SentinelConf {
  StringList Bind;
  int64_t Port = 0;
  define::LOG_LEVEL LogLevel = define::LEVEL_INFO;
  std::string LogFile;
  std::string Dir;
  // Statements of blank-separated words, each beginning with "sentinel".
  StringList SentinelItems;
};

// Both start absent; nothing in the data-server start-up fills them.
extern std::atomic<std::shared_ptr<sentinelConfig>> stnConfig;
extern std::atomic<std::shared_ptr<const SentinelConf>> GlobalSentinelConf;

// The "Sentinel:" section text; ends with the SentinelItems name line so
// that appended "    - \"...\"" lines become its items.
std::string rewriteSentinelSection(const sentinelConfig& s);
// The SSL section of `c`, one line feed, then the sentinel section.
std::string RewriteSentinelConfig(const Config& c, const sentinelConfig& s);
// Same over the process-wide records; an absent record writes an empty one.
std::string RewriteSentinelConfig();

// Reads the "Sentinel:" section of a YAML file into `out`; an absent
// section leaves `out` as it is.
Error ReadSentinelSection(const std::string& path, sentinelConfig* out);

// Checks `s` (ErrSntBind, ErrSntPort, ErrSntLogLevel) and builds the
// runtime record; Dir is the working directory.
Error loadSentinelConf(const sentinelConfig& s, std::shared_ptr<SentinelConf>* out);

}  // namespace velk::conf
