/*
 * Scrapes one server and turns its replies into metrics. Construction fills lookup tables for
 * names and descriptions and registers the Exporter with a registry; after that a request for the
 * metrics path makes the registry gather, which reaches Collect and then scrapeDudodHost. A scrape
 * opens a fresh connection, reads CONFIG, then INFO, then hands the text, the database count or
 * the connection to the extractors, which need those earlier results. Each sample goes straight to
 * the sink, so those sent before a failure still count. Collect holds the Exporter's mutex
 * throughout, so scrapes run one at a time.
 */
#include "exporter/exporter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "conf/conf.h"
#include "log/log.h"
#include "util/strconv.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::exporter {

namespace {

// One labelled or specially worded metric. The name carries no namespace, because it is also the
// key under which registerConstMetric looks up the finished description.
struct Row {
  const char* name;
  const char* help;
  // Order matters: the values given at a registerConstMetric call pair up with these names by
  // position, so reordering a row means changing its callers too.
  std::vector<std::string> labels;
};

// Metric descriptions: the 45 rows with samples, then the 12 without.
const std::vector<Row>& descriptionRows() {
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe, and callers get a reference to the one copy.
  static const std::vector<Row> rows = {
      {"commands_duration_seconds_total", "Total amount of time in seconds spent per command", {"cmd"}},
      {"commands_failed_calls_total", "Total number of errors prior command execution per command", {"cmd"}},
      {"commands_rejected_calls_total", "Total number of errors within command execution per command", {"cmd"}},
      {"commands_total", "Total number of calls per command", {"cmd"}},
      {"connected_slave_lag_seconds", "Lag of connected slave", {"slave_ip", "slave_port", "slave_state"}},
      {"connected_slave_offset_bytes", "Offset of connected slave", {"slave_ip", "slave_port", "slave_state"}},
      {"db_avg_ttl_seconds", "Avg TTL in seconds", {"db"}},
      {"db_keys", "Total number of keys by DB", {"db"}},
      {"db_keys_cached", "Total number of cached keys by DB", {"db"}},
      {"db_keys_expiring", "Total number of expiring keys by DB", {"db"}},
      {"errors_total", "Total number of errors per error type", {"err"}},
      {"exporter_last_scrape_error", "The last scrape error status.", {"err"}},
      {"instance_info", "Information about the Dudod instance",
       {"role", "VELK_version", "VELK_mode", "os", "maxmemory_policy", "tcp_port", "run_id", "process_id"}},
      {"last_key_groups_scrape_duration_milliseconds",
       "Duration of the last key group metrics scrape in milliseconds", {}},
      {"last_slow_execution_duration_seconds", "The amount of time needed for last slow execution, in seconds", {}},
      {"latency_percentiles_usec", "A summary of latency percentile distribution per command", {"cmd"}},
      {"master_last_io_seconds_ago", "Master last io seconds ago", {"master_host", "master_port"}},
      {"master_link_up", "Master link status on Dudod slave", {"master_host", "master_port"}},
      {"master_sync_in_progress", "Master sync in progress", {"master_host", "master_port"}},
      {"sentinel_master_ok_sentinels", "The number of okay sentinels monitoring this master",
       {"master_name", "master_address"}},
      {"sentinel_master_ok_slaves", "The number of okay slaves of the master", {"master_name", "master_address"}},
      {"sentinel_master_sentinels", "The number of sentinels monitoring this master",
       {"master_name", "master_address"}},
      {"sentinel_master_slaves", "The number of slaves of the master", {"master_name", "master_address"}},
      {"sentinel_master_status", "Master status on Sentinel", {"master_name", "master_address", "master_status"}},
      {"sentinel_masters", "The number of masters this sentinel is watching", {}},
      {"sentinel_running_scripts", "Number of scripts in execution right now", {}},
      {"sentinel_scripts_queue_length", "Queue of user scripts to execute", {}},
      {"sentinel_simulate_failure_flags", "Failures simulations", {}},
      {"sentinel_tilt", "Sentinel is in TILT mode", {}},
      {"slave_info", "Information about the Dudod slave", {"master_host", "master_port", "read_only"}},
      {"slave_repl_offset", "Slave replication offset", {"master_host", "master_port"}},
      {"slowlog_last_id", "Last id of slowlog", {}},
      {"slowlog_length", "Total slowlog", {}},
      {"start_time_seconds", "Start time of the Dudod instance since unix epoch in seconds.", {}},
      {"stream_group_consumer_idle_seconds", "Consumer idle time in seconds", {"db", "stream", "group", "consumer"}},
      {"stream_group_consumer_messages_pending", "Pending number of messages for this specific consumer",
       {"db", "stream", "group", "consumer"}},
      {"stream_group_consumers", "Consumers count of stream group", {"db", "stream", "group"}},
      {"stream_group_last_delivered_id", "The epoch timestamp (ms) of the last delivered message",
       {"db", "stream", "group"}},
      {"stream_group_messages_pending", "Pending number of messages in that stream group", {"db", "stream", "group"}},
      {"stream_groups", "Groups count of stream", {"db", "stream"}},
      {"stream_last_generated_id", "The epoch timestamp (ms) of the latest message on the stream", {"db", "stream"}},
      {"stream_length", "The number of elements of the stream", {"db", "stream"}},
      {"stream_radix_tree_keys", "Radix tree keys count\"", {"db", "stream"}},
      {"stream_radix_tree_nodes", "Radix tree nodes count", {"db", "stream"}},
      {"up", "Information about the Dudod instance", {}},
      {"connected_clients_details", "Details about connected clients",
       {"name", "created_at", "last_activity", "flags", "db", "omem", "cmd", "host"}},
      {"config_key_value", "Config key and value", {"key", "value"}},
      {"config_value", "Config key and value as metric", {"key"}},
      {"key_group_count", "Count of keys in key group", {"db", "key_group"}},
      {"key_group_memory_usage_bytes", "Total memory usage of key group in bytes", {"db", "key_group"}},
      {"key_size", "The length or size of \"key\"", {"db", "key"}},
      {"key_value", "The value of \"key\"", {"db", "key"}},
      {"key_value_as_string", "The value of \"key\" as a string", {"db", "key", "val"}},
      {"keys_count", "Count of keys", {"db", "key"}},
      {"latency_spike_duration_seconds", "Length of the last latency spike in seconds", {"event_name"}},
      {"latency_spike_last", "When the latency spike last occurred", {"event_name"}},
      {"number_of_distinct_key_groups", "Number of distinct key groups", {"db"}},
      {"script_values", "Values returned by the collect script", {"key"}},
  };
  return rows;
}

// Maps an INFO field to its exported name, still without namespace. Being listed does two more
// things: includeMetric lets the field through, and parseAndRegisterConstMetric types it as a
// counter. That is why rows such as total_error_replies, which map to themselves, are still
// needed.
const std::map<std::string, std::string>& counterTable() {
  static const std::map<std::string, std::string> t = {
      {"total_connections_received", "connections_received_total"},
      {"total_commands_processed", "commands_processed_total"},
      {"rejected_connections", "rejected_connections_total"},
      {"total_net_input_bytes", "net_input_bytes_total"},
      {"total_net_output_bytes", "net_output_bytes_total"},
      {"expired_keys", "expired_keys_total"},
      {"cached_keys", "cached_keys_total"},
      {"evicted_keys", "evicted_keys_total"},
      {"keyspace_hits", "keyspace_hits_total"},
      {"keyspace_misses", "keyspace_misses_total"},
      {"used_cpu_sys", "cpu_sys_seconds_total"},
      {"used_cpu_user", "cpu_user_seconds_total"},
      {"used_cpu_sys_children", "cpu_sys_children_seconds_total"},
      {"used_cpu_user_children", "cpu_user_children_seconds_total"},
      {"used_cpu_sys_main_thread", "cpu_sys_main_thread_seconds_total"},
      {"used_cpu_user_main_thread", "cpu_user_main_thread_seconds_total"},
      {"unexpected_error_replies", "unexpected_error_replies"},
      {"total_error_replies", "total_error_replies"},
      {"total_reads_processed", "total_reads_processed"},
      {"total_writes_processed", "total_writes_processed"},
      {"io_threaded_reads_processed", "io_threaded_reads_processed"},
      {"io_threaded_writes_processed", "io_threaded_writes_processed"},
      {"dump_payload_sanitizations", "dump_payload_sanitizations"},
      {"storage_provider_read_hits", "storage_provider_read_hits"},
      {"storage_provider_read_misses", "storage_provider_read_misses"},
  };
  return t;
}

// The gauge counterpart of counterTable, assembled once from two lists: fields exported under
// their own name, and fields that get a new one.
const std::map<std::string, std::string>& gaugeTable() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    // A field kept under its own name must still be entered, since includeMetric tests for the key
    // and not for a rename.
    for (const char* same :
         {"uptime_in_seconds", "process_id", "io_threads_active", "connected_clients", "blocked_clients",
          "tracking_clients", "clients_in_timeout_table", "client_longest_output_list",
          "client_biggest_input_buf", "allocator_frag_ratio", "allocator_frag_bytes", "allocator_rss_ratio",
          "allocator_rss_bytes", "number_of_cached_scripts", "mem_fragmentation_ratio",
          "mem_fragmentation_bytes", "mem_clients_slaves", "mem_clients_normal", "lazyfree_pending_objects",
          "active_defrag_running", "rdb_changes_since_last_save", "rdb_bgsave_in_progress",
          "rdb_last_bgsave_status", "aof_enabled", "aof_rewrite_in_progress", "aof_rewrite_scheduled",
          "aof_pending_rewrite", "aof_buffer_length", "aof_rewrite_buffer_length", "aof_pending_bio_fsync",
          "aof_delayed_fsync", "aof_last_bgrewrite_status", "aof_last_write_status", "module_fork_in_progress",
          "module_fork_last_cow_size", "pubsub_channels", "pubsub_patterns", "latest_fork_usec",
          "tracking_total_keys", "tracking_total_items", "tracking_total_prefixes", "connected_slaves",
          "repl_backlog_first_byte_offset", "master_repl_offset", "second_repl_offset",
          "slave_expires_tracked_keys", "slave_priority", "current_client_thread"})
      m[same] = same;
    const std::pair<const char*, const char*> renamed[] = {
        {"client_recent_max_output_buffer", "client_recent_max_output_buffer_bytes"},
        {"client_recent_max_input_buffer", "client_recent_max_input_buffer_bytes"},
        {"allocator_active", "allocator_active_bytes"},
        {"allocator_allocated", "allocator_allocated_bytes"},
        {"allocator_resident", "allocator_resident_bytes"},
        {"used_memory", "memory_used_bytes"},
        {"used_memory_rss", "memory_used_rss_bytes"},
        {"used_memory_peak", "memory_used_peak_bytes"},
        {"used_memory_lua", "memory_used_lua_bytes"},
        {"used_memory_overhead", "memory_used_overhead_bytes"},
        {"used_memory_startup", "memory_used_startup_bytes"},
        {"used_memory_dataset", "memory_used_dataset_bytes"},
        {"used_memory_scripts", "memory_used_scripts_bytes"},
        {"maxmemory", "memory_max_bytes"},
        {"maxmemory_reservation", "memory_max_reservation_bytes"},
        {"maxmemory_desired_reservation", "memory_max_reservation_desired_bytes"},
        {"maxfragmentationmemory_reservation", "memory_max_fragmentation_reservation_bytes"},
        {"maxfragmentationmemory_desired_reservation", "memory_max_fragmentation_reservation_desired_bytes"},
        {"total_system_memory", "sys_memstat_total"},
        {"expired_stale_perc", "expired_stale_percentage"},
        {"mem_not_counted_for_evict", "mem_not_counted_for_eviction_bytes"},
        {"migrate_cached_sockets", "migrate_cached_sockets_total"},
        {"active_defrag_hits", "defrag_hits"},
        {"active_defrag_misses", "defrag_misses"},
        {"active_defrag_key_hits", "defrag_key_hits"},
        {"active_defrag_key_misses", "defrag_key_misses"},
        {"expired_time_cap_reached_count", "expired_time_cap_reached_total"},
        {"loading", "loading_dump_file"},
        {"rdb_last_save_time", "rdb_last_save_timestamp_seconds"},
        {"rdb_last_bgsave_time_sec", "rdb_last_bgsave_duration_sec"},
        {"rdb_current_bgsave_time_sec", "rdb_current_bgsave_duration_sec"},
        {"rdb_last_cow_size", "rdb_last_cow_size_bytes"},
        {"aof_last_rewrite_time_sec", "aof_last_rewrite_duration_sec"},
        {"aof_current_rewrite_time_sec", "aof_current_rewrite_duration_sec"},
        {"aof_last_cow_size", "aof_last_cow_size_bytes"},
        {"aof_current_size", "aof_current_size_bytes"},
        {"aof_base_size", "aof_base_size_bytes"},
        {"repl_backlog_size", "replication_backlog_bytes"},
        {"repl_backlog_active", "repl_backlog_is_active"},
        {"repl_backlog_histlen", "repl_backlog_history_bytes"},
        {"sync_full", "replica_resyncs_full"},
        {"sync_partial_ok", "replica_partial_resync_accepted"},
        {"sync_partial_err", "replica_partial_resync_denied"},
        {"cluster_stats_messages_sent", "cluster_messages_sent_total"},
        {"cluster_stats_messages_received", "cluster_messages_received_total"},
        {"cluster_state", "cluster_healthy_status"},
        {"server_threads", "server_threads_total"},
        {"long_lock_waits", "long_lock_waits_total"},
    };
    // Runs after the plain names, so a field put in both lists would end up with its renamed form.
    for (const auto& [f, g] : renamed) m[f] = g;
    return m;
  }();
  return t;
}

// Joins with an underscore only when there is a namespace: "app" and "up" give "app_up", while an
// empty namespace gives "up" and no leading underscore.
std::string fqName(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "_" + name;
}

// The steady clock never goes backwards, so a change of the system time during a scrape can't
// produce a negative or inflated duration.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The registry keeps a collector as an untyped pointer plus two functions. This pair casts the
// pointer back, which is valid because NewVelkExporter registers exactly an Exporter pointer with
// them.
void exporterDescribe(void* self, const DescSink& ch) { Describe(static_cast<Exporter*>(self), ch); }
void exporterCollect(void* self, const MetricSink& ch) { Collect(static_cast<Exporter*>(self), ch); }

// Whether debug lines are kept: the texts of whole replies are built only then.
bool debugLines() {
  conf::ConfPtr c = conf::GetConf();
  // With no configuration loaded the answer is true, so callers still build the text and leave it
  // to the logger to keep or drop it.
  return !c || c->LogLevel <= define::LEVEL_DEBUG;
}

// A case-blind substring test, so "requirepass" and "masterauth" both match. It can also match
// harmless names such as "author"; the cost is one value hidden in a log line.
bool secretName(std::string_view name) {
  std::string lower = util::ToLower(name);
  return lower.find("pass") != std::string::npos || lower.find("auth") != std::string::npos;
}

// Gives a double-quoted form that stays on one log line: quotes, backslashes and control bytes are
// escaped, so a newline becomes \n and byte 0x01 becomes \x01. Bytes from 0x80 up pass through
// unchanged, which keeps UTF-8 text readable.
std::string quote(std::string_view s) {
  std::string o = "\"";
  // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative,
  // pass the "below 0x20" test and be escaped as control bytes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          o += b;
        } else {
          o.push_back(static_cast<char>(c));
        }
    }
  }
  return o + "\"";
}

}  // namespace

// Reads the whole text as a number or returns false and leaves *out untouched. Surrounding spaces,
// trailing text ("1.5x") and values out of range ("1e999") all fail; "nan" is accepted. The sign
// is taken off first and applied at the end, so "-2.5" is parsed as 2.5 and then negated.
bool ParseFloatText(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars takes a minus sign itself, so without this test "+-5" would pass as -5 and "--5" as
  // 5.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  // The infinities are matched here in either case and with the sign already removed, so "+Inf"
  // and "-infinity" both work.
  std::string lower = util::ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  double v = 0;
  // Unlike strtod, from_chars ignores the locale, so the decimal separator is a point wherever the
  // process runs. It rejects a leading plus, which is another reason the sign was stripped above.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  *out = neg ? -v : v;
  return true;
}

// Renders a flat name, value, name, value list for logs and error texts. It copes with an odd
// number of entries, which is what extractConfigMetrics needs when it reports such a list.
std::string configListText(const std::vector<std::string>& list) {
  std::string o = "[]string{";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) o += ", ";
    // Odd positions hold values, and the entry before one is its name. For {"requirepass", "x"}
    // index 1 is replaced because index 0 matches; the i % 2 test also keeps i - 1 from being
    // evaluated at index 0.
    bool secret = i % 2 == 1 && secretName(list[i - 1]);
    o += quote(secret ? "(redacted)" : list[i]);
  }
  return o + "}";
}

std::string maskedTarget(const std::string& addr) {
  std::string url = addr.find("://") == std::string::npos ? "dudod://" + addr : addr;
  std::string masked;
  if (MaskURL(url, &masked)) return addr.find("://") == std::string::npos ? addr : masked;
  log::Debugf("couldn't parse %s as a URL", addr.c_str());
  return "<redacted>";
}

// Fills the tables and descriptions before registering, so Describe and Collect find them complete
// whenever the registry calls. *out is set only when every registration succeeded. The registry is
// given raw pointers into the Exporter, so the Exporter has to outlive any gathering from that
// registry.
util::Error NewVelkExporter(Options opts, std::unique_ptr<Exporter>* out) {
  auto e = std::make_unique<Exporter>();
  e->dudodAddr = opts.VelkAddr;
  e->namespace_ = opts.Namespace;
  e->metricMapGauges = gaugeTable();
  e->metricMapCounters = counterTable();
  for (const auto& r : descriptionRows())
    e->metricDescriptions[r.name] = NewDesc(fqName(e->namespace_, r.name), r.help, r.labels);
  // Without a caller's registry the Exporter owns one, and opts is pointed at it so that the code
  // below and ServeHTTP use a single path for both cases.
  if (!opts.Registry) {
    e->ownRegistry = std::make_unique<Registry>();
    opts.Registry = e->ownRegistry.get();
  }
  if (opts.MetricsPath.empty()) opts.MetricsPath = "/metrics";
  // Copied only after the registry and metrics path defaults are filled in, because ServeHTTP
  // reads both from this copy.
  e->options = opts;
  Registry* reg = opts.Registry;
  if (opts.EnableProcessCollector)
    if (util::Error err = reg->Register(ProcessCollector()); !err.ok()) return err;
  if (opts.EnableRuntimeCollector)
    if (util::Error err = reg->Register(RuntimeCollector()); !err.ok()) return err;
  if (!opts.VelkMetricsOnly) {
    // The sample is a member of the Exporter because its address is handed to the collector and
    // has to stay valid after this function returns. Its value is a constant 1; the information is
    // in the label, which holds the compiler's version string.
    e->buildInfo.desc = NewDesc(fqName(e->namespace_, "exporter_build_info"), "dudod exporter build_info", {"version"});
    e->buildInfo.labelValues = {std::string("g++ ") + __VERSION__};
    e->buildInfo.value = 1;
    if (util::Error err = reg->Register(ConstGaugeCollector(&e->buildInfo)); !err.ok()) return err;
  }
  if (util::Error err = reg->Register({e.get(), exporterDescribe, exporterCollect}); !err.ok()) return err;
  *out = std::move(e);
  return {};
}

// Announces the prepared descriptions first, then builds one without labels for each gauge and
// counter table entry. Those use the same "<name> metric" help text that registerConstMetric
// generates for a name it has no row for, so the two wordings should be changed together.
void Describe(Exporter* e, const DescSink& ch) {
  for (const auto& [name, d] : e->metricDescriptions) ch(d);
  for (const auto& [field, name] : e->metricMapGauges)
    ch(NewDesc(fqName(e->namespace_, name), name + " metric", {}));
  for (const auto& [field, name] : e->metricMapCounters)
    ch(NewDesc(fqName(e->namespace_, name), name + " metric", {}));
}

// Runs one scrape and reports its outcome as metrics, so a server that can't be reached shows as
// up 0 and not as a missing series.
void Collect(Exporter* e, const MetricSink& ch) {
  // Held until the function returns, so overlapping gathers wait for each other. The clock starts
  // after the lock is taken, which keeps that waiting time out of the reported duration.
  std::lock_guard<std::mutex> lock(e->Mutex);
  auto start = std::chrono::steady_clock::now();
  util::Error err = scrapeDudodHost(e, ch);
  if (!err.ok()) {
    registerConstMetric(e, ch, "exporter_last_scrape_error", 1, ValueType::Gauge, {err.Text()});
    registerConstMetric(e, ch, "up", 0, ValueType::Gauge, {});
  } else {
    // On success the same metric is sent with value 0 and an empty err label, so it is present
    // after every scrape.
    registerConstMetric(e, ch, "exporter_last_scrape_error", 0, ValueType::Gauge, {""});
    registerConstMetric(e, ch, "up", 1, ValueType::Gauge, {});
  }
  registerConstMetric(e, ch, "exporter_last_scrape_duration_seconds", secondsSince(start), ValueType::Gauge, {});
}

// Looks the name up without its namespace and uses the prepared description if there is one;
// otherwise it builds one on the spot, which is how INFO fields and config_ values get theirs. A
// sample that NewConstMetric refuses is dropped without an error or log line.
void registerConstMetric(Exporter* e, const MetricSink& ch, const std::string& name, double value,
                         ValueType kind, const std::vector<std::string>& labelValues) {
  DescPtr d;
  auto it = e->metricDescriptions.find(name);
  if (it != e->metricDescriptions.end())
    d = it->second;
  else
    d = NewDesc(fqName(e->namespace_, name), name + " metric", labelValues);
  Metric m;
  if (!NewConstMetric(d, kind, value, labelValues, &m).ok()) return;
  ch(std::move(m));
}

// The summary form of registerConstMetric, with the same lookup and the same silent drop. The
// quantiles map goes from quantile to value, and cmd is the single label value, so the description
// must have exactly one label.
void registerConstSummary(Exporter* e, const MetricSink& ch, const std::string& name,
                          const std::vector<std::string>& labelNames, uint64_t count,
                          const std::map<double, double>& quantiles, double sum,
                          const std::string& cmd) {
  DescPtr d;
  auto it = e->metricDescriptions.find(name);
  if (it != e->metricDescriptions.end())
    d = it->second;
  else
    d = NewDesc(fqName(e->namespace_, name), name + " metric", labelNames);
  Metric m;
  if (!NewConstSummary(d, count, sum, quantiles, {cmd}, &m).ok()) return;
  ch(std::move(m));
}

// Decides whether a field is worth exporting. The three prefixes are let through without a table
// entry, because names such as "db0" or "cmdstat_get" depend on the server's contents and can't be
// listed in advance.
bool includeMetric(const Exporter* e, const std::string& f) {
  if (f.rfind("db", 0) == 0 || f.rfind("cmdstat_", 0) == 0 || f.rfind("cluster_", 0) == 0) return true;
  return e->metricMapGauges.count(f) || e->metricMapCounters.count(f);
}

// Turns one field and its text into a sample in three steps: clean the name, translate it through
// the tables, convert the value. The tables are searched with the cleaned name, so their keys must
// use only letters, digits and underscores.
void parseAndRegisterConstMetric(Exporter* e, const MetricSink& ch, const std::string& field,
                                 const std::string& value) {
  std::string base = field;
  for (char& c : base) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Characters not allowed in a metric name become underscores one for one: "a-b.c" turns into
    // "a_b_c".
    if (!ok) c = '_';
  }
  std::string name = base;
  // The gauge table wins for the name, while the counter table alone decides the type further
  // down. A field should therefore be in one table only, or it would get the gauge name with the
  // counter type.
  auto g = e->metricMapGauges.find(base);
  auto cnt = e->metricMapCounters.find(base);
  if (g != e->metricMapGauges.end())
    name = g->second;
  else if (cnt != e->metricMapCounters.end())
    name = cnt->second;
  double v = 0;
  // Status words become 1 or 0, so a field like rdb_last_bgsave_status, which holds "ok" or "err",
  // can be graphed and alerted on.
  if (value == "ok" || value == "true") {
    v = 1;
  } else if (value == "err" || value == "fail" || value == "false") {
    v = 0;
  } else if (!ParseFloatText(value, &v)) {
    log::Debugf("couldn't parse %s, err: strconv.ParseFloat: parsing %s: invalid syntax", value.c_str(),
                value.c_str());
    // Text that is no number is still exported, as 0, so the series exists; only the debug line
    // tells it apart from a real zero.
    v = 0;
  }
  ValueType kind = cnt != e->metricMapCounters.end() ? ValueType::Counter : ValueType::Gauge;
  // Has to follow the table lookup, since it compares the translated name. The microseconds are
  // changed to seconds along with the name: 2500 becomes 0.0025.
  if (name == "latest_fork_usec") {
    name = "latest_fork_seconds";
    v /= 1e6;
  }
  registerConstMetric(e, ch, name, v, kind, {});
}

// One configured time-out serves for connecting, reading and writing alike. The TLS settings are
// passed on only when TLS is switched on and a configuration exists; the database stays at its
// default of 0.
DialOptions configureOptions(const Exporter* e) {
  DialOptions o;
  o.connectTimeoutMs = e->options.ConnectionTimeoutsMs;
  o.readTimeoutMs = e->options.ConnectionTimeoutsMs;
  o.writeTimeoutMs = e->options.ConnectionTimeoutsMs;
  o.user = e->options.User;
  o.password = e->options.Password;
  if (e->options.IsTlsConnection && e->options.TlsConfig) o.tls = e->options.TlsConfig;
  return o;
}

// Tries the address as a URL first, and if that fails dials it as a plain network and address.
// When both attempts fail the caller gets the error of the second; the first is only in the debug
// log.
util::Error connectToDudod(Exporter* e, std::unique_ptr<Conn>* out) {
  std::string uri = e->dudodAddr;
  if (uri.find("://") == std::string::npos) uri = "dudod://" + uri;
  DialOptions o = configureOptions(e);
  log::Debugf("Trying DialURL(): %s", maskedTarget(uri).c_str());
  util::Error err = DialByURL(uri, o, out);
  if (err.ok()) return {};
  log::Debugf("DialURL() failed, err: %s", err.Text().c_str());
  size_t sep = e->dudodAddr.find("://");
  std::string network = "tcp", addr = e->dudodAddr;
  if (sep != std::string::npos && e->dudodAddr.find("://", sep + 3) == std::string::npos) {
    network = e->dudodAddr.substr(0, sep);
    addr = e->dudodAddr.substr(sep + 3);
  }
  log::Debugf("Trying: Dial(): %s %s", network.c_str(), maskedTarget(addr).c_str());
  return DialAddr(network, addr, o, out);
}

// Walks the CONFIG reply as name and value pairs, picks out the database count and exports a few
// numeric settings. *dbCount is zeroed first, so 0 tells the caller that no "databases" entry was
// seen.
util::Error extractConfigMetrics(Exporter* e, const MetricSink& ch,
                                 const std::vector<std::string>& config, int* dbCount) {
  *dbCount = 0;
  // Checked before the loop because the loop reads i and i + 1 together; an odd list would run
  // past its end.
  if (config.size() % 2 != 0) return util::MakeError("invalid config: " + configListText(config));
  for (size_t i = 0; i < config.size(); i += 2) {
    const std::string& name = config[i];
    const std::string& val = config[i + 1];
    if (name == "databases") {
      int64_t n = 0;
      if (!util::ParseInt64(val, &n))
        return util::MakeError("invalid config value for key databases: " + quote(val));
      *dbCount = static_cast<int>(n);
      continue;
    }
    if (name == "io-threads" || name == "maxclients" || name == "maxmemory" || name == "MaxClients" ||
        name == "MaxMemory") {
      double v = 0;
      // A setting that isn't numeric is skipped and the scrape goes on, whereas a bad "databases"
      // value above ends it.
      if (!ParseFloatText(val, &v)) continue;
      std::string metric = "config_";
      // Lower-cases and replaces dashes, so "io-threads" becomes config_io_threads and "MaxMemory"
      // becomes config_maxmemory.
      for (char c : name) metric.push_back(c == '-' ? '_' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      registerConstMetric(e, ch, metric, v, ValueType::Gauge, {});
    }
  }
  return {};
}

// Connects, collects what the extractors need and calls them in turn. It returns an error when
// connecting fails, when the CONFIG list is malformed or when INFO can't be read; other failures
// handled here are logged and the scrape continues. The connection belongs to this call and is
// closed when it returns.
util::Error scrapeDudodHost(Exporter* e, const MetricSink& ch) {
  // The destructor writes the closing line on every way out, including the early error returns.
  struct Done {
    ~Done() { log::Debug("scrapeDudodHost() done"); }
  } done;
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Conn> c;
  util::Error err = connectToDudod(e, &c);
  double took = secondsSince(start);
  // Sent before the error check, so the time spent on a failed attempt is reported too.
  registerConstMetric(e, ch, "exporter_last_scrape_connect_time_seconds", took, ValueType::Gauge, {});
  std::string target = maskedTarget(e->dudodAddr);
  if (!err.ok()) {
    log::Errorf("Couldn't connect to dudod instance (%s)", target.c_str());
    log::Debugf("connectToDudod( %s ) err: %s", target.c_str(), err.Text().c_str());
    return err;
  }
  log::Debugf("connected to: %s", target.c_str());
  log::Debugf("connecting took %f seconds", took);

  int dbCount = 0;
  hidudod::ReplyPtr r;
  std::vector<std::string> config;
  // The command name comes from the options because a server may have CONFIG renamed. An error
  // here isn't fatal: the settings are left out and dbCount stays 0. Each Do reuses r, so a reply
  // is converted into its own strings before the next command.
  util::Error cerr = c->Do({e->options.ConfigCommandName, "GET", "*"}, &r);
  if (cerr.ok()) cerr = ReplyStrings(r.get(), &config);
  if (!cerr.ok()) {
    log::Debugf("Dudod CONFIG err: %s", cerr.Text().c_str());
  } else {
    if (debugLines()) log::Debugf("Dudod CONFIG GET * result: [%s]", configListText(config).c_str());
    if (util::Error xerr = extractConfigMetrics(e, ch, config, &dbCount); !xerr.ok()) {
      log::Errorf("Dudod CONFIG err: %s", xerr.Text().c_str());
      return xerr;
    }
  }

  std::string info;
  util::Error ierr = c->Do({"INFO", "ALL"}, &r);
  if (ierr.ok()) ierr = ReplyString(r.get(), &info);
  // Falls back to plain INFO when INFO ALL fails or returns nothing. Only a failure of this second
  // attempt ends the scrape, since the extractors below depend on the text.
  if (!ierr.ok() || info.empty()) {
    log::Debugf("Dudod INFO ALL err: %s", ierr.Text().c_str());
    ierr = c->Do({"INFO"}, &r);
    if (ierr.ok()) ierr = ReplyString(r.get(), &info);
    if (!ierr.ok()) {
      log::Errorf("Dudod INFO err: %s", ierr.Text().c_str());
      return ierr;
    }
  }
  if (debugLines()) log::Debugf("Dudod INFO ALL result: [%s]", quote(info).c_str());

  if (info.find("cluster_enabled:1") != std::string::npos) {
    std::string cinfo;
    util::Error kerr = c->Do({"CLUSTER", "INFO"}, &r);
    if (kerr.ok()) kerr = ReplyString(r.get(), &cinfo);
    if (!kerr.ok()) {
      log::Errorf("Dudod CLUSTER INFO err: %s", kerr.Text().c_str());
    } else {
      extractClusterInfoMetrics(e, ch, cinfo);
      // A cluster node serves database 0 only, so the count from CONFIG is overridden.
      dbCount = 1;
    }
  } else if (dbCount == 0) {
    // Used when CONFIG failed or listed no "databases" entry.
    dbCount = 16;
  }
  log::Debugf("dbCount: %d", dbCount);

  // From here on no result is taken from the extractors, so trouble in one of them doesn't turn
  // into a scrape error and "up" stays 1.
  extractInfoMetrics(e, ch, info, dbCount);
  extractSlowLogMetrics(e, ch, c.get());
  extractStreamMetrics(e, ch, c.get());
  extractKeyGroupMetrics(e, ch, dbCount);
  // Sentinel commands are sent only to a server whose INFO text has that section.
  if (info.find("# Sentinel") != std::string::npos) extractSentinelMetrics(e, ch, c.get());
  if (e->options.ExportClientList) extractConnectedClientMetrics(e, ch, c.get());
  return {};
}

std::string IndexPage(const std::string& metricsPath) {
  return "<html>\n<head><title>VELK Exporter </title></head>\n<body>\n<h1>VELK Exporter </h1>\n<p><a href='" +
         metricsPath + "'>Metrics</a></p>\n<p><a href='/health'>Health</a></p>\n</body>\n</html>\n";
}

// Chooses the answer by exact path, with the metrics path tested first. Any path other than the
// two known ones gets the index page, not an error.
HttpAnswer ServeHTTP(Exporter* e, const std::string& path) {
  HttpAnswer a;
  if (path == e->options.MetricsPath) {
    std::vector<MetricFamily> fams;
    // A gathering error is only logged; whatever families were collected are still written out, so
    // one failing collector need not empty the page.
    if (util::Error err = e->options.Registry->Gather(&fams); !err.ok())
      log::Debugf("gathering metrics: %s", err.Text().c_str());
    a.contentType = "text/plain; version=0.0.4; charset=utf-8";
    a.body = TextExposition(fams);
    return a;
  }
  if (path == "/health") {
    a.contentType = "text/plain; charset=utf-8";
    a.body = "ok";
    return a;
  }
  a.contentType = "text/html; charset=utf-8";
  a.body = IndexPage(e->options.MetricsPath);
  return a;
}

}  // namespace velk::exporter
