/*
 * Works out how many threads a pool may run from two limits, the affinity mask and the CPU quota
 * of the control group. The group text is read line by line; each usable line gives a path that is
 * tried under the places its hierarchy may be mounted, from the group up to the root, and the
 * tightest quota wins. Zero stands for no quota throughout, so an absent or unreadable file adds
 * no limit.
 */
#include "util/cores.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velk::util {

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::string text;
  std::getline(in, text);
  return text;
}

// Text after the digits is accepted; an empty or out-of-range text makes stoll throw, which is
// reported as false.
bool parseCount(const std::string& text, int64_t* out) {
  size_t used = 0;
  try {
    *out = std::stoll(text, &used);
  } catch (...) {
    return false;
  }
  return used > 0;
}

// Rounds up: a quota of 150000 with a period of 100000 gives 249999 / 100000 = 2 cores. The cap of
// 1 << 20 keeps the result inside an int.
int quotaToCores(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((quota + period - 1) / period, 1 << 20));
}

// The quota set on one v2 group directory: "max PERIOD" or "QUOTA PERIOD".
int v2Cores(const std::string& dir) {
  std::istringstream in(readSmallFile(dir + "/cpu.max"));
  std::string quota, period;
  int64_t q = 0, p = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  if (!parseCount(quota, &q) || !parseCount(period, &p)) return 0;
  return quotaToCores(q, p);
}

// The quota set on one v1 group directory; a quota of -1 is none.
int v1Cores(const std::string& dir) {
  int64_t q = 0, p = 0;
  if (!parseCount(readSmallFile(dir + "/cpu.cfs_quota_us"), &q)) return 0;
  if (!parseCount(readSmallFile(dir + "/cpu.cfs_period_us"), &p)) return 0;
  return quotaToCores(q, p);
}

// The tightest quota of the group at `path` under `mount` and its parents.
int tightestUpwards(const std::string& mount, std::string path, int (*cores)(const std::string&)) {
  // For /a/b this looks at /a/b, /a and /. A parent's quota binds its children too, so with 4
  // cores on /a/b and 2 on /a the result is 2.
  int best = 0;
  for (;;) {
    if (path.find("..") != std::string::npos) return best;
    int c = cores(mount + path);
    if (c > 0 && (best == 0 || c < best)) best = c;
    if (path.empty() || path == "/") return best;
    size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
}

bool hasController(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int tighter(int a, int b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

int CgroupQuotaCores(std::string_view selfCgroup, const std::string& root) {
  int best = 0;
  while (!selfCgroup.empty()) {
    size_t eol = selfCgroup.find('\n');
    std::string_view line = selfCgroup.substr(0, eol);
    selfCgroup.remove_prefix(eol == std::string_view::npos ? selfCgroup.size() : eol + 1);
    // hierarchy-id:controllers:path
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (path.empty() || path[0] != '/') continue;
    // An empty controller list marks the v2 hierarchy, as in 0::/app; /unified is where a mixed v1
    // and v2 setup mounts it.
    if (controllers.empty()) {
      best = tighter(best, tightestUpwards(root, path, v2Cores));
      best = tighter(best, tightestUpwards(root + "/unified", path, v2Cores));
    } else if (hasController(controllers, "cpu")) {
      std::vector<std::string> mounts = {root + "/" + std::string(controllers), root + "/cpu", root + "/cpu,cpuacct",
                                         root + "/cpuacct,cpu"};
      for (const std::string& m : mounts) best = tighter(best, tightestUpwards(m, path, v1Cores));
    }
  }
  return best;
}

int AffinityCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call falls back on the hardware count, which may be 0; UsableCores raises that to 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

int UsableCores(int affinity, int quota) {
  int n = affinity;
  if (quota > 0 && (n <= 0 || quota < n)) n = quota;
  return std::max(n, 1);
}

int PoolCores(int affinity, int quota) {
  const int usable = UsableCores(affinity, quota);
  // With affinity 8 and quota 4 this gives 3; with affinity 2 and quota 4 the affinity limits, and
  // both cores are used.
  return quota > 0 && usable == quota ? std::max(quota - 1, 1) : usable;
}

int ProcessPoolCores() {
  std::ifstream in("/proc/self/cgroup");
  std::stringstream text;
  text << in.rdbuf();
  return PoolCores(AffinityCores(), CgroupQuotaCores(text.str(), "/sys/fs/cgroup"));
}

}  // namespace velk::util
