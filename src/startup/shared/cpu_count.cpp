/*
 * Combines two limits into one processor count: the thread's affinity mask and the smallest cgroup
 * v2 quota found between the process's own group and the root. Files that cannot be read come back
 * as empty text, which parses as "no quota", so without cgroup v2 the affinity count alone
 * decides. The result is cached on the first request, while countUsableCpus repeats the whole
 * lookup.
 */
#include "startup/shared/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ikm {

namespace {

// Accepts the text only if the number fills all of it, so "max", "12x" and an empty text give
// none.
std::optional<long long> parseNumber(std::string_view text) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

unsigned affinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    // Reached when the mask cannot be read, for example because the kernel's is larger than
    // cpu_set_t. hardware_concurrency may return 0 for "unknown", hence the floor of 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cgroup v2 path of this process ("0::/PATH" in /proc/self/cgroup), empty elsewhere.
std::string ownCgroup() {
    std::istringstream lines(readFile("/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) == 0) {
            return line.substr(3);
        }
    }
    return {};
}

// The smallest quota on the way from this process's cgroup up to the root: a parent's limit
// binds its children too.
std::optional<unsigned> cgroupQuota() {
    std::string group = ownCgroup();
    if (group.empty() || group[0] != '/') {
        return std::nullopt;
    }
    std::optional<unsigned> best;
    while (true) {
        const std::string text =
            readFile("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
        if (const std::optional<unsigned> q = cpuQuotaCount(text)) {
            best = best ? std::min(*best, *q) : *q;
        }
        if (group == "/" || group.empty()) {
            break;
        }
        const std::size_t slash = group.rfind('/');
        // Drops the last path component: "/a/b" becomes "/a", then "/", whose cpu.max is still
        // read before the loop ends. The leading slash checked above guarantees that rfind finds
        // one.
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return best;
}

}  // namespace

std::optional<unsigned> cpuQuotaCount(std::string_view cpuMax) {
    // The kernel ends the line with a newline, which would make parseNumber refuse the period.
    while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) {
        cpuMax.remove_suffix(1);
    }
    const std::size_t blank = cpuMax.find(' ');
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<long long> quota = parseNumber(cpuMax.substr(0, blank));
    const std::optional<long long> period = parseNumber(cpuMax.substr(blank + 1));
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    // Adding period - 1 rounds up: "150000 100000" gives 249999 / 100000 = 2, and "50000 100000"
    // gives 1.
    return static_cast<unsigned>(std::max(1LL, (*quota + *period - 1) / *period));
}

unsigned countUsableCpus() {
    const unsigned affinity = affinityCount();
    const std::optional<unsigned> quota = cgroupQuota();
    return quota ? std::max(1u, std::min(affinity, *quota)) : affinity;
}

unsigned usableCpuCount() {
    // Initialised once, even with concurrent first calls; later affinity or quota changes are not
    // seen.
    static const unsigned count = countUsableCpus();
    return count;
}

}  // namespace ikm
