// How many serving threads the process gets: a cgroup's CPU quota, v2 or v1,
// and the affinity mask.
#include "platform/process/cpus.h"

#include <sched.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

// In a mountinfo line the fourth field is the root of the mount within its file system and the
// fifth is where it is mounted; the type follows the lone dash. Here the root is "/", so cgroup
// /app is found at /sys/fs/cgroup/app.
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Under v1 each controller set has its own mount, named in the last field. The cpuset line is
// there to be passed over: its name also begins with "cpu", but it holds no quota.
const std::string kV1Mounts =
    "32 23 0:29 / /sys/fs/cgroup tmpfs rw - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

struct QuotaCase {
    const char* name;
    // Path to contents; a path that is not listed reads as a missing file.
    std::map<std::string, std::string> files;
    std::optional<double> quota;
};

TEST(CgroupCpuQuota, ReadsTheTightestLimitOfTheProcessCgroup) {
    // A quota is the limit divided by the period: 150000 / 100000 is 1.5 CPUs. With nested groups
    // the smallest wins, so 4 CPUs under a parent's 0.5 gives 0.5. In the namespace row the
    // mount's root equals the process's cgroup path, so nothing is left to append and the limit is
    // read at the mount point itself.
    const QuotaCase cases[] = {
        {"no cgroup files", {}, std::nullopt},
        {"v2, no limit",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2, one and a half CPUs",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
         1.5},
        {"v2, the parent's limit is tighter",
         {{"/proc/self/cgroup", "0::/pod/app\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/pod/app/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/pod/cpu.max", "50000 100000\n"}},
         0.5},
        {"v2, the cgroup's own limit is tighter than the root's",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
         2.0},
        {"v2 in a cgroup namespace: the mount's root is the cgroup",
         {{"/proc/self/cgroup", "0::/kubepods/pod1\n"},
          {"/proc/self/mountinfo",
           "30 23 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"/sys/fs/cgroup/cpu.max", "250000 100000\n"}},
         2.5},
        {"v2, unreadable limit",
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kV2Mount},
          {"/sys/fs/cgroup/app/cpu.max", "lots 100000\n"}},
         std::nullopt},
        {"v1, no quota (-1)",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/app\n3:cpuset:/\n0::/\n"},
          {"/proc/self/mountinfo", kV1Mounts},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1, three CPUs, while v2 is mounted beside it",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/app\n3:cpuset:/\n0::/\n"},
          {"/proc/self/mountinfo", kV1Mounts + kV2Mount},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         3.0},
    };
    for (const QuotaCase& row : cases) {
        const auto read = [&](const std::string& path) -> std::optional<std::string> {
            const auto it = row.files.find(path);
            if (it == row.files.end()) return std::nullopt;
            return it->second;
        };
        // Comparing doubles exactly is sound here, since the expected quotients, such as 0.5 and
        // 2.5, have exact binary forms.
        EXPECT_EQ(platform::CgroupCpuQuota(read), row.quota) << row.name;
    }
}

TEST(UsableCpus, TheAffinityMaskCappedByTheQuotaRoundedUpAndAtLeastOne) {
    struct Row {
        unsigned affinity;
        std::optional<double> quota;
        unsigned cpus;
    };
    // A quota is rounded up before it caps the mask: 1.5 gives 2 and 0.2 gives 1. A quota above
    // the mask changes nothing (2 CPUs with 4.0 stays 2), and a mask count of 0 still gives one
    // thread.
    const Row rows[] = {
        {2, std::nullopt, 2}, {1, std::nullopt, 1}, {8, 1.5, 2},          {8, 0.2, 1},
        {2, 4.0, 2},          {4, 3.0, 3},          {0, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::UsableCpus(row.affinity, row.quota), row.cpus)
            << "affinity " << row.affinity << ", quota " << row.quota.value_or(-1);
    }
}

TEST(UsableCpus, FollowsTheAffinityMaskOfTheCallingThread) {
    // As under `taskset -c N`: this thread pinned to the one CPU it runs on.
    cpu_set_t saved;
    // Process id 0 means the calling thread. Its mask is saved because the test narrows it below.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // The CPU the thread is running on is one it may use; a fixed number such as 0 could lie
    // outside the allowed set and make the call fail.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = platform::UsableCpus();
    // Restored before the expectations, so that a failed one cannot leave later tests pinned to
    // one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
    // An upper bound and not an equality, since a CPU quota on the machine running the test may
    // lower the result.
    EXPECT_LE(platform::UsableCpus(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
