// The scrape's texts against their metrics, with no server, and the whole
// scrape against a real one.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "exporter/exporter.h"
#include "exporter/http.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::exporter {
namespace {

std::unique_ptr<Exporter> NewExp(const std::string& ns = "velk", const std::string& addr = "") {
  Options o;
  o.Namespace = ns;
  o.VelkAddr = addr;
  o.EnableProcessCollector = false;
  o.EnableRuntimeCollector = false;
  o.VelkMetricsOnly = true;
  std::unique_ptr<Exporter> e;
  util::Error err = NewVelkExporter(o, &e);
  EXPECT_TRUE(err.ok()) << err.Text();
  return e;
}

// Each metric as one exposition line, in sending order.
struct Lines {
  std::vector<std::string> lines;
  MetricSink Sink() {
    return [this](Metric&& m) {
      MetricFamily f;
      f.name = m.desc->fqName;
      f.type = m.type;
      f.metrics.push_back(std::move(m));
      std::string text = TextExposition({f});
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (line.rfind("# ", 0) != 0) lines.push_back(line);
      }
    };
  }
  bool Has(const std::string& l) const {
    for (const auto& x : lines)
      if (x == l) return true;
    return false;
  }
  bool HasPrefix(const std::string& p) const {
    for (const auto& x : lines)
      if (x.rfind(p, 0) == 0) return true;
    return false;
  }
  std::string All() const {
    std::string s;
    for (const auto& x : lines) s += x + "\n";
    return s;
  }
};

struct InfoCase {
  const char* name;
  std::string info;
  std::vector<std::string> want;
  std::vector<std::string> absent;  // prefixes
};

// The exporter holds its share of the process's descriptors in connections,
// within its two bounds.
TEST(ExporterListener, OpenConnectionsFollowTheShare) {
  const std::pair<uint64_t, int> cases[] = {{0, HTTP_MIN_OPEN}, {16, 16}, {64, 64}, {1250, HTTP_MAX_OPEN}};
  for (const auto& [share, open] : cases) EXPECT_EQ(HttpMaxOpen(share), open) << share;
}

TEST(Scrape, InfoTextsToMetrics) {
  const std::vector<InfoCase> cases = {
      {"keyspace", "# Keyspace\r\ndb0:keys=5,expires=2,avg_ttl=1500\r\n",
       {"velk_db_keys{db=\"db0\"} 5", "velk_db_keys_expiring{db=\"db0\"} 2", "velk_db_avg_ttl_seconds{db=\"db0\"} 1.5",
        "velk_db_keys{db=\"db1\"} 0", "velk_db_keys_expiring{db=\"db15\"} 0"},
       {"velk_db_keys_cached", "velk_db_keys{db=\"db16\"}"}},
      {"keyspace with cached", "# Keyspace\r\ndb2:keys=1,expires=0,avg_ttl=0,cached=7\r\n",
       {"velk_db_keys_cached{db=\"db2\"} 7"}, {}},
      {"keyspace five parts", "# Keyspace\r\ndb3:a=1,b=2,c=3,d=4,e=5\r\n", {"velk_db3 0", "velk_db_keys{db=\"db3\"} 0"}, {}},
      {"generic fields",
       "# Persistence\r\nlatest_fork_usec:1500\r\nrdb_last_bgsave_status:ok\r\naof_last_write_status:err\r\n"
       "# Memory\r\nused_memory:1024\r\n# Stats\r\ntotal_commands_processed:7\r\nnot_in_tables:3\r\n",
       {"velk_latest_fork_seconds 0.0015", "velk_rdb_last_bgsave_status 1", "velk_aof_last_write_status 0",
        "velk_memory_used_bytes 1024", "velk_commands_processed_total 7"},
       {"velk_not_in_tables", "velk_latest_fork_usec"}},
      {"replication",
       "# Replication\r\nrole:slave\r\nmaster_host:10.0.0.1\r\nmaster_port:6359\r\nmaster_link_status:down\r\n"
       "slave_repl_offset:42\r\nslave_read_only:1\r\nslave0:ip=10.0.0.2,port=6360,state=online,offset=100,lag=0\r\n"
       "slave1:ip=10.0.0.3,port=6361,state=wait_bgsave,offset=7\r\n",
       {"velk_master_link_up{master_host=\"10.0.0.1\",master_port=\"6359\"} 0",
        "velk_slave_repl_offset{master_host=\"10.0.0.1\",master_port=\"6359\"} 42",
        "velk_connected_slave_offset_bytes{slave_ip=\"10.0.0.2\",slave_port=\"6360\",slave_state=\"online\"} 100",
        "velk_connected_slave_lag_seconds{slave_ip=\"10.0.0.2\",slave_port=\"6360\",slave_state=\"online\"} 0",
        "velk_connected_slave_offset_bytes{slave_ip=\"10.0.0.3\",slave_port=\"6361\",slave_state=\"wait_bgsave\"} 7",
        "velk_slave_info{master_host=\"10.0.0.1\",master_port=\"6359\",read_only=\"1\"} 1"},
       {"velk_connected_slave_lag_seconds{slave_ip=\"10.0.0.3\""}},
      {"master role", "# Replication\r\nrole:master\r\n", {}, {"velk_slave_info"}},
      {"command stats and latency",
       "# Commandstats\r\ncmdstat_get:calls=10,usec=50,usec_per_call=5.00,rejected_calls=1,failed_calls=2\r\n"
       "# Latencystats\r\nlatency_percentiles_usec_get:p50=1.003,p99=2.007\r\n"
       "latency_percentiles_usec_set:p50=1\r\n",
       {"velk_commands_total{cmd=\"get\"} 10", "velk_commands_duration_seconds_total{cmd=\"get\"} 5e-05",
        "velk_commands_rejected_calls_total{cmd=\"get\"} 1", "velk_commands_failed_calls_total{cmd=\"get\"} 2",
        "velk_latency_percentiles_usec{cmd=\"get\",quantile=\"50\"} 1.003",
        "velk_latency_percentiles_usec{cmd=\"get\",quantile=\"99\"} 2.007",
        "velk_latency_percentiles_usec_sum{cmd=\"get\"} 50", "velk_latency_percentiles_usec_count{cmd=\"get\"} 10"},
       {"velk_latency_percentiles_usec{cmd=\"set\""}},
      {"error stats", "# Errorstats\r\nerrorstat_ERR:count=3\r\nerrorstat_x:bad\r\n",
       {"velk_errors_total{err=\"ERR\"} 3"}, {"velk_errors_total{err=\"x\""}},
      {"sentinel lines",
       "# Sentinel\r\nsentinel_masters:1\r\nsentinel_tilt:0\r\n"
       "master0:name=mymaster,status=ok,address=127.0.0.1:6359,slaves=2,sentinels=3\r\n",
       {"velk_sentinel_masters 1", "velk_sentinel_tilt 0",
        "velk_sentinel_master_status{master_address=\"127.0.0.1:6359\",master_name=\"mymaster\",master_status=\"ok\"} 1",
        "velk_sentinel_master_slaves{master_address=\"127.0.0.1:6359\",master_name=\"mymaster\"} 2",
        "velk_sentinel_master_sentinels{master_address=\"127.0.0.1:6359\",master_name=\"mymaster\"} 3"},
       {}},
      {"instance info",
       "# Server\r\nVELK_version:1.0\r\nVELK_mode:standalone\r\nos:Linux\r\ntcp_port:6359\r\nrun_id:abc\r\n"
       "process_id:12\r\n# Memory\r\nmaxmemory_policy:noeviction\r\n# Replication\r\nrole:master\r\n",
       {"velk_instance_info{VELK_mode=\"standalone\",VELK_version=\"1.0\",maxmemory_policy=\"noeviction\",os=\"Linux\","
        "process_id=\"12\",role=\"master\",run_id=\"abc\",tcp_port=\"6359\"} 1",
        "velk_process_id 12"},
       {}},
  };
  for (const auto& c : cases) {
    auto e = NewExp();
    Lines got;
    extractInfoMetrics(e.get(), got.Sink(), c.info, 16);
    for (const auto& w : c.want) EXPECT_TRUE(got.Has(w)) << c.name << ": " << w << "\n" << got.All();
    for (const auto& a : c.absent) EXPECT_FALSE(got.HasPrefix(a)) << c.name << ": " << a << "\n" << got.All();
  }
}

TEST(Scrape, UptimeGivesStartTime) {
  auto e = NewExp();
  Lines got;
  extractInfoMetrics(e.get(), got.Sink(), "# Server\r\nuptime_in_seconds:100\r\n", 0);
  EXPECT_TRUE(got.Has("velk_uptime_in_seconds 100"));
  int64_t now = std::time(nullptr);
  bool found = false;
  for (const auto& l : got.lines) {
    if (l.rfind("velk_start_time_seconds ", 0) != 0) continue;
    double v = std::stod(l.substr(24));
    found = v >= now - 102 && v <= now - 98;
  }
  EXPECT_TRUE(found) << got.All();
}

TEST(Scrape, ClusterInfo) {
  auto e = NewExp();
  Lines got;
  extractClusterInfoMetrics(e.get(), got.Sink(),
                            "cluster_state:ok\r\ncluster_slots_assigned:16384\r\ncluster_known_nodes:3\r\n");
  EXPECT_TRUE(got.Has("velk_cluster_healthy_status 1")) << got.All();
  EXPECT_TRUE(got.Has("velk_cluster_slots_assigned 16384"));
  EXPECT_TRUE(got.Has("velk_cluster_known_nodes 3"));
}

TEST(Scrape, ConfigPairs) {
  auto e = NewExp();
  Lines got;
  int dbs = -1;
  ASSERT_TRUE(extractConfigMetrics(e.get(), got.Sink(),
                                    {"MaxMemory", "0", "maxmemory-policy", "noeviction", "MaxClients", "10000",
                                     "io-threads", "x", "Databases", "16"},
                                    &dbs).ok());
  EXPECT_EQ(dbs, 0);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"velk_config_maxmemory 0", "velk_config_maxclients 10000"}));
  ASSERT_TRUE(extractConfigMetrics(e.get(), got.Sink(), {"databases", "4"}, &dbs).ok());
  EXPECT_EQ(dbs, 4);
  util::Error err = extractConfigMetrics(e.get(), got.Sink(), {"databases", "x"}, &dbs);
  EXPECT_EQ(err.Text(), "invalid config value for key databases: \"x\"");
  // An odd list: secrets never reach the error text.
  err = extractConfigMetrics(e.get(), got.Sink(), {"RequirePass", "s3cret", "MasterAuth", "t0p", "odd"}, &dbs);
  EXPECT_EQ(err.Text(), "invalid config: []string{\"RequirePass\", \"(redacted)\", \"MasterAuth\", \"(redacted)\", \"odd\"}");
}

TEST(Scrape, EmptyNamespaceAndIndexPage) {
  auto e = NewExp("");
  Lines got;
  extractInfoMetrics(e.get(), got.Sink(), "# Keyspace\r\ndb0:keys=1,expires=0\r\n", 1);
  EXPECT_TRUE(got.Has("db_keys{db=\"db0\"} 1")) << got.All();
  HttpAnswer a = ServeHTTP(e.get(), "/anything");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, IndexPage("/metrics"));
  EXPECT_NE(a.body.find("<p><a href='/metrics'>Metrics</a></p>"), std::string::npos);
  EXPECT_EQ(ServeHTTP(e.get(), "/health").body, "ok");
}

TEST(Scrape, StreamKeyArguments) {
  struct Case {
    std::string arg;
    std::vector<dbKeyPair> want;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"mystream", {{"0", "mystream"}}, ""},
      {"db3=orders:*, db1=a%20b,,x+y", {{"3", "orders:*"}, {"1", "a b"}, {"0", "x y"}}, ""},
      {"db1=a=b", {}, "invalid key list argument: db1=a=b"},
      {"x=s", {}, "Invalid database index for db \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
      {"db1=%zz", {}, "couldn't parse db/key string: db1=%zz"},
      {"=key", {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<dbKeyPair> got;
    util::Error err = parseKeyArg(c.arg, &got);
    EXPECT_EQ(err.Text(), c.err) << c.arg;
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want) << c.arg;
    }
  }
  EXPECT_EQ(parseStreamItemId("42-5"), 42);
  EXPECT_EQ(parseStreamItemId("bad"), 0);
}

TEST(Scrape, MaskedTargets) {
  EXPECT_EQ(maskedTarget("dudod://:secret@127.0.0.1:6359"), "dudod://:xxxxx@127.0.0.1:6359");
  EXPECT_EQ(maskedTarget("dudod://user:pw@host:1/2"), "dudod://user:xxxxx@host:1/2");
  EXPECT_EQ(maskedTarget("127.0.0.1:6359"), "127.0.0.1:6359");
  EXPECT_EQ(maskedTarget("http://x"), "<redacted>");
}

TEST(Scrape, DialUrls) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    int port;
    std::string user, password;
    int db;
  };
  const Case cases[] = {
      {"dudod://127.0.0.1:7000", true, false, "127.0.0.1", 7000, "", "", 0},
      {"dudods://h", true, true, "h", 6359, "", "", 0},
      {"dudod://", true, false, "localhost", 6359, "", "", 0},
      {"dudod://u:p%40ss@[::1]:1/3", true, false, "::1", 1, "u", "p@ss", 3},
      {"http://h", false, false, "", 0, "", "", 0},
      {"dudod://h/x", false, false, "", 0, "", "", 0},
      {"dudod://h:99999", false, false, "", 0, "", "", 0},
  };
  for (const auto& c : cases) {
    DialURL u;
    util::Error err = ParseDialURL(c.url, &u);
    EXPECT_EQ(err.ok(), c.ok) << c.url << " " << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.user, c.user) << c.url;
    EXPECT_EQ(u.password, c.password) << c.url;
    EXPECT_EQ(u.db, c.db) << c.url;
  }
}

// Against a real server.

std::string Scrape(Exporter* e) {
  std::vector<MetricFamily> fams;
  e->options.Registry->Gather(&fams);
  return TextExposition(fams);
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(ScrapeServer, UpAgainstARealServerAndDownWithoutOne) {
  test::ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  auto e = NewExp("velk", "dudod://127.0.0.1:" + std::to_string(s.port));
  e->options.CheckStreams = "";
  std::string page = Scrape(e.get());
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_duration_seconds "));
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_connect_time_seconds "));
  EXPECT_TRUE(Contains(page, "\nvelk_up 1\n")) << page;
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_error{err=\"\"} 0\n")) << page;
  EXPECT_TRUE(Contains(page, "velk_last_key_groups_scrape_duration_milliseconds 0\n"));
  EXPECT_TRUE(Contains(page, "velk_db_keys{db=\"db15\"} 0\n"));
  // A refused AUTH fails the dial (the server has no password).
  e->dudodAddr = "dudod://:wrong@127.0.0.1:" + std::to_string(s.port);
  page = Scrape(e.get());
  EXPECT_TRUE(Contains(page, "\nvelk_up 0\n")) << page;
  // Nothing listening: the dial error, the target's password never shown.
  int port = test::FreePort();
  e->dudodAddr = "dudod://:secret@127.0.0.1:" + std::to_string(port);
  page = Scrape(e.get());
  EXPECT_TRUE(Contains(page, "\nvelk_up 0\n")) << page;
  // The second dial, by network "dudod", is the one reported.
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_error{err=\"dial dudod: unknown network dudod\"} 1"))
      << page;
  // Without a scheme the second try dials tcp and reports its own error.
  e->dudodAddr = "127.0.0.1:" + std::to_string(port);
  page = Scrape(e.get());
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_error{err=\"dial tcp 127.0.0.1:" + std::to_string(port) +
                                 ": connection refused\"} 1"))
      << page;
  EXPECT_FALSE(Contains(page, "secret"));
  EXPECT_TRUE(Contains(page, "velk_exporter_last_scrape_connect_time_seconds "));
}

TEST(ScrapeServer, DialTimeoutsAndDatabase) {
  test::ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stderr();
  test::RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  c.Cmd({"SELECT", "2"});
  c.Cmd({"SET", "in2", "v"});
  DialOptions o;
  o.readTimeoutMs = 2000;
  std::unique_ptr<Conn> conn;
  ASSERT_TRUE(DialByURL("dudod://127.0.0.1:" + std::to_string(s.port) + "/2", o, &conn).ok());
  hidudod::ReplyPtr r;
  ASSERT_TRUE(conn->Do({"GET", "in2"}, &r).ok());
  std::string v;
  EXPECT_TRUE(ReplyString(r.get(), &v).ok());
  EXPECT_EQ(v, "v");
  // The second try by network and address.
  ASSERT_TRUE(DialAddr("tcp", "127.0.0.1:" + std::to_string(s.port), o, &conn).ok());
  EXPECT_FALSE((DialAddr("udp", "127.0.0.1:1", o, &conn)).ok());
}

}  // namespace
}  // namespace velk::exporter
