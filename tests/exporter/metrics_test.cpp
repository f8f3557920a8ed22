#include "exporter/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velk::exporter {
namespace {

TEST(Metrics, ValueTexts) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},          {1, "1"},           {0.0015, "0.0015"},      {1.5, "1.5"},
      {-2, "-2"},        {123456, "123456"}, {1e6, "1e+06"},          {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},   {0.0001, "0.0001"}, {NAN, "NaN"},            {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"}, {1024, "1024"},   {1.0 / 3, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
}

TEST(Metrics, NameAndLabelChecks) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  };
  const Case cases[] = {
      {"velk_up", true, true},  {"_x", true, true},  {":x", true, false}, {"a:b", true, false},
      {"1a", false, false},     {"a-b", false, false}, {"", false, false}, {"__x", true, false},
      {"a1", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(ValidLabelName(c.name), c.label) << c.name;
  }
}

struct Fixed {
  std::vector<Metric> metrics;
  std::vector<DescPtr> descs;
};

void fixedDescribe(void* self, const DescSink& out) {
  for (const auto& d : static_cast<Fixed*>(self)->descs) out(d);
}
void fixedCollect(void* self, const MetricSink& out) {
  for (auto m : static_cast<Fixed*>(self)->metrics) out(std::move(m));
}

TEST(Metrics, ExpositionText) {
  DescPtr up = NewDesc("velk_up", "Information about the Dudod instance", {});
  DescPtr err = NewDesc("velk_errors", "Line one\nback\\slash", {"err", "a"});
  DescPtr sum = NewDesc("velk_latency", "A summary", {"cmd"});
  Fixed f;
  f.descs = {up, err, sum};
  Metric m;
  ASSERT_TRUE(NewConstMetric(up, ValueType::Gauge, 1, {}, &m).ok());
  f.metrics.push_back(m);
  ASSERT_TRUE(NewConstMetric(err, ValueType::Counter, 2, {"quote\" and \\ and\nnewline", "z"}, &m).ok());
  f.metrics.push_back(m);
  ASSERT_TRUE(NewConstMetric(err, ValueType::Counter, 3, {"a", "z"}, &m).ok());
  f.metrics.push_back(m);
  ASSERT_TRUE(NewConstSummary(sum, 10, 50, {{50, 1.003}, {99.9, 2.5}}, {"get"}, &m).ok());
  f.metrics.push_back(m);
  // Wrong label count is refused at construction.
  EXPECT_FALSE(NewConstMetric(err, ValueType::Counter, 1, {"only one"}, &m).ok());
  Registry reg;
  ASSERT_TRUE(reg.Register({&f, fixedDescribe, fixedCollect}).ok());
  std::vector<MetricFamily> fams;
  ASSERT_TRUE(reg.Gather(&fams).ok());
  EXPECT_EQ(TextExposition(fams),
            "# HELP velk_errors Line one\\nback\\\\slash\n"
            "# TYPE velk_errors counter\n"
            "velk_errors{a=\"z\",err=\"a\"} 3\n"
            "velk_errors{a=\"z\",err=\"quote\\\" and \\\\ and\\nnewline\"} 2\n"
            "# HELP velk_latency A summary\n"
            "# TYPE velk_latency summary\n"
            "velk_latency{cmd=\"get\",quantile=\"50\"} 1.003\n"
            "velk_latency{cmd=\"get\",quantile=\"99.9\"} 2.5\n"
            "velk_latency_sum{cmd=\"get\"} 50\n"
            "velk_latency_count{cmd=\"get\"} 10\n"
            "# HELP velk_up Information about the Dudod instance\n"
            "# TYPE velk_up gauge\n"
            "velk_up 1\n");
}

TEST(Metrics, RegistryRefusesBadOrClashingDescriptions) {
  Fixed bad;
  bad.descs = {NewDesc("bad-name", "h", {})};
  Registry reg;
  EXPECT_FALSE(reg.Register({&bad, fixedDescribe, fixedCollect}).ok());
  Fixed badLabel;
  badLabel.descs = {NewDesc("ok_name", "h", {"__reserved"})};
  EXPECT_FALSE(reg.Register({&badLabel, fixedDescribe, fixedCollect}).ok());
  Fixed a, b, c;
  a.descs = {NewDesc("m", "help", {"x"})};
  b.descs = {NewDesc("m", "other help", {"x"})};
  c.descs = {NewDesc("m", "help", {"x"})};
  ASSERT_TRUE(reg.Register({&a, fixedDescribe, fixedCollect}).ok());
  EXPECT_FALSE(reg.Register({&b, fixedDescribe, fixedCollect}).ok());
  EXPECT_FALSE(reg.Register({&c, fixedDescribe, fixedCollect}).ok());
}

TEST(Metrics, GatherKeepsWhatFitsAndReportsTheRest) {
  DescPtr d = NewDesc("m", "h", {"x"});
  Fixed f;
  f.descs = {d};
  Metric m;
  NewConstMetric(d, ValueType::Gauge, 1, {"a"}, &m);
  f.metrics.push_back(m);
  f.metrics.push_back(m);  // same labels twice
  NewConstMetric(d, ValueType::Counter, 1, {"b"}, &m);
  f.metrics.push_back(m);  // another type under the same name
  NewConstMetric(d, ValueType::Gauge, 2, {"c"}, &m);
  f.metrics.push_back(m);
  Registry reg;
  ASSERT_TRUE(reg.Register({&f, fixedDescribe, fixedCollect}).ok());
  std::vector<MetricFamily> fams;
  EXPECT_FALSE(reg.Gather(&fams).ok());
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_EQ(fams[0].metrics.size(), 2u);
}

TEST(Metrics, ProcessAndRuntimeCollectors) {
  Registry reg;
  ASSERT_TRUE(reg.Register(ProcessCollector()).ok());
  ASSERT_TRUE(reg.Register(RuntimeCollector()).ok());
  std::vector<MetricFamily> fams;
  ASSERT_TRUE(reg.Gather(&fams).ok());
  std::map<std::string, double> v;
  for (const auto& f : fams) v[f.name] = f.metrics[0].value;
  for (const char* n : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                        "process_virtual_memory_bytes", "process_resident_memory_bytes",
                        "process_start_time_seconds", "runtime_threads", "runtime_heap_inuse_bytes"})
    EXPECT_TRUE(v.count(n)) << n;
  EXPECT_GT(v["process_open_fds"], 2);
  EXPECT_GT(v["process_resident_memory_bytes"], 1e5);
  EXPECT_GT(v["process_start_time_seconds"], 1.6e9);
  EXPECT_GE(v["runtime_threads"], 1);
}

}  // namespace
}  // namespace velk::exporter
