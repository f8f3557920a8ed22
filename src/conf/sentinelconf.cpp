#include "conf/sentinelconf.h"

#include "conf/conf.h"
#include "util/util.h"

namespace velk::conf {

std::atomic<std::shared_ptr<sentinelConfig>> stnConfig;
std::atomic<std::shared_ptr<const SentinelConf>> GlobalSentinelConf;

std::string rewriteSentinelSection(const sentinelConfig& s) {
  std::string out = "Sentinel:\n";
  out += "  # Addresses to listen on, IPv4 or IPv6; several may be given\n";
  out += "  Bind:\n";
  for (auto& b : s.Bind) out += "    - " + quoteYAML(b) + "\n";
  out += "  # Port to listen on\n";
  out += "  Port: " + std::to_string(s.Port) + "\n";
  out += "  # Lowest level written to the log: debug, info, warn, error or fatal\n";
  out += "  LogLevel: " + quoteYAML(s.LogLevel) + "\n";
  out += "  # Log file path; empty means no log file\n";
  out += "  LogFile: " + quoteYAML(s.LogFile) + "\n";
  out += "  # Sentinel statements, one per item\n";
  out += "  SentinelItems:\n";
  return out;
}

std::string RewriteSentinelConfig(const Config& c, const sentinelConfig& s) {
  return RewriteSection(c, Sec::SSL, "") + "\n" + rewriteSentinelSection(s);
}

std::string RewriteSentinelConfig() {
  static const Config emptyConfig{};
  auto s = stnConfig.load();
  const Config& c = HaveConfig() ? GetConfig() : emptyConfig;
  return RewriteSentinelConfig(c, s ? *s : sentinelConfig{});
}

Error loadSentinelConf(const sentinelConfig& s, std::shared_ptr<SentinelConf>* out) {
  for (auto& b : s.Bind)
    if (!IsIP(b)) return ErrSntBind;
  if (!IsPort(s.Port)) return ErrSntPort;
  std::string lv = read::ToLower(s.LogLevel);
  if (lv != "debug" && lv != "info" && lv != "warn" && lv != "error" && lv != "fatal") return ErrSntLogLevel;
  auto r = std::make_shared<SentinelConf>();
  r->Bind = s.Bind;
  r->Port = s.Port;
  r->LogLevel = util::StringToLogLevel(lv);
  r->LogFile = s.LogFile;
  if (Error e = absPath("", &r->Dir)) return e;
  r->SentinelItems = s.SentinelItems;
  *out = std::move(r);
  return {};
}

}  // namespace velk::conf
