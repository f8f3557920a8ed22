#pragma once
// The processor cores this process may really use: its affinity set, capped
// by a CPU quota of its control group.
#include <string>
#include <string_view>

namespace velk::util {

// The cores the CPU quota of the control group named in `selfCgroup` (the
// text of /proc/self/cgroup) allows, looked up under `root` (where the
// groups are mounted, /sys/fs/cgroup) in the group and each of its parents;
// 0 when no level sets a quota. A fractional quota counts as a whole core.
int CgroupQuotaCores(std::string_view selfCgroup, const std::string& root);
// The cores in the calling thread's affinity set.
int AffinityCores();
// The smaller of the two (a quota of 0 is no limit), at least 1.
int UsableCores(int affinity, int quota);
// The busy threads a pool may run: UsableCores, but one fewer when the
// quota is what limits them, so that the pool alone cannot spend the quota:
// a group that does is stopped, all its threads, until the next period. At
// least 1.
int PoolCores(int affinity, int quota);
// PoolCores of this process.
int ProcessPoolCores();

}  // namespace velk::util
