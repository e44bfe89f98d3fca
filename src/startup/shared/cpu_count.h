#pragma once
// How many processors this process may use: the CPUs of its affinity mask, bounded by the
// CPU quota of its cgroup. Pools and tool thread counts are sized from it; the machine's
// processor count is wrong under taskset or a container's quota.
#include <optional>
#include <string_view>

namespace ikm {

// The processors this process may use, at least 1. Read once per process.
unsigned usableCpuCount();
// The same, read afresh for the calling thread's affinity mask.
unsigned countUsableCpus();

// The whole processors a cgroup v2 "cpu.max" text ("QUOTA PERIOD" or "max PERIOD") grants,
// rounded up; none for "max", an empty or malformed text, or a non-positive value.
std::optional<unsigned> cpuQuotaCount(std::string_view cpuMax);

}  // namespace ikm
