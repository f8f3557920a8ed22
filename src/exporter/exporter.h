#pragma once
// The metrics exporter: scrapes its own server over an ordinary client
// connection (one per scrape) and serves the result over HTTP or HTTPS.
// Reaches the server only over a connection; uses conf, log, util and the
// client package.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/dial.h"
#include "exporter/metrics.h"
#include "util/error.h"
#include "util/side_service.h"
#include "util/tls.h"

namespace velk::exporter {

struct Options {
  std::string VelkAddr;
  std::string User;
  std::string Password;
  std::string Namespace;
  std::string MetricsPath;
  exporter::Registry* Registry = nullptr;
  int64_t ConnectionTimeoutsMs = 0;
  std::shared_ptr<util::TlsConfig> TlsConfig;
  bool IsTlsConnection = false;
  bool ExportClientList = false;
  std::string ConfigCommandName = "CONFIG";
  int64_t CheckKeysBatchSize = 1000;
  std::string CheckStreams;
  bool VelkMetricsOnly = false;
  bool EnableProcessCollector = true;
  bool EnableRuntimeCollector = true;
  bool EnableHTTPS = false;
};

struct Exporter {
  std::mutex Mutex;
  std::string dudodAddr;
  std::string namespace_;
  std::map<std::string, DescPtr> metricDescriptions;
  std::map<std::string, std::string> metricMapCounters;
  std::map<std::string, std::string> metricMapGauges;
  Options options;
  std::unique_ptr<Registry> ownRegistry;
  ConstGauge buildInfo;
};

util::Error NewVelkExporter(Options opts, std::unique_ptr<Exporter>* out);
void Describe(Exporter* e, const DescSink& ch);
void Collect(Exporter* e, const MetricSink& ch);

// One HTTP answer of the exporter's routes.
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};
HttpAnswer ServeHTTP(Exporter* e, const std::string& path);
std::string IndexPage(const std::string& metricsPath);

// A number text as the scrape reads it: a decimal floating-point number
// (with "inf" spellings). Integers are read with util::ParseInt64.
bool ParseFloatText(std::string_view s, double* out);

// The scrape and its parts (also used by the tests).
util::Error scrapeDudodHost(Exporter* e, const MetricSink& ch);
util::Error connectToDudod(Exporter* e, std::unique_ptr<Conn>* out);
DialOptions configureOptions(const Exporter* e);
util::Error extractConfigMetrics(Exporter* e, const MetricSink& ch,
                                 const std::vector<std::string>& config, int* dbCount);
void registerConstMetric(Exporter* e, const MetricSink& ch, const std::string& name, double value,
                         ValueType kind, const std::vector<std::string>& labelValues);
void parseAndRegisterConstMetric(Exporter* e, const MetricSink& ch, const std::string& field,
                                 const std::string& value);
bool includeMetric(const Exporter* e, const std::string& field);
void registerConstSummary(Exporter* e, const MetricSink& ch, const std::string& name,
                          const std::vector<std::string>& labelNames, uint64_t count,
                          const std::map<double, double>& quantiles, double sum,
                          const std::string& cmd);
// The target as logs show it: password masked, or "<redacted>".
std::string maskedTarget(const std::string& addr);
// "%#v" of a list of texts, with the values of secret parameters hidden.
std::string configListText(const std::vector<std::string>& list);

// INFO metrics.
void extractInfoMetrics(Exporter* e, const MetricSink& ch, const std::string& info, int dbCount);
void extractClusterInfoMetrics(Exporter* e, const MetricSink& ch, const std::string& info);

// Other sources.
void extractSlowLogMetrics(Exporter* e, const MetricSink& ch, Conn* c);
void extractStreamMetrics(Exporter* e, const MetricSink& ch, Conn* c);
void extractKeyGroupMetrics(Exporter* e, const MetricSink& ch, int dbCount);
void extractSentinelMetrics(Exporter* e, const MetricSink& ch, Conn* c);
bool handleMetricsSentinel(Exporter* e, const MetricSink& ch, const std::string& field,
                           const std::string& value);
void extractConnectedClientMetrics(Exporter* e, const MetricSink& ch, Conn* c);

struct dbKeyPair {
  std::string db;
  std::string key;
  bool operator==(const dbKeyPair& o) const { return db == o.db && key == o.key; }
};
util::Error parseKeyArg(const std::string& keys, std::vector<dbKeyPair>* out);
util::Error getKeysFromPatterns(Conn* c, const std::vector<dbKeyPair>& keys, int64_t count,
                                std::vector<dbKeyPair>* out);
double parseStreamItemId(const std::string& id);

// The exporter task: starts it, and starts it again whenever serving
// stops, reporting to `status` (never returns).
void StartPrometheusExporterServer(util::SideService& status);

}  // namespace velk::exporter
