// Metric sources beside INFO: slow log, streams, key groups, sentinel
// masters and the client list.
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "exporter/exporter.h"
#include "log/log.h"
#include "util/strconv.h"
#include "util/text.h"

namespace velk::exporter {

using hidudod::DudodReply;
using hidudod::ReplyPtr;

namespace {

// Decodes URL query text: '+' becomes a space and %XX one byte, so "a%2Cb+c" gives "a,b c".
// parseKeyArg splits its argument before it decodes, so a key can hold ',' or '=' when they are
// written as %2C and %3D. On false, out keeps the part decoded up to the bad escape.
bool queryUnescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must be there: for "%4", i is 0 and i + 2 equals the size 2, so the text
      // is refused instead of being read past its end.
      if (i + 2 >= s.size()) return false;
      auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the two digits; the loop's own i++ then moves on to the next character.
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

// Decides whether getKeysFromPatterns has to SCAN for a key or may take it as it stands. A single
// one of these characters is enough.
bool globPattern(const std::string& key) { return key.find_first_of("?*[]^") != std::string::npos; }

// Logs a failed call at debug level and hands the error on, so that each caller decides how much
// it matters. An ok result speaks for the call, not for the answer, which is why
// extractStreamMetrics also tests the reply type.
util::Error doCmd(Conn* c, const std::vector<std::string_view>& argv, ReplyPtr* r) {
  util::Error err = c->Do(argv, r);
  if (!err.ok()) log::Debugf("doDudodCmd err: %s", err.Text().c_str());
  return err;
}

// Fills fields by reply name from alternating names and values.
util::Error scanFields(const DudodReply* r, std::map<std::string, const DudodReply*>* out) {
  // The map does not own the replies it points to, so callers keep the ReplyPtr they came from
  // alive for as long as they read the map.
  std::vector<const DudodReply*> vals;
  if (util::Error e = ReplyValues(r, &vals); !e.ok()) return e;
  // vals[i + 1] below relies on an even count.
  if (vals.size() % 2 != 0) return util::MakeError("expects even number of values result");
  for (size_t i = 0; i < vals.size(); i += 2) {
    // Only the names are checked here. Values may be of any type and are converted later by
    // fieldInt and fieldText. For a repeated name the last value wins.
    if (vals[i]->ReplyType != hidudod::DUDOD_REPLY_STRING && vals[i]->ReplyType != hidudod::DUDOD_REPLY_STATUS)
      return util::MakeError("expects the names to be bulk strings");
    (*out)[vals[i]->Str] = vals[i + 1];
  }
  return {};
}

// A missing field is no error: *out keeps what it held, which is the zero its struct started with.
// The callers can thus ask for fields that a server does not report.
util::Error fieldInt(const std::map<std::string, const DudodReply*>& m, const char* name, int64_t* out) {
  auto it = m.find(name);
  if (it == m.end()) return {};
  if (it->second->ReplyType == hidudod::DUDOD_REPLY_INTEGER) {
    *out = it->second->Integer;
    return {};
  }
  // Some replies carry numbers as text, so "42" is accepted as well as an integer reply.
  std::string s;
  if (!ReplyString(it->second, &s).ok() || !util::ParseInt64(s, out))
    return util::MakeError(std::string("cannot convert field ") + name + " to an integer");
  return {};
}

// As with fieldInt, a missing field leaves *out alone. An integer reply is turned into decimal
// text.
util::Error fieldText(const std::map<std::string, const DudodReply*>& m, const char* name, std::string* out) {
  auto it = m.find(name);
  if (it == m.end()) return {};
  if (it->second->ReplyType == hidudod::DUDOD_REPLY_INTEGER) {
    *out = std::to_string(it->second->Integer);
    return {};
  }
  return ReplyString(it->second, out);
}

// Idle is in milliseconds, as XINFO CONSUMERS reports it; extractStreamMetrics converts it to
// seconds.
struct Consumer {
  std::string Name;
  int64_t Pending = 0, Idle = 0;
};
// Consumers is the count reported by XINFO GROUPS, while consumers lists the entries that could be
// read. The two can differ, since unreadable entries are skipped.
struct Group {
  std::string Name, LastDeliveredId;
  int64_t Consumers = 0, Pending = 0;
  std::vector<Consumer> consumers;
};
// Groups is the reported count and groups the list scanned afterwards, with the same possible
// difference as in Group.
struct StreamInfo {
  int64_t Length = 0, RadixTreeKeys = 0, RadixTreeNodes = 0, Groups = 0;
  std::string LastGeneratedId;
  std::vector<Group> groups;
};

// An entry that cannot be read is logged and skipped. A failed command or a reply that is no list
// fails the call, and through scanStreamGroups and getStreamInfo it fails the whole stream.
util::Error scanStreamGroupConsumers(Conn* c, const std::string& stream, const std::string& group,
                                     std::vector<Consumer>* out) {
  ReplyPtr r;
  if (util::Error e = doCmd(c, {"XINFO", "CONSUMERS", stream, group}, &r); !e.ok()) return e;
  std::vector<const DudodReply*> items;
  if (util::Error e = ReplyValues(r.get(), &items); !e.ok()) return e;
  for (const DudodReply* item : items) {
    std::map<std::string, const DudodReply*> f;
    if (util::Error e = scanFields(item, &f); !e.ok()) {
      log::Errorf("Couldn't convert consumer values for group '%s' in stream '%s': %s", group.c_str(),
                  stream.c_str(), e.Text().c_str());
      continue;
    }
    Consumer cons;
    util::Error e = fieldText(f, "name", &cons.Name);
    // Each step runs only while the earlier ones succeeded, so e holds the first failure when it
    // is logged.
    if (e.ok()) e = fieldInt(f, "pending", &cons.Pending);
    if (e.ok()) e = fieldInt(f, "idle", &cons.Idle);
    if (!e.ok()) {
      log::Errorf("Couldn't scan consumers for  group '%s' in stream '%s': %s", group.c_str(), stream.c_str(),
                  e.Text().c_str());
      continue;
    }
    out->push_back(cons);
  }
  return {};
}

// Sends one XINFO CONSUMERS for each readable group. With the XINFO STREAM of getStreamInfo and
// the XINFO GROUPS here, a stream with 5 groups costs 1 + 1 + 5 = 7 commands.
util::Error scanStreamGroups(Conn* c, const std::string& stream, std::vector<Group>* out) {
  ReplyPtr r;
  if (util::Error e = doCmd(c, {"XINFO", "GROUPS", stream}, &r); !e.ok()) return e;
  std::vector<const DudodReply*> items;
  if (util::Error e = ReplyValues(r.get(), &items); !e.ok()) return e;
  for (const DudodReply* item : items) {
    std::map<std::string, const DudodReply*> f;
    if (util::Error e = scanFields(item, &f); !e.ok()) {
      log::Errorf("Couldn't convert group values for stream '%s': %s", stream.c_str(), e.Text().c_str());
      continue;
    }
    Group g;
    util::Error e = fieldText(f, "name", &g.Name);
    if (e.ok()) e = fieldInt(f, "consumers", &g.Consumers);
    if (e.ok()) e = fieldInt(f, "pending", &g.Pending);
    if (e.ok()) e = fieldText(f, "last-delivered-id", &g.LastDeliveredId);
    if (!e.ok()) {
      log::Errorf("Couldn't scan group in stream '%s': %s", stream.c_str(), e.Text().c_str());
      continue;
    }
    // The nested call keeps its answer in a ReplyPtr of its own, so the items of this loop stay
    // valid while it runs.
    if (util::Error ce = scanStreamGroupConsumers(c, stream, g.Name, &g.consumers); !ce.ok()) return ce;
    out->push_back(std::move(g));
  }
  return {};
}

// XINFO works on the connection's current database, so the caller must have sent SELECT for the
// key's database first. On failure s may be partly filled and should be dropped.
util::Error getStreamInfo(Conn* c, const std::string& key, StreamInfo* s) {
  ReplyPtr r;
  if (util::Error e = doCmd(c, {"XINFO", "STREAM", key}, &r); !e.ok()) return e;
  std::map<std::string, const DudodReply*> f;
  if (util::Error e = scanFields(r.get(), &f); !e.ok()) return e;
  util::Error e = fieldInt(f, "length", &s->Length);
  if (e.ok()) e = fieldInt(f, "radix-tree-keys", &s->RadixTreeKeys);
  if (e.ok()) e = fieldInt(f, "radix-tree-nodes", &s->RadixTreeNodes);
  if (e.ok()) e = fieldText(f, "last-generated-id", &s->LastGeneratedId);
  if (e.ok()) e = fieldInt(f, "groups", &s->Groups);
  if (!e.ok()) return e;
  return scanStreamGroups(c, key, &s->groups);
}

// Appends the matching keys of the selected database to out. count is passed as SCAN's COUNT, a
// hint for the work done per call and not a limit on the result. On an error, keys from earlier
// pages stay in out.
util::Error scanKeys(Conn* c, const std::string& pattern, int64_t count, std::vector<std::string>* out) {
  if (pattern.empty()) return util::MakeError("Pattern shouldn't be empty");
  std::string cursor = "0", countText = std::to_string(count);
  // The cursor "0" both starts a scan and marks its end, so it can only be tested after the first
  // call.
  do {
    ReplyPtr r;
    if (util::Error e = c->Do({"SCAN", cursor, "MATCH", pattern, "COUNT", countText}, &r); !e.ok())
      return util::JoinError({"error retrieving '", pattern, "' keys err: ", e.Text()});
    if (r->ReplyType == hidudod::DUDOD_REPLY_ERROR)
      return util::JoinError({"error retrieving '", pattern, "' keys err: ", r->Str});
    std::vector<std::string> keys;
    // The answer must be a pair of next cursor and keys. ReplyString writes the new cursor
    // straight into the loop variable. A page without keys does not end the scan; only the cursor
    // does.
    if (r->ReplyType != hidudod::DUDOD_REPLY_ARRAY || r->Element.size() != 2 ||
        !ReplyString(r->Element[0].get(), &cursor).ok() || !ReplyStrings(r->Element[1].get(), &keys).ok())
      return util::JoinError({"invalid response from SCAN for pattern: ", pattern});
    out->insert(out->end(), keys.begin(), keys.end());
  } while (cursor != "0");
  return {};
}

}  // namespace

// Takes the milliseconds in front of the '-': "1500-3" gives 1500. The sequence number is dropped,
// so entries added within one millisecond give the same value. Text without '-' is parsed whole,
// and unreadable text gives 0 with a log line.
double parseStreamItemId(const std::string& id) {
  double v = 0;
  std::string ms = id.substr(0, id.find('-'));
  if (!ParseFloatText(ms, &v)) {
    log::Errorf("Couldn't parse given stream timestamp: strconv.ParseFloat: parsing %s: invalid syntax", ms.c_str());
    return 0;
  }
  return v;
}

// The two commands are independent: if SLOWLOG LEN fails, only slowlog_length is left out, and if
// SLOWLOG GET fails, only the other two metrics are. An empty slow log still sends both of those,
// as 0.
void extractSlowLogMetrics(Exporter* e, const MetricSink& ch, Conn* c) {
  ReplyPtr r;
  int64_t n = 0;
  if (doCmd(c, {"SLOWLOG", "LEN"}, &r).ok() && ReplyInt64(r.get(), &n).ok())
    registerConstMetric(e, ch, "slowlog_length", static_cast<double>(n), ValueType::Gauge, {});
  std::vector<const DudodReply*> entries;
  if (!doCmd(c, {"SLOWLOG", "GET", "1"}, &r).ok() || !ReplyValues(r.get(), &entries).ok()) return;
  double lastId = 0, lastDuration = 0;
  if (!entries.empty() && entries[0]->ReplyType == hidudod::DUDOD_REPLY_ARRAY && !entries[0]->Element.empty()) {
    // An entry starts with its id, its time and its duration in microseconds. A field of another
    // type leaves its metric at 0.
    const auto& el = entries[0]->Element;
    if (el[0]->ReplyType == hidudod::DUDOD_REPLY_INTEGER) lastId = static_cast<double>(el[0]->Integer);
    // A duration of 15000 microseconds becomes 0.015 seconds.
    if (el.size() >= 3 && el[2]->ReplyType == hidudod::DUDOD_REPLY_INTEGER)
      lastDuration = static_cast<double>(el[2]->Integer) / 1e6;
  }
  registerConstMetric(e, ch, "slowlog_last_id", lastId, ValueType::Gauge, {});
  registerConstMetric(e, ch, "last_slow_execution_duration_seconds", lastDuration, ValueType::Gauge, {});
}

// Reads a comma separated list of db=key pairs, where a key alone means database 0: "db1=a,2=b*,c"
// gives {1, a}, {2, b*} and {0, c}. Empty parts are passed over and pairs with an empty side are
// logged and skipped, but a malformed part fails the call.
util::Error parseKeyArg(const std::string& keys, std::vector<dbKeyPair>* out) {
  out->clear();
  if (keys.empty()) {
    log::Debug("parseKeyArg(): Got empty key arguments, parsing skipped");
    return {};
  }
  for (const auto& part : util::Split(keys, ',')) {
    if (part.empty()) continue;
    auto kv = util::Split(part, '=');
    std::string db, key;
    if (kv.size() == 1) {
      db = "0";
      if (!queryUnescape(std::string(util::Trim(kv[0])), &key)) return util::MakeError("couldn't parse db/key string: " + part);
    } else if (kv.size() == 2) {
      db = util::Trim(kv[0]);
      // Accepts "db3" as well as "3". Each pass removes two characters, so the loop ends.
      for (size_t at; (at = db.find("db")) != std::string::npos;) db.erase(at, 2);
      if (!queryUnescape(std::string(util::Trim(kv[1])), &key)) return util::MakeError("couldn't parse db/key string: " + part);
    } else {
      return util::MakeError("invalid key list argument: " + part);
    }
    // Must come before the number check: "db=foo" leaves an empty database, which is skipped here
    // but would otherwise fail the whole list.
    if (db.empty() || key.empty()) {
      log::Errorf("parseKeyArg(): Empty value parsed in pair '%s=%s', skip", db.c_str(), key.c_str());
      continue;
    }
    // n only proves that the text is a number from 0 up. The text itself is kept, since it goes
    // into SELECT and into the db label.
    int64_t n = 0;
    if (!util::ParseInt64(db, &n) || n < 0)
      return util::MakeError("Invalid database index for db \"" + db + "\": strconv.Atoi: parsing \"" + db +
                             "\": invalid syntax");
    out->push_back({db, key});
  }
  return {};
}

// Copies literal keys without asking the server and replaces patterns by the keys they match,
// keeping the order of the input. A failed SELECT ends the call, while a failed SCAN loses only
// its own pattern. The connection is left on the last database selected, so callers must select
// again before using a key.
util::Error getKeysFromPatterns(Conn* c, const std::vector<dbKeyPair>& keys, int64_t count,
                                std::vector<dbKeyPair>* out) {
  out->clear();
  for (const auto& k : keys) {
    if (!globPattern(k.key)) {
      out->push_back(k);
      continue;
    }
    ReplyPtr r;
    if (util::Error e = c->Do({"SELECT", k.db}, &r); !e.ok()) return e;
    if (r->ReplyType == hidudod::DUDOD_REPLY_ERROR) return util::MakeError(r->Str);
    std::vector<std::string> found;
    if (util::Error e = scanKeys(c, k.key, count, &found); !e.ok()) {
      log::Errorf("error with SCAN for pattern: \"%s\" err: %s", k.key.c_str(), e.Text().c_str());
      continue;
    }
    for (const auto& f : found) out->push_back({k.db, f});
  }
  return {};
}

// Parses the configured keys, expands the patterns, then selects, queries and reports one stream
// at a time. Nothing is sent for a stream until getStreamInfo has succeeded, so a failure in
// between leaves no half-reported stream, and the others still get their turn.
void extractStreamMetrics(Exporter* e, const MetricSink& ch, Conn* c) {
  std::vector<dbKeyPair> pairs, streams;
  if (util::Error err = parseKeyArg(e->options.CheckStreams, &pairs); !err.ok()) {
    log::Errorf("Couldn't parse given stream keys: %s", err.Text().c_str());
    return;
  }
  if (util::Error err = getKeysFromPatterns(c, pairs, e->options.CheckKeysBatchSize, &streams); !err.ok()) {
    log::Errorf("Error expanding key patterns: %s", err.Text().c_str());
    return;
  }
  for (const auto& k : streams) {
    ReplyPtr r;
    // Needed for every key, because the expansion and the previous key may have left another
    // database selected.
    if (!doCmd(c, {"SELECT", k.db}, &r).ok() || r->ReplyType == hidudod::DUDOD_REPLY_ERROR) {
      log::Debugf("Couldn't select database '%s' when getting stream info", k.db.c_str());
      continue;
    }
    StreamInfo s;
    if (util::Error err = getStreamInfo(c, k.key, &s); !err.ok()) {
      log::Errorf("couldn't get info for stream '%s', err: %s", k.key.c_str(), err.Text().c_str());
      continue;
    }
    std::string db = "db" + k.db;
    // Labels go from the outside in: database, stream, then group, then consumer. Their order has
    // to match the label names in the metric's description.
    auto g = [&](const char* name, double v, std::vector<std::string> labels) {
      registerConstMetric(e, ch, name, v, ValueType::Gauge, labels);
    };
    g("stream_length", static_cast<double>(s.Length), {db, k.key});
    g("stream_radix_tree_keys", static_cast<double>(s.RadixTreeKeys), {db, k.key});
    g("stream_radix_tree_nodes", static_cast<double>(s.RadixTreeNodes), {db, k.key});
    g("stream_last_generated_id", parseStreamItemId(s.LastGeneratedId), {db, k.key});
    g("stream_groups", static_cast<double>(s.Groups), {db, k.key});
    for (const auto& gr : s.groups) {
      g("stream_group_consumers", static_cast<double>(gr.Consumers), {db, k.key, gr.Name});
      g("stream_group_messages_pending", static_cast<double>(gr.Pending), {db, k.key, gr.Name});
      g("stream_group_last_delivered_id", parseStreamItemId(gr.LastDeliveredId), {db, k.key, gr.Name});
      for (const auto& cons : gr.consumers) {
        g("stream_group_consumer_messages_pending", static_cast<double>(cons.Pending),
          {db, k.key, gr.Name, cons.Name});
        // Converted to double before dividing, so 2500 ms becomes 2.5 and not 2.
        g("stream_group_consumer_idle_seconds", static_cast<double>(cons.Idle) / 1000,
          {db, k.key, gr.Name, cons.Name});
      }
    }
  }
}

void extractKeyGroupMetrics(Exporter* e, const MetricSink& ch, int) {
  // No key groups are configured: gathering sends nothing and finds none.
  auto start = std::chrono::steady_clock::now();
  // duration_cast cuts to whole milliseconds, so a shorter span is sent as 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  registerConstMetric(e, ch, "last_key_groups_scrape_duration_milliseconds", static_cast<double>(ms.count()),
                      ValueType::Gauge, {});
}

namespace {

// Tells whether a sentinel or replica is seen as up: flags such as "slave,s_down" give false. A
// reply that cannot be read or has no flags also counts as not up. The callers add the result to a
// number, true being 1.
bool okFlags(const DudodReply* d, const char* what) {
  std::map<std::string, std::string> m;
  if (util::Error e = ReplyStringMap(d, &m); !e.ok()) {
    log::Debugf("Error getting %s: %s", what, e.Text().c_str());
    return false;
  }
  auto it = m.find("flags");
  return it != m.end() && it->second.find("o_down") == std::string::npos &&
         it->second.find("s_down") == std::string::npos;
}

}  // namespace

// Asks for the master list, then sends two more commands for each master, one for its sentinels
// and one for its replicas. If one of these fails, its metric is still sent with the starting
// value of its counter.
void extractSentinelMetrics(Exporter* e, const MetricSink& ch, Conn* c) {
  ReplyPtr r;
  std::vector<const DudodReply*> masters;
  if (util::Error err = doCmd(c, {"SENTINEL", "MASTERS"}, &r); !err.ok() || !ReplyValues(r.get(), &masters).ok()) {
    log::Debugf("Error getting sentinel master details %s:", err.Text().c_str());
    return;
  }
  for (const DudodReply* md : masters) {
    std::map<std::string, std::string> m;
    if (util::Error err = ReplyStringMap(md, &m); !err.ok()) {
      log::Debugf("Error getting masterDetailmap from masterDetail: err: %s", err.Text().c_str());
      continue;
    }
    // Checked before m[...] is used, which would insert an empty text for a missing field and so
    // yield empty labels.
    if (!m.count("name") || !m.count("ip") || !m.count("port")) continue;
    std::string name = m["name"], addr = m["ip"] + ":" + m["port"];
    ReplyPtr s;
    std::vector<const DudodReply*> items;
    // Starts at 1 for the sentinel being asked, which does not list itself: two healthy peers give
    // 3.
    double okSentinels = 1;
    if (doCmd(c, {"SENTINEL", "SENTINELS", name}, &s).ok() && ReplyValues(s.get(), &items).ok())
      for (const DudodReply* d : items) okSentinels += okFlags(d, "sentinelDetailMap from sentinelDetail");
    registerConstMetric(e, ch, "sentinel_master_ok_sentinels", okSentinels, ValueType::Gauge, {name, addr});
    // items still points into the reply that s is about to replace.
    items.clear();
    double okSlaves = 0;
    if (doCmd(c, {"SENTINEL", "SLAVES", name}, &s).ok() && ReplyValues(s.get(), &items).ok())
      for (const DudodReply* d : items) okSlaves += okFlags(d, "slavedetailMap from slaveDetail");
    registerConstMetric(e, ch, "sentinel_master_ok_slaves", okSlaves, ValueType::Gauge, {name, addr});
  }
}

// Handles one INFO field of a sentinel. True means that its metrics were sent; false is returned
// for fields not known here and for a master line whose counts cannot be parsed.
bool handleMetricsSentinel(Exporter* e, const MetricSink& ch, const std::string& field, const std::string& value) {
  if (field == "sentinel_tilt" || field == "sentinel_masters" || field == "sentinel_running_scripts" ||
      field == "sentinel_scripts_queue_length" || field == "sentinel_simulate_failure_flags") {
    int64_t n = 0;
    registerConstMetric(e, ch, field, util::ParseInt64(value, &n) ? static_cast<double>(n) : 0, ValueType::Gauge, {});
    return true;
  }
  // Static, so the pattern is compiled once. It matches fields such as master0, whose value looks
  // like "name=m1,status=ok,slaves=2,sentinels=3".
  static const std::regex masterRE("^master\\d+");
  if (!std::regex_search(field, masterRE)) return false;
  std::map<std::string, std::string> kv;
  for (const auto& part : util::Split(value, ',')) {
    auto pv = util::Split(part, '=');
    if (pv.size() != 2) {
      log::Errorf("Invalid format for sentinel's master string, got: %s", part.c_str());
      continue;
    }
    kv[pv[0]] = pv[1];
  }
  // Both counts are parsed before the first metric is sent, so a bad line sends none of the three.
  double slaves = 0, sentinels = 0;
  if (!ParseFloatText(kv["slaves"], &slaves)) {
    log::Debugf("parseSentinelMasterString(): couldn't parse slaves value, got: %s", kv["slaves"].c_str());
    return false;
  }
  if (!ParseFloatText(kv["sentinels"], &sentinels)) {
    log::Debugf("parseSentinelMasterString(): couldn't parse sentinels value, got: %s", kv["sentinels"].c_str());
    return false;
  }
  // Only "ok" gives 1. Any other status gives 0, and the label still shows its text.
  registerConstMetric(e, ch, "sentinel_master_status", kv["status"] == "ok" ? 1 : 0, ValueType::Gauge,
                      {kv["name"], kv["address"], kv["status"]});
  registerConstMetric(e, ch, "sentinel_master_slaves", slaves, ValueType::Gauge, {kv["name"], kv["address"]});
  registerConstMetric(e, ch, "sentinel_master_sentinels", sentinels, ValueType::Gauge, {kv["name"], kv["address"]});
  return true;
}

// Sends one metric per line of CLIENT LIST. A line that cannot be read drops only that client.
void extractConnectedClientMetrics(Exporter* e, const MetricSink& ch, Conn* c) {
  ReplyPtr r;
  std::string text;
  util::Error err = doCmd(c, {"CLIENT", "LIST"}, &r);
  if (err.ok()) err = ReplyString(r.get(), &text);
  if (!err.ok()) {
    log::Errorf("CLIENT LIST err: %s", err.Text().c_str());
    return;
  }
  // Passes over the empty text after the last newline, and clients whose address does not start
  // with a digit.
  static const std::regex lineRE("^id=\\d+ addr=\\d+");
  for (const auto& line : util::Split(text, '\n')) {
    if (!std::regex_search(line, lineRE)) continue;
    std::map<std::string, std::string> kv;
    bool ok = true;
    for (const auto& part : util::Split(line, ' ')) {
      auto pv = util::Split(part, '=');
      // A part that is not exactly name=value drops the whole client, so that no metric is built
      // from half a line.
      if (pv.size() != 2) {
        log::Debugf("Invalid format for client list string, got: %s", part.c_str());
        ok = false;
        break;
      }
      kv[pv[0]] = pv[1];
    }
    if (!ok) continue;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string times[2];
    const char* names[2] = {"age", "idle"};
    // Turns the ages in seconds into Unix times: with now at 1000 and an age of 40, the label is
    // 960. The time of connecting stays about the same from scrape to scrape, where the age would
    // keep growing.
    for (int i = 0; i < 2 && ok; i++) {
      int64_t n = 0;
      if (!util::ParseInt64(kv[names[i]], &n)) {
        log::Debugf("cloud not parse %s field(%s): invalid syntax", names[i], kv[names[i]].c_str());
        ok = false;
      }
      times[i] = std::to_string(now - n);
    }
    // Exactly a host and a port are expected, so an address with more colons is skipped. Only the
    // host becomes a label.
    auto hp = util::Split(kv["addr"], ':');
    if (!ok || hp.size() != 2) continue;
    // The value is a constant 1, as the information is in the labels. Fields absent from the line
    // become empty labels through kv[...].
    registerConstMetric(e, ch, "connected_clients_details", 1, ValueType::Gauge,
                        {kv["name"], times[0], times[1], kv["flags"], kv["db"], kv["omem"], kv["cmd"], hp[0]});
  }
}

}  // namespace velk::exporter
