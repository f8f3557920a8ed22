#pragma once
// A small metrics layer: descriptions, constant gauges, counters and
// summaries, a registry of collectors with name and label checks, the text
// exposition format, and the process and runtime collectors.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velk::exporter {

enum class ValueType { Counter, Gauge, Summary, Untyped };

struct Desc {
  std::string fqName;
  std::string help;
  std::vector<std::string> labelNames;
  std::string err;  // why the description is invalid; empty when valid
};
using DescPtr = std::shared_ptr<const Desc>;

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames);

struct Metric {
  DescPtr desc;
  ValueType type = ValueType::Gauge;
  std::vector<std::string> labelValues;  // in the description's label order
  double value = 0;
  uint64_t count = 0;  // summary
  double sum = 0;      // summary
  std::map<double, double> quantiles;
};

// Fails when the label values do not fit the description.
util::Error NewConstMetric(const DescPtr& d, ValueType t, double value,
                           std::vector<std::string> labelValues, Metric* out);
util::Error NewConstSummary(const DescPtr& d, uint64_t count, double sum,
                            std::map<double, double> quantiles,
                            std::vector<std::string> labelValues, Metric* out);

using DescSink = std::function<void(const DescPtr&)>;
using MetricSink = std::function<void(Metric&&)>;

// A collector: a caller value and its two operations.
struct Collector {
  void* self = nullptr;
  void (*describe)(void* self, const DescSink& out) = nullptr;
  void (*collect)(void* self, const MetricSink& out) = nullptr;
};

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::Gauge;
  std::vector<Metric> metrics;
};

struct Registry {
  std::mutex mu;
  std::vector<Collector> collectors;
  std::map<std::string, std::string> shapes;  // name to help and label names

  // Refuses an invalid description or one clashing with a registered one.
  util::Error Register(const Collector& c);
  // Every collector's metrics, families sorted by name; metrics that do
  // not fit are left out and reported in the error, the rest is kept.
  util::Error Gather(std::vector<MetricFamily>* out);
};

// The text exposition of the families (HELP, TYPE, samples).
std::string TextExposition(const std::vector<MetricFamily>& families);
// A sample value as the exposition writes it.
std::string FormatValue(double v);
std::string EscapeHelp(std::string_view s);
std::string EscapeLabelValue(std::string_view s);

// Process figures from /proc: CPU seconds, open and maximum descriptors,
// virtual and resident memory, start time.
Collector ProcessCollector();
// Thread count and allocator figures of this process.
Collector RuntimeCollector();
// One gauge with fixed label values (the build information).
struct ConstGauge {
  DescPtr desc;
  std::vector<std::string> labelValues;
  double value = 0;
};
Collector ConstGaugeCollector(ConstGauge* g);

}  // namespace velk::exporter
