#include "startup/shared/cpu_count.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

namespace ikm {
namespace {

TEST(CpuQuotaCount, ReadsCgroupCpuMax) {
    struct Case {
        std::string_view text;
        std::optional<unsigned> expected;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},  // no quota
        {"200000 100000\n", 2u},         // two whole CPUs
        {"150000 100000", 2u},           // a part of a CPU rounds up
        {"50000 100000\n", 1u},          // at least one
        {"", std::nullopt},              // no file
        {"100000", std::nullopt},        // no period
        {"-1 100000", std::nullopt},     // malformed
        {"100000 0", std::nullopt},      // no period length
        {"12x 100000", std::nullopt},    // not a number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpuQuotaCount(c.text), c.expected) << c.text;
    }
}

// A thread bound to one processor (as under taskset -c 0) may use one, whatever the machine has.
TEST(UsableCpuCount, FollowsTheAffinityMask) {
    EXPECT_GE(usableCpuCount(), 1u);
    EXPECT_LE(usableCpuCount(),
              std::thread::hardware_concurrency() == 0 ? 1u : std::thread::hardware_concurrency());
    unsigned seen = 0;
    std::thread bound([&seen] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
        int first = 0;
        while (!CPU_ISSET(first, &mine)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
        seen = countUsableCpus();
    });
    bound.join();
    EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace ikm
