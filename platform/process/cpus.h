// How many serving threads the process can keep busy: the CPUs it may run
// on, as the scheduler's affinity mask and a cgroup CPU quota allow.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

/// A whole file's text, or nothing when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The CPU time per period the process's cgroup allows, in CPUs ("150000
/// 100000" in cpu.max is 1.5), taking the tightest limit of the cgroup and
/// its ancestors, for cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us over
/// cpu.cfs_period_us); nothing when no quota is set. The cgroup is found
/// through /proc/self/cgroup and /proc/self/mountinfo, read with `read`.
std::optional<double> CgroupCpuQuota(const FileReader& read);

/// The CPUs of the affinity mask, fewer when a quota allows less than that
/// (rounded up), and at least one.
unsigned UsableCpus(unsigned affinityCpus, std::optional<double> quota);

/// UsableCpus for this process now: the calling thread's affinity mask and
/// the cgroup quota read from /proc and /sys.
unsigned UsableCpus();

}  // namespace platform
