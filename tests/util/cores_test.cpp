/*
 * Tests how many cores a process may use, from control-group quota files, the thread's affinity,
 * and the two combined. CgroupQuotaCores takes its root directory and the group list as arguments,
 * so the cases build small trees of their own. UsableCores and PoolCores are plain arithmetic on
 * two counts, in which a quota of 0 means no limit. The last test narrows real threads and asks
 * the running system.
 */
#include "util/cores.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/server.h"

namespace velk::util {
namespace {

namespace fs = std::filesystem;

// Each case lays out control-group files under a scratch root, as mounted
// under /sys/fs/cgroup, and names the process's groups as /proc/self/cgroup
// would.
TEST(Cores, QuotaOfTheControlGroupAndItsParents) {
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and counts 2, 50000 / 100000 counts 1.
  // The tightest group on the way to the root wins, so /a at 1 core beats /a/b at 3, and with both
  // versions set the smaller result holds. A value of -1 or "max", an unreadable number and a zero
  // period all give 0. In the case that leaves the mount, joining the paths blindly would reach
  // the file written at escape/ and give 1.
  struct Case {
    const char* name;
    std::string selfCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    int cores;
  } cases[] = {
      {"v1 two cores", "1:cpu:/grp\n", {{"cpu/grp/cpu.cfs_quota_us", "200000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 no quota", "1:cpu:/grp\n", {{"cpu/grp/cpu.cfs_quota_us", "-1\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 a fraction counts whole", "1:cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "150000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 under a core", "1:cpu:/grp\n", {{"cpu/grp/cpu.cfs_quota_us", "50000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1 a parent is tighter", "1:cpu:/a/b\n",
       {{"cpu/a/cpu.cfs_quota_us", "100000"}, {"cpu/a/cpu.cfs_period_us", "100000"},
        {"cpu/a/b/cpu.cfs_quota_us", "300000"}, {"cpu/a/b/cpu.cfs_period_us", "100000"}}, 1},
      {"v1 the root group's quota", "1:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "400000"}, {"cpu/cpu.cfs_period_us", "100000"}}, 4},
      {"v1 joint controllers", "3:cpu,cpuacct:/g\n",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "300000"}, {"cpu,cpuacct/g/cpu.cfs_period_us", "100000"}}, 3},
      {"v1 other controllers only", "4:memory:/g\n2:cpuacct:/g\n",
       {{"memory/g/cpu.cfs_quota_us", "100000"}, {"memory/g/cpu.cfs_period_us", "100000"}}, 0},
      {"v2 two cores", "0::/svc\n", {{"svc/cpu.max", "200000 100000\n"}}, 2},
      {"v2 no quota", "0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, 0},
      {"v2 a parent is tighter", "0::/a/b\n", {{"a/cpu.max", "100000 100000"}, {"a/b/cpu.max", "800000 100000"}}, 1},
      {"v2 beside v1 lines", "9:name=systemd:/\n1:cpu:/\n0::/svc\n", {{"unified/svc/cpu.max", "300000 100000"}}, 3},
      {"v1 and v2 both set: the tighter", "1:cpu:/g\n0::/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "300000"}, {"cpu/g/cpu.cfs_period_us", "100000"}, {"g/cpu.max", "200000 100000"}}, 2},
      {"no files", "1:cpu:/grp\n0::/grp\n", {}, 0},
      {"garbage in the files", "1:cpu:/grp\n0::/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "lots"}, {"cpu/grp/cpu.cfs_period_us", "100000"}, {"grp/cpu.max", "200000 none"}}, 0},
      {"a zero period", "1:cpu:/grp\n", {{"cpu/grp/cpu.cfs_quota_us", "200000"}, {"cpu/grp/cpu.cfs_period_us", "0"}}, 0},
      {"a path leaving the mount", "1:cpu:/../escape\n", {{"escape/cpu.cfs_quota_us", "100000"}, {"escape/cpu.cfs_period_us", "100000"}}, 0},
      {"malformed lines", "garbage\n1:cpu\n::\n1:cpu:relative\n", {{"cpu/cpu.cfs_quota_us", "100000"}, {"cpu/cpu.cfs_period_us", "100000"}}, 0},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    // The tree sits one level below the scratch directory, so removing the parent of root clears
    // both, also in cases that write no files.
    const std::string root = velk::test::MakeTempDir() + "/cgroup";
    for (const auto& [path, content] : c.files) {
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      velk::test::WriteFile(root + "/" + path, content);
    }
    EXPECT_EQ(CgroupQuotaCores(c.selfCgroup, root), c.cores) << c.name;
    fs::remove_all(fs::path(root).parent_path());
  }
}

// A 0 on either side is passed over and not taken as the smaller: 0 and 3 give 3. With both at 0
// the answer is still 1, so callers never get zero cores.
TEST(Cores, UsableIsTheSmallerOfAffinityAndQuota) {
  struct Case {
    int affinity, quota, usable;
  } cases[] = {{4, 0, 4}, {4, 2, 2}, {2, 4, 2}, {8, 8, 8}, {0, 0, 1}, {0, 3, 3}, {1, 0, 1}};
  for (const auto& c : cases) EXPECT_EQ(UsableCores(c.affinity, c.quota), c.usable) << c.affinity << " " << c.quota;
}

// A quota that limits the pool keeps one of its cores out of it; a quota
// above the affinity set limits nothing.
TEST(Cores, APoolLeavesACoreOfTheQuota) {
  // With affinity 4, a quota of 2 gives 1 and a quota of 4, which only equals the affinity, gives
  // 3. Affinity 2 under quota 4 keeps both cores, as the quota is not what limits it. The result
  // never falls below 1, even for a quota of 1.
  struct Case {
    int affinity, quota, pool;
  } cases[] = {{4, 0, 4}, {4, 2, 1}, {4, 3, 2}, {4, 4, 3}, {2, 4, 2}, {8, 8, 7},
               {4, 1, 1}, {1, 0, 1}, {1, 1, 1}, {0, 0, 1}, {0, 3, 2}};
  for (const auto& c : cases) EXPECT_EQ(PoolCores(c.affinity, c.quota), c.pool) << c.affinity << " " << c.quota;
}

// A thread narrowed to the first k cores it may run on counts k.
TEST(Cores, AffinityCountsTheCoresTheThreadMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &all)) allowed.push_back(i);
  for (size_t k : {size_t{1}, size_t{2}, allowed.size()}) {
    // On a machine with a single allowed core the step for two is left out.
    if (k > allowed.size()) continue;
    int counted = -1, usable = -1;
    // Affinity belongs to the thread, so a thread of its own is narrowed and the test's thread
    // keeps its cores for the next round.
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < k; i++) CPU_SET(allowed[i], &set);
      // On failure both counts stay -1 and the checks after the join fail.
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      counted = AffinityCores();
      usable = ProcessPoolCores();
    });
    t.join();
    EXPECT_EQ(counted, static_cast<int>(k));
    // Only a range is checked, because a quota on the machine running the test can lower the
    // number.
    EXPECT_GE(usable, 1);
    EXPECT_LE(usable, static_cast<int>(k));
  }
}

}  // namespace
}  // namespace velk::util
