/*
 * Reads, checks and writes the Sentinel section of a configuration file. ReadSentinelSection fills
 * a sentinelConfig from YAML, loadSentinelConf checks such a record and builds the runtime
 * SentinelConf from it, and the rewrite functions turn a record back into text. The reader and the
 * checker hand their results back through out parameters and leave the two process-wide atomics
 * alone; the RewriteSentinelConfig without arguments is the one that loads stnConfig.
 */
#include "conf/sentinelconf.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "conf/checks.h"
#include "conf/conf.h"
#include "util/util.h"

namespace velk::conf {

std::atomic<std::shared_ptr<sentinelConfig>> stnConfig;
std::atomic<std::shared_ptr<const SentinelConf>> GlobalSentinelConf;

std::string rewriteSentinelSection(const sentinelConfig& s) {
  std::string out = "Sentinel:\n";
  out += "  # Addresses to listen on, IPv4 or IPv6; several may be given\n";
  out += "  Bind:\n";
  // With no addresses the key stands without a value, which readSentinelField takes as an empty
  // list.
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
  // The loaded pointer keeps the record alive until its copy is made, even if another thread
  // stores a new one meanwhile.
  auto s = stnConfig.load();
  const Config& c = HaveConfig() ? GetConfig() : emptyConfig;
  return RewriteSentinelConfig(c, s ? *s : sentinelConfig{});
}

namespace {

Error sectionError(const std::string& path, const std::string& what) {
  return Error::New("yaml: " + path + ": Sentinel section: " + what);
}

Error readSentinelField(const std::string& path, const std::string& key, const YAML::Node& v,
                        sentinelConfig* out) {
  // Keys match in any letter case. A key that matches no branch falls through to the success
  // return and is ignored.
  std::string k = read::ToLower(key);
  try {
    if (k == "bind" || k == "sentinelitems") {
      StringList list;
      if (v.IsSequence()) {
        // Items gather in a local list, so one that is not text throws before the field in out is
        // touched.
        for (const auto& item : v) list.push_back(item.as<std::string>());
      } else if (!v.IsNull()) {
        return sectionError(path, key + " is not a list");
      }
      (k == "bind" ? out->Bind : out->SentinelItems) = std::move(list);
    } else if (k == "port") {
      // A Port without a value throws here and becomes an error, while an empty LogLevel or
      // LogFile is read as empty text.
      out->Port = v.as<int64_t>();
    } else if (k == "loglevel") {
      out->LogLevel = v.IsNull() ? "" : v.as<std::string>();
    } else if (k == "logfile") {
      out->LogFile = v.IsNull() ? "" : v.as<std::string>();
    }
  } catch (const YAML::Exception&) {
    return sectionError(path, key + " has a value of the wrong kind");
  }
  return {};
}

}  // namespace

Error ReadSentinelSection(const std::string& path, sentinelConfig* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node doc;
  try {
    doc = YAML::Load(text.str());
  } catch (const YAML::Exception& ex) {
    return Error::New("yaml: " + path + ": " + ex.what());
  }
  if (!doc.IsMap()) return {};
  for (const auto& sec : doc) {
    if (!sec.first.IsScalar() || read::ToLower(sec.first.Scalar()) != "sentinel") continue;
    if (sec.second.IsNull()) return {};
    if (!sec.second.IsMap()) return sectionError(path, "not a mapping");
    for (const auto& kv : sec.second) {
      if (!kv.first.IsScalar()) continue;
      // Stops at the first bad field; fields read before it have already been written to out.
      if (Error e = readSentinelField(path, kv.first.Scalar(), kv.second, out); !e.ok()) return e;
    }
  }
  return {};
}

Error loadSentinelConf(const sentinelConfig& s, std::shared_ptr<SentinelConf>* out) {
  for (auto& b : s.Bind)
    if (!IsIP(b)) return ErrSntBind;
  if (!IsPort(s.Port)) return ErrSntPort;
  // The level is compared in lower case, so "WARN" passes, and the same lower-case copy goes to
  // StringToLogLevel.
  std::string lv = read::ToLower(s.LogLevel);
  if (lv != "debug" && lv != "info" && lv != "warn" && lv != "error" && lv != "fatal") return ErrSntLogLevel;
  if (!s.LogFile.empty()) {
    if (Error e = CheckFilePath("LogFile", s.LogFile); !e.ok()) return e;
    if (Error e = CheckNotInASet("LogFile", s.LogFile); !e.ok()) return e;
  }
  // Built only after the checks above have passed. *out is assigned last, so a failure leaves the
  // caller's pointer as it was.
  auto r = std::make_shared<SentinelConf>();
  r->Bind = s.Bind;
  r->Port = s.Port;
  r->LogLevel = util::StringToLogLevel(lv);
  r->LogFile = s.LogFile;
  if (Error e = absPath("", &r->Dir); !e.ok()) return e;
  r->SentinelItems = s.SentinelItems;
  *out = std::move(r);
  return {};
}

}  // namespace velk::conf
