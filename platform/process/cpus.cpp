// The CPU count: the affinity mask, capped by a cgroup v2 or v1 CPU quota.
#include "platform/process/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<long long> parseNumber(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A quota of `quota` per `period`, in CPUs; nothing for "max", -1 or text
// that is not a quota.
std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Where the process's cgroup lies in the file system: the hierarchy's mount
// point joined with the cgroup's path below the mount's root.
struct CgroupDirectory {
    std::string mountPoint;
    std::string path;  // "" or "/a/b", below the mount point
};

bool listed(const std::vector<std::string_view>& items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// The process's cgroup path in the v2 hierarchy (`version` 2) or in the v1
// one that carries the cpu controller (`version` 1), from /proc/self/cgroup:
// "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
std::optional<std::string_view> cgroupPath(std::string_view cgroups, int version) {
    for (std::string_view line : split(cgroups, '\n')) {
        const auto fields = split(line, ':');
        if (fields.size() < 3) continue;
        const bool v2 = fields[0] == "0" && fields[1].empty();
        if (version == 2 ? v2 : listed(split(fields[1], ','), "cpu")) {
            return line.substr(fields[0].size() + fields[1].size() + 2);
        }
    }
    return std::nullopt;
}

// The mount of that hierarchy, from /proc/self/mountinfo, with the
// cgroup at `path` below it.
std::optional<CgroupDirectory> mountOf(std::string_view mounts, int version,
                                       std::string_view path) {
    // "id parent major:minor root mountpoint options... - fstype source superoptions"
    for (std::string_view line : split(mounts, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        const bool wanted = version == 2
                                ? after[0] == "cgroup2"
                                : after[0] == "cgroup" && listed(split(after[2], ','), "cpu");
        if (!wanted) continue;
        // The mount shows the hierarchy from `root` down; a cgroup outside it
        // (another namespace's) cannot be read here.
        std::string_view root = before[3];
        if (root == "/") root = "";
        if (path.substr(0, root.size()) != root) return std::nullopt;
        path.remove_prefix(root.size());
        if (path == "/") path = "";
        return CgroupDirectory{std::string(before[4]), std::string(path)};
    }
    return std::nullopt;
}

// The mount of the v2 hierarchy (`version` 2) or of the v1 hierarchy that
// carries the cpu controller (`version` 1), with the process's cgroup.
std::optional<CgroupDirectory> findCgroup(const FileReader& read, int version) {
    const auto cgroups = read("/proc/self/cgroup");
    const auto mounts = read("/proc/self/mountinfo");
    if (!cgroups || !mounts) return std::nullopt;
    const auto path = cgroupPath(*cgroups, version);
    return path ? mountOf(*mounts, version, *path) : std::nullopt;
}

// The tightest limit from the cgroup up to the mount point: a parent's
// quota holds for its children too.
template <class LimitAt>
std::optional<double> tightestUpwards(const CgroupDirectory& cgroup, LimitAt limitAt) {
    std::optional<double> quota;
    std::string path = cgroup.path;
    for (;;) {
        quota = tighter(quota, limitAt(cgroup.mountPoint + path));
        if (path.empty()) return quota;
        path.erase(path.rfind('/'));
    }
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

std::optional<double> CgroupCpuQuota(const FileReader& read) {
    if (const auto v1 = findCgroup(read, 1)) {
        return tightestUpwards(*v1, [&](const std::string& directory) {
            const auto quota = read(directory + "/cpu.cfs_quota_us");
            const auto period = read(directory + "/cpu.cfs_period_us");
            return quota && period ? ratio(parseNumber(*quota), parseNumber(*period))
                                   : std::nullopt;
        });
    }
    if (const auto v2 = findCgroup(read, 2)) {
        return tightestUpwards(*v2, [&](const std::string& directory) -> std::optional<double> {
            // "max 100000" or "150000 100000".
            const auto text = read(directory + "/cpu.max");
            if (!text) return std::nullopt;
            const auto fields = split(*text, ' ');
            if (fields.size() != 2) return std::nullopt;
            return ratio(parseNumber(fields[0]), parseNumber(fields[1]));
        });
    }
    return std::nullopt;
}

unsigned UsableCpus(unsigned affinityCpus, std::optional<double> quota) {
    unsigned cpus = std::max(1u, affinityCpus);
    if (quota) {
        cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(*quota))));
    }
    return cpus;
}

unsigned UsableCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    const unsigned affinity = sched_getaffinity(0, sizeof mask, &mask) == 0
                                  ? static_cast<unsigned>(CPU_COUNT(&mask))
                                  : std::thread::hardware_concurrency();
    return UsableCpus(affinity, CgroupCpuQuota(readFile));
}

}  // namespace platform
