/*
 * Builds metrics from checked descriptors, gathers them from registered collectors and writes them
 * as Prometheus text. NewDesc comes first and keeps a mistake inside the descriptor, where
 * Register and the metric constructors find it. Register takes a collector in; Gather later runs
 * its collect function and groups the results into families by name, which TextExposition turns
 * into text. The registry's mutex guards its shapes and its collector list, but collectors run
 * outside it. The collectors at the end report on the process, its threads and heap, and single
 * constant gauges.
 */
#include "exporter/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "util/heap_count.h"

namespace velk::exporter {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
    // is 14, so three. A stray continuation byte gives 0 and fails.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test must precede the loop below, which would otherwise read past the end of a
    // sequence cut short.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// What descriptors sharing a name must agree on: the help and the label names in their order. The
// NUL keeps help "ab" with label "c" apart from help "a" with label "bc".
std::string shapeOf(const Desc& d) {
  std::string s = d.help;
  for (const auto& l : d.labelNames) s += '\0' + l;
  return s;
}

const char* typeName(ValueType t) {
  switch (t) {
    case ValueType::Counter: return "counter";
    case ValueType::Gauge: return "gauge";
    case ValueType::Summary: return "summary";
    default: return "untyped";
  }
}

// A mistake that NewDesc recorded surfaces here for whoever builds a metric. The count check is
// what lets labelText index labelNames by the position of a value.
util::Error checkLabels(const DescPtr& d, const std::vector<std::string>& values) {
  if (!d->err.empty()) return util::MakeError(d->err);
  if (values.size() != d->labelNames.size())
    return util::MakeError("inconsistent label cardinality: expected " +
                           std::to_string(d->labelNames.size()) + " label values but got " +
                           std::to_string(values.size()));
  for (const auto& v : values)
    if (!validUtf8(v)) return util::MakeError("label value is not valid UTF-8");
  return {};
}

}  // namespace

// Colons are allowed here but not in label names. A digit may not come first: "a1" passes, "1a"
// does not.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    if (isLetter(c) || c == '_' || c == ':' || (i > 0 && isDigit(c))) continue;
    return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // Prometheus reserves label names that start with two underscores for internal use.
  if (n.empty() || (n.size() >= 2 && n[0] == '_' && n[1] == '_')) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    if (isLetter(c) || c == '_' || (i > 0 && isDigit(c))) continue;
    return false;
  }
  return true;
}

// Returns a descriptor even for bad input, so the result is never null. The first mistake found
// goes into err; an empty err means the descriptor is usable.
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames) {
  auto d = std::make_shared<Desc>();
  d->fqName = std::move(fqName);
  d->help = std::move(help);
  d->labelNames = std::move(labelNames);
  if (!ValidMetricName(d->fqName)) {
    d->err = "\"" + d->fqName + "\" is not a valid metric name";
    return d;
  }
  std::set<std::string> seen;
  for (const auto& l : d->labelNames) {
    if (!ValidLabelName(l)) {
      d->err = "\"" + l + "\" is not a valid label name for metric \"" + d->fqName + "\"";
      return d;
    }
    if (!seen.insert(l).second) {
      d->err = "duplicate label names in constant and variable labels for metric \"" + d->fqName + "\"";
      return d;
    }
  }
  return d;
}

// *out is written only after the checks pass, so a failed call leaves it as it was.
util::Error NewConstMetric(const DescPtr& d, ValueType t, double value,
                           std::vector<std::string> labelValues, Metric* out) {
  if (util::Error e = checkLabels(d, labelValues); !e.ok()) return e;
  out->desc = d;
  out->type = t;
  out->value = value;
  out->labelValues = std::move(labelValues);
  return {};
}

// Leaves out->value alone: for a summary, TextExposition reads count, sum and quantiles instead.
util::Error NewConstSummary(const DescPtr& d, uint64_t count, double sum,
                            std::map<double, double> quantiles,
                            std::vector<std::string> labelValues, Metric* out) {
  if (util::Error e = checkLabels(d, labelValues); !e.ok()) return e;
  out->desc = d;
  out->type = ValueType::Summary;
  out->count = count;
  out->sum = sum;
  out->quantiles = std::move(quantiles);
  out->labelValues = std::move(labelValues);
  return {};
}

// All descriptors are checked before shapes or collectors change, so a failure registers nothing.
// The collector is copied but its self pointer is not followed, so what it points to must live as
// long as Gather may run.
util::Error Registry::Register(const Collector& c) {
  std::vector<DescPtr> descs;
  // Called before the lock is taken, so a collector's describe function never runs with mu held.
  c.describe(c.self, [&](const DescPtr& d) { descs.push_back(d); });
  std::lock_guard<std::mutex> lock(mu);
  std::map<std::string, std::string> mine;
  for (const auto& d : descs) {
    if (!d->err.empty()) return util::MakeError("descriptor " + d->fqName + " is invalid: " + d->err);
    std::string shape = shapeOf(*d);
    auto it = shapes.find(d->fqName);
    // A name that is already registered fails with either shape; the comparison only picks the
    // message.
    if (it != shapes.end()) {
      if (it->second != shape)
        return util::MakeError("a previously registered descriptor with the same fully-qualified name as " +
                               d->fqName + " has different label names or a different help string");
      return util::MakeError("duplicate metrics collector registration attempted");
    }
    // Within one collector a name may repeat, as long as its shape is the same each time.
    auto m = mine.find(d->fqName);
    if (m != mine.end() && m->second != shape)
      return util::MakeError("a previously registered descriptor with the same fully-qualified name as " +
                             d->fqName + " has different label names or a different help string");
    mine[d->fqName] = shape;
  }
  for (auto& [name, shape] : mine) shapes[name] = shape;
  collectors.push_back(c);
  return {};
}

// A refused metric does not stop the gathering: *out receives what was accepted, and the returned
// error lists what was refused. A failed result can therefore still come with families.
util::Error Registry::Gather(std::vector<MetricFamily>* out) {
  std::vector<Collector> cs;
  {
    // The list is copied so that collecting runs without the lock. A slow collector then does not
    // hold up Register, and one added meanwhile is first asked on the next call.
    std::lock_guard<std::mutex> lock(mu);
    cs = collectors;
  }
  std::map<std::string, MetricFamily> fams;
  std::map<std::string, std::set<std::vector<std::string>>> seen;
  std::string errs;
  for (const auto& c : cs) {
    // This sink changes fams, seen and errs without a lock, so a collect function must not call it
    // from several threads at once, nor after it has returned.
    c.collect(c.self, [&](Metric&& m) {
      const std::string& name = m.desc->fqName;
      auto [it, fresh] = fams.try_emplace(name);
      MetricFamily& f = it->second;
      // The first metric of a name settles the family's help and type; later ones must match the
      // type.
      if (fresh) {
        f.name = name;
        f.help = m.desc->help;
        f.type = m.type;
      } else if (f.type != m.type) {
        errs += "collected metric " + name + " has a type other than its family's; ";
        return;
      }
      // Label values ordered by label name, as the exposition writes them.
      if (!seen[name].insert(m.labelValues).second) {
        errs += "collected metric " + name + " was collected before with the same label values; ";
        return;
      }
      f.metrics.push_back(std::move(m));
    });
  }
  out->clear();
  for (auto& [name, f] : fams) {
    if (f.metrics.empty()) continue;
    // Makes the output independent of the order in which collectors emit. The families already
    // come in name order from the map.
    std::sort(f.metrics.begin(), f.metrics.end(),
              [](const Metric& a, const Metric& b) { return a.labelValues < b.labelValues; });
    out->push_back(std::move(f));
  }
  if (!errs.empty()) return util::MakeError(errs);
  return {};
}

// Shortest round-trip form; exponent form when the exponent is below -4 or
// at least the larger of 6 and the digit count (but never past 21 digits).
std::string FormatValue(double v) {
  // NaN and infinities go first because their text has no exponent for the search below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  int nd = 0;
  for (size_t i = 0; i < e; i++)
    if (isDigit(s[i])) nd++;
  int dp = exp + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  // 100000 has exponent 5 and stays "100000", while 1000000 becomes "1e+06". At the small end,
  // 0.0001 stays fixed and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= eprec) return std::string(s);
  char fix[512];
  // Only exponents from -4 to 5 arrive here, so the text is far shorter than the buffer.
  auto f = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  return std::string(fix, static_cast<size_t>(f.ptr - fix));
}

// Help text is not quoted in the exposition, so double quotes pass unchanged. A raw newline would
// end the HELP line early.
std::string EscapeHelp(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\n') o += "\\n";
    else o += c;
  }
  return o;
}

// Label values stand between double quotes, so a quote must be escaped too: a"b becomes a\"b.
std::string EscapeLabelValue(std::string_view s) {
  std::string o;
  for (char c : s) {
    if (c == '\\') o += "\\\\";
    else if (c == '\n') o += "\\n";
    else if (c == '"') o += "\\\"";
    else o += c;
  }
  return o;
}

namespace {

// Label pairs sorted by name, with an optional extra pair last.
std::string labelText(const Metric& m, const std::string& extraName = "",
                      const std::string& extraValue = "") {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < m.labelValues.size(); i++)
    pairs.emplace_back(m.desc->labelNames[i], m.labelValues[i]);
  std::sort(pairs.begin(), pairs.end());
  // Added after the sort, so quantile stays last whatever the other names are.
  if (!extraName.empty()) pairs.emplace_back(extraName, extraValue);
  // Without labels the braces are left out altogether.
  if (pairs.empty()) return "";
  std::string o = "{";
  for (size_t i = 0; i < pairs.size(); i++) {
    if (i) o += ",";
    o += pairs[i].first + "=\"" + EscapeLabelValue(pairs[i].second) + "\"";
  }
  return o + "}";
}

}  // namespace

std::string TextExposition(const std::vector<MetricFamily>& families) {
  std::string o;
  for (const auto& f : families) {
    o += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n";
    o += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
    for (const auto& m : f.metrics) {
      if (f.type != ValueType::Summary) {
        o += f.name + labelText(m) + " " + FormatValue(m.value) + "\n";
        continue;
      }
      // A summary with two quantiles gives four lines: one for each quantile, then _sum and
      // _count, all with the metric's own labels.
      for (const auto& [q, v] : m.quantiles)
        o += f.name + labelText(m, "quantile", FormatValue(q)) + " " + FormatValue(v) + "\n";
      o += f.name + "_sum" + labelText(m) + " " + FormatValue(m.sum) + "\n";
      o += f.name + "_count" + labelText(m) + " " + FormatValue(static_cast<double>(m.count)) + "\n";
    }
  }
  return o;
}

// Process and runtime collectors.

namespace {

struct ProcDescs {
  DescPtr cpu = NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {});
  DescPtr openFds = NewDesc("process_open_fds", "Number of open file descriptors.", {});
  DescPtr maxFds = NewDesc("process_max_fds", "Maximum number of open file descriptors.", {});
  DescPtr vmem = NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {});
  DescPtr rss = NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {});
  DescPtr start = NewDesc("process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.", {});
};

// Built on first use and then shared, so describing and collecting work with the same descriptors.
const ProcDescs& procDescs() {
  static const ProcDescs d;
  return d;
}

// For metrics without labels; one that fails its checks is dropped silently.
void emit(const MetricSink& out, const DescPtr& d, ValueType t, double v) {
  Metric m;
  if (NewConstMetric(d, t, v, {}, &m).ok()) out(std::move(m));
}

// Returns -1 when the directory cannot be opened, and procCollect then leaves the metric out.
int countOpenFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  // Skips the "." and ".." entries, which are not descriptors.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

double bootTime() {
  std::ifstream f("/proc/stat");
  std::string key;
  double v = 0;
  while (f >> key) {
    if (key == "btime") {
      f >> v;
      return v;
    }
  }
  return 0;
}

void procDescribe(void*, const DescSink& out) {
  const ProcDescs& d = procDescs();
  for (const auto& x : {d.cpu, d.openFds, d.maxFds, d.vmem, d.rss, d.start}) out(x);
}

void procCollect(void*, const MetricSink& out) {
  const ProcDescs& d = procDescs();
  std::ifstream f("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so splitting
  // starts after the last one.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    // Fields from the state on: utime is the 12th, stime the 13th,
    // starttime the 20th, vsize the 21st, rss the 22nd.
    if (fields.size() > 21) {
      double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      // Indexes are one below the positions named above. CPU times are in clock ticks: 250 and 150
      // at 100 ticks a second give 4 seconds.
      double utime = std::stod(fields[11]), stime = std::stod(fields[12]);
      emit(out, d.cpu, ValueType::Counter, (utime + stime) / ticks);
      emit(out, d.vmem, ValueType::Gauge, std::stod(fields[20]));
      // The kernel reports rss in pages, unlike vsize, which is already in bytes.
      emit(out, d.rss, ValueType::Gauge, std::stod(fields[21]) * static_cast<double>(sysconf(_SC_PAGESIZE)));
      // starttime counts ticks since boot, so the boot time is added to get a Unix time.
      emit(out, d.start, ValueType::Gauge, bootTime() + std::stod(fields[19]) / ticks);
    }
  }
  int fds = countOpenFds();
  if (fds >= 0) emit(out, d.openFds, ValueType::Gauge, fds);
  rlimit rl{};
  // rlim_cur is the soft limit, the one the kernel enforces.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) emit(out, d.maxFds, ValueType::Gauge, static_cast<double>(rl.rlim_cur));
}

struct RuntimeDescs {
  DescPtr threads = NewDesc("runtime_threads", "Number of threads of the process.", {});
  DescPtr inuse = NewDesc("runtime_heap_inuse_bytes", "Bytes of heap memory in use by allocations.", {});
  DescPtr free = NewDesc("runtime_heap_free_bytes", "Bytes of heap memory held free by the allocator.", {});
  DescPtr mapped = NewDesc("runtime_heap_mapped_bytes", "Bytes the allocator holds in separately mapped regions.", {});
  DescPtr arena = NewDesc("runtime_heap_arena_bytes", "Bytes of the allocator's main arena.", {});
};

const RuntimeDescs& runtimeDescs() {
  static const RuntimeDescs d;
  return d;
}

void rtDescribe(void*, const DescSink& out) {
  const RuntimeDescs& d = runtimeDescs();
  for (const auto& x : {d.threads, d.inuse, d.free, d.mapped, d.arena}) out(x);
}

void rtCollect(void*, const MetricSink& out) {
  const RuntimeDescs& d = runtimeDescs();
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    // The prefix is 8 characters long, and stod skips the whitespace after it.
    if (line.rfind("Threads:", 0) == 0) emit(out, d.threads, ValueType::Gauge, std::stod(line.substr(8)));
  }
  // From running counts and the kernel's counters: the allocator's own
  // figures walk its free lists under its lock.
  const uint64_t inuse = util::HeapBytesInUse(), mappedBytes = util::HeapMappedBytes();
  // Taking the smaller value keeps the unsigned subtraction from wrapping: 5 in use and 8 mapped
  // give 0, not a huge number.
  emit(out, d.inuse, ValueType::Gauge, static_cast<double>(inuse - std::min(inuse, mappedBytes)));
  // When the resident size cannot be read, the metric is left out, not reported as 0.
  if (uint64_t held = 0; util::AnonResidentBytes(&held))
    emit(out, d.free, ValueType::Gauge, static_cast<double>(held - std::min(held, inuse)));
  emit(out, d.mapped, ValueType::Gauge, static_cast<double>(mappedBytes));
  if (uint64_t arena = 0; util::MainArenaBytes(&arena)) emit(out, d.arena, ValueType::Gauge, static_cast<double>(arena));
}

void constDescribe(void* self, const DescSink& out) { out(static_cast<ConstGauge*>(self)->desc); }

// Reads the gauge anew on each collection, so a value changed in between shows up in the next one.
void constCollect(void* self, const MetricSink& out) {
  auto* g = static_cast<ConstGauge*>(self);
  Metric m;
  if (NewConstMetric(g->desc, ValueType::Gauge, g->value, g->labelValues, &m).ok()) out(std::move(m));
}

}  // namespace

// No self is needed, as these callbacks ignore it and use the static descriptors.
Collector ProcessCollector() { return {nullptr, procDescribe, procCollect}; }
Collector RuntimeCollector() { return {nullptr, rtDescribe, rtCollect}; }
// Keeps the pointer itself, so *g must outlive any registry that holds the collector.
Collector ConstGaugeCollector(ConstGauge* g) { return {g, constDescribe, constCollect}; }

}  // namespace velk::exporter
