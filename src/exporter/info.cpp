// INFO and CLUSTER INFO texts into metrics.
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "exporter/exporter.h"
#include "log/log.h"
#include "util/strconv.h"
#include "util/text.h"

namespace velk::exporter {

namespace {

// Reads the number out of one name=value part, 12 from "keys=12". The name is not checked, so
// callers depend on the order of the parts.
bool extractVal(const std::string& s, double* out) {
  auto parts = util::Split(s, "=");
  return parts.size() == 2 && ParseFloatText(parts[1], out);
}

// The -1 defaults mark avgTtl and cached as absent; extractInfoMetrics emits them only when they
// are above -1.
struct Keyspace {
  double keys = 0, expires = 0, avgTtl = -1, cached = -1;
};

// Takes a field like db0 with "keys=10,expires=2,avg_ttl=5000". Parts go by position: the first
// two are required, the next two optional. On false, *k may be partly filled.
bool parseDBKeyspaceString(const std::string& field, const std::string& value, Keyspace* k) {
  log::Debugf("parseDBKeyspaceString inputKey: [%s] inputVal: [%s]", field.c_str(), value.c_str());
  if (field.rfind("db", 0) != 0) {
    log::Debugf("parseDBKeyspaceString inputKey not starting with 'db': [%s]", field.c_str());
    return false;
  }
  auto parts = util::Split(value, ",");
  if (parts.size() < 2 || parts.size() > 4) {
    log::Debugf("parseDBKeyspaceString strings.Split(inputVal) invalid: %zu parts", parts.size());
    return false;
  }
  double* slots[] = {&k->keys, &k->expires, &k->avgTtl, &k->cached};
  for (size_t i = 0; i < parts.size(); i++) {
    if (!extractVal(parts[i], slots[i])) {
      log::Debugf("parseDBKeyspaceString extractVal(split[%zu]) invalid, err: nope", i);
      return false;
    }
  }
  // Milliseconds to seconds, 5000 becoming 5. Without the check on the part count, an absent
  // avgTtl of -1 would become -0.001 and pass the caller's test against -1.
  if (parts.size() > 2) k->avgTtl /= 1000;
  return true;
}

// A lag still at -1 means the line carried none, and no lag metric is emitted.
struct Slave {
  std::string ip, port, state;
  double offset = 0, lag = -1;
};

// Unlike the keyspace parts, these are looked up by name: their order is free, and a repeated name
// keeps its last value. A part that is not name=value rejects the whole line.
bool parseConnectedSlaveString(const std::string& field, const std::string& value, Slave* s) {
  // The required digit keeps fields such as slave_read_only from being taken for a replica's line.
  // Being static, the regex is compiled once.
  static const std::regex slaveRE("^slave\\d+");
  if (!std::regex_search(field, slaveRE)) return false;
  std::map<std::string, std::string> kv;
  for (const auto& part : util::Split(value, ",")) {
    auto pv = util::Split(part, "=");
    if (pv.size() != 2) {
      log::Debugf("Invalid format for connected slave string, got: %s", part.c_str());
      return false;
    }
    kv[pv[0]] = pv[1];
  }
  if (!ParseFloatText(kv["offset"], &s->offset)) {
    log::Debugf("Can not parse connected slave offset, got: %s", kv["offset"].c_str());
    return false;
  }
  // The count must come first: kv["lag"] inserts an empty entry, after which a missing lag looks
  // like one that fails to parse.
  if (kv.count("lag") && !ParseFloatText(kv["lag"], &s->lag)) {
    log::Debugf("Can not parse connected slave lag, got: %s", kv["lag"].c_str());
    return false;
  }
  s->ip = kv["ip"];
  s->port = kv["port"];
  s->state = kv["state"];
  return true;
}

double intOrZero(const std::string& v) {
  int64_t n = 0;
  return util::ParseInt64(v, &n) ? static_cast<double>(n) : 0;
}

// False hands the field on to the generic registration at the end of the caller's loop. The host
// and port labels are whatever the caller has read so far, so they are empty when the master lines
// have not come yet.
bool handleMetricsReplication(Exporter* e, const MetricSink& ch, const std::string& host,
                              const std::string& port, const std::string& field, const std::string& value) {
  if (field == "master_link_status") {
    registerConstMetric(e, ch, "master_link_up", value == "up" ? 1 : 0, ValueType::Gauge, {host, port});
    return true;
  }
  if (field == "slave_repl_offset" || field == "master_sync_in_progress" || field == "master_last_io_seconds_ago") {
    registerConstMetric(e, ch, field, intOrZero(value), ValueType::Gauge, {host, port});
    return true;
  }
  Slave s;
  if (!parseConnectedSlaveString(field, value, &s)) return false;
  registerConstMetric(e, ch, "connected_slave_offset_bytes", s.offset, ValueType::Gauge, {s.ip, s.port, s.state});
  if (s.lag > -1)
    registerConstMetric(e, ch, "connected_slave_lag_seconds", s.lag, ValueType::Gauge, {s.ip, s.port, s.state});
  return true;
}

void handleMetricsServer(Exporter* e, const MetricSink& ch, const std::string& field, const std::string& value) {
  double up = 0;
  // With the clock at 1000 and an uptime of 400, the start time is 600. The clock is this
  // process's own, so a difference from the server's clock shifts the result.
  if (field == "uptime_in_seconds" && ParseFloatText(value, &up))
    registerConstMetric(e, ch, "start_time_seconds", static_cast<double>(std::time(nullptr)) - up,
                        ValueType::Gauge, {});
}

struct CommandStats {
  std::string cmd;
  double calls = 0, usec = 0, rejected = 0, failed = 0;
  bool extra = false;
};

bool parseMetricsCommandStats(const std::string& field, const std::string& value, CommandStats* s) {
  if (field.rfind("cmdstat_", 0) != 0) return false;
  // Set ahead of the checks, because the caller files calls and usec under cmd even when this
  // returns false.
  s->cmd = field.substr(8);
  auto parts = util::Split(value, ",");
  if (parts.size() < 3) return false;
  if (!extractVal(parts[0], &s->calls)) return false;
  if (!extractVal(parts[1], &s->usec)) return false;
  // The third part is skipped. With three or four parts, extra stays false and the rejected and
  // failed counters are left out instead of being reported as 0.
  if (parts.size() >= 5) {
    if (!extractVal(parts[3], &s->rejected) || !extractVal(parts[4], &s->failed)) return false;
    s->extra = true;
  }
  return true;
}

// "latency_percentiles_usec_get" with "p50=1.5,p99=3" gives cmd "get" and the table 50 to 1.5, 99
// to 3. Percentiles stay on the 0 to 100 scale and latencies in microseconds.
bool parseMetricsLatencyStats(const std::string& field, const std::string& value, std::string* cmd,
                              std::map<double, double>* table) {
  const std::string prefix = "latency_percentiles_usec_";
  if (field.size() <= 24 || field.rfind(prefix, 0) != 0) return false;
  *cmd = field.substr(prefix.size());
  for (const auto& part : util::Split(value, ",")) {
    auto pv = util::Split(part, "=");
    // Such a part only leaves a zero entry and reading goes on, whereas a pair whose numbers do
    // not parse rejects the line.
    if (pv.size() != 2) {
      (*table)[0] = 0;
      continue;
    }
    double p = 0, l = 0;
    if (pv[0].size() <= 1 || !ParseFloatText(pv[0].substr(1), &p) || !ParseFloatText(pv[1], &l)) return false;
    (*table)[p] = l;
  }
  return true;
}

// "errorstat_ERR" with "count=3" becomes errors_total 3 with the label ERR.
void handleMetricsErrorStats(Exporter* e, const MetricSink& ch, const std::string& field, const std::string& value) {
  if (field.size() <= 9 || field.rfind("errorstat_", 0) != 0) return;
  double count = 0;
  if (!extractVal(value, &count)) return;
  registerConstMetric(e, ch, "errors_total", count, ValueType::Counter, {field.substr(10)});
}

}  // namespace

// One pass over the lines, the current section picking the handler. A continue keeps a field from
// the generic registration at the loop's end; Server and Sentinel fields go through both. Whatever
// combines several lines waits until the loop is done.
void extractInfoMetrics(Exporter* e, const MetricSink& ch, const std::string& info, int dbCount) {
  std::map<std::string, std::string> fields;
  std::string section, masterHost, masterPort;
  std::set<std::string> seenDbs;
  std::map<std::string, uint64_t> counts;
  std::map<std::string, double> sums;
  std::map<std::string, std::map<double, double>> percentiles;
  for (const auto& raw : util::Split(info, "\n")) {
    // Trimming drops the \r that splitting on \n leaves behind; with it, no section name would
    // match below.
    std::string line(util::Trim(raw));
    log::Debugf("info: %s", line.c_str());
    if (line.rfind("# ", 0) == 0) {
      section = line.substr(2);
      log::Debugf("set fieldClass: %s", section.c_str());
      continue;
    }
    size_t colon = line.find(':');
    if (line.size() < 2 || colon == std::string::npos) continue;
    // Only the first colon splits, so a value may hold more of them.
    std::string field = line.substr(0, colon), value = line.substr(colon + 1);
    fields[field] = value;
    if (field == "master_host") masterHost = value;
    if (field == "master_port") masterPort = value;
    if (section == "Server") {
      handleMetricsServer(e, ch, field, value);
    } else if (section == "Keyspace") {
      Keyspace k;
      // A line that fails to parse goes on to the generic path, and its database is not marked as
      // seen.
      if (parseDBKeyspaceString(field, value, &k)) {
        registerConstMetric(e, ch, "db_keys", k.keys, ValueType::Gauge, {field});
        registerConstMetric(e, ch, "db_keys_expiring", k.expires, ValueType::Gauge, {field});
        if (k.cached > -1) registerConstMetric(e, ch, "db_keys_cached", k.cached, ValueType::Gauge, {field});
        if (k.avgTtl > -1) registerConstMetric(e, ch, "db_avg_ttl_seconds", k.avgTtl, ValueType::Gauge, {field});
        seenDbs.insert(field);
        continue;
      }
    } else if (section == "Sentinel") {
      handleMetricsSentinel(e, ch, field, value);
    } else if (section == "Errorstats") {
      handleMetricsErrorStats(e, ch, field, value);
      continue;
    } else if (section == "Replication") {
      if (handleMetricsReplication(e, ch, masterHost, masterPort, field, value)) continue;
    } else if (section == "Commandstats") {
      CommandStats s;
      bool ok = parseMetricsCommandStats(field, value, &s);
      if (field.rfind("cmdstat_", 0) == 0) {
        counts[s.cmd] = static_cast<uint64_t>(s.calls);
        sums[s.cmd] = s.usec;
      }
      if (ok) {
        registerConstMetric(e, ch, "commands_total", s.calls, ValueType::Counter, {s.cmd});
        registerConstMetric(e, ch, "commands_duration_seconds_total", s.usec / 1e6, ValueType::Counter, {s.cmd});
        if (s.extra) {
          registerConstMetric(e, ch, "commands_rejected_calls_total", s.rejected, ValueType::Counter, {s.cmd});
          registerConstMetric(e, ch, "commands_failed_calls_total", s.failed, ValueType::Counter, {s.cmd});
        }
      }
      continue;
    } else if (section == "Latencystats") {
      std::string cmd;
      std::map<double, double> table;
      if (parseMetricsLatencyStats(field, value, &cmd, &table)) percentiles[cmd] = table;
      continue;
    }
    if (includeMetric(e, field)) parseAndRegisterConstMetric(e, ch, field, value);
  }
  // A summary needs the count and sum from Commandstats as well as the percentiles, so it is built
  // here, whichever section came first. Commands without a cmdstat_ line are skipped.
  for (const auto& [cmd, table] : percentiles) {
    if (!counts.count(cmd) || !sums.count(cmd)) continue;
    registerConstSummary(e, ch, "latency_percentiles_usec", {"cmd"}, counts[cmd], table, sums[cmd], cmd);
  }
  // Databases without a parsed keyspace line get explicit zeros: with dbCount 16 and only db0
  // seen, db1 to db15 are filled in.
  for (int i = 0; i < dbCount; i++) {
    std::string db = "db" + std::to_string(i);
    if (seenDbs.count(db)) continue;
    registerConstMetric(e, ch, "db_keys", 0, ValueType::Gauge, {db});
    registerConstMetric(e, ch, "db_keys_expiring", 0, ValueType::Gauge, {db});
  }
  // Label values go by position. A field the text lacked yields an empty string through
  // operator[], so their number stays the same.
  registerConstMetric(e, ch, "instance_info", 1, ValueType::Gauge,
                      {fields["role"], fields["VELK_version"], fields["VELK_mode"], fields["os"],
                       fields["maxmemory_policy"], fields["tcp_port"], fields["run_id"], fields["process_id"]});
  if (fields["role"] == "slave")
    registerConstMetric(e, ch, "slave_info", 1, ValueType::Gauge,
                        {fields["master_host"], fields["master_port"], fields["slave_read_only"]});
}

// Takes only lines with exactly one colon, so blank lines and values that contain a colon are
// skipped.
void extractClusterInfoMetrics(Exporter* e, const MetricSink& ch, const std::string& info) {
  for (const auto& line : util::Split(info, "\r\n")) {
    log::Debugf("info: %s", line.c_str());
    auto parts = util::Split(line, ":");
    if (parts.size() != 2) continue;
    if (includeMetric(e, parts[0])) parseAndRegisterConstMetric(e, ch, parts[0], parts[1]);
  }
}

}  // namespace velk::exporter
