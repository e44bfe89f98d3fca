/*
 * Tests a pool that runs submitted callables on worker threads and hands results to a handler that
 * waitAll calls. Tasks report through atomics, and the test thread compares the totals once
 * waitAll, a join or the pool's destructor has ended the work. The tests go from plain rounds and
 * reuse through termination and an escaping exception to destruction with work queued. The last
 * pool test puts several pools on one set of threads, where ranks decide whose tasks go first.
 */
#include "startup/shared/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "startup/shared/subprocess.h"

namespace ikm {
namespace {

using namespace std::chrono_literals;

// A result type without a default constructor, as failure records may be.
struct Item {
    // Declaring this constructor takes the default one away, so a pool that made room for results
    // by default-constructing them would not compile with Item.
    explicit Item(int v) : value(v) {}
    int value;
};

TEST(WorkerPool, HandlesEveryResultSeriallyOnTheWaitingThread) {
    WorkerPool<Item> pool(4);
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    for (int i = 0; i < 300; ++i) {
        pool.submit([i, &concurrent, &maxConcurrent] {
            const int now = ++concurrent;
            int seen = maxConcurrent.load();
            // Raises the maximum without a lock. A failed exchange loads the current value into
            // seen, so the loop ends when another thread has stored more: with now 3 and seen 2, a
            // failure that finds 4 makes 3 > 4 false.
            while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100us);
            --concurrent;
            return Item(i);
        });
    }
    std::set<int> values;
    int inside = 0;
    const auto waiter = std::this_thread::get_id();
    pool.waitAll([&](Item& r) {
        EXPECT_EQ(++inside, 1);
        EXPECT_EQ(std::this_thread::get_id(), waiter);
        values.insert(r.value);
        --inside;
    });
    // The set drops duplicates, so 300 distinct values, none negative and the largest 299, mean
    // that every result from 0 to 299 arrived.
    EXPECT_EQ(values.size(), 300u);
    EXPECT_EQ(*values.rbegin(), 299);
    EXPECT_LE(maxConcurrent.load(), 4);

    // The pool can be used for another round, and an empty round ends at once.
    pool.submit([] { return Item(7); });
    int again = 0;
    pool.waitAll([&](Item& r) { again += r.value; });
    EXPECT_EQ(again, 7);
    pool.waitAll([](Item&) { FAIL(); });
}

TEST(WorkerPool, TerminateInsideTheHandlerDropsTheRestAndWaitsForRunningTasks) {
    for (unsigned threads : {1u, 3u, 8u}) {
        WorkerPool<int> pool(threads);
        std::atomic<int> started{0};
        std::atomic<int> running{0};
        for (int i = 0; i < 60; ++i) {
            pool.submit([i, &started, &running] {
                ++started;
                ++running;
                // Task 0 returns at once and the rest sleep, so the handler can terminate the pool
                // early: even eight threads need about eight rounds of 5 ms for 60 tasks.
                if (i != 0) {
                    std::this_thread::sleep_for(5ms);
                }
                --running;
                return i;
            });
        }
        int handled = 0;
        pool.waitAll([&](int&) {
            ++handled;
            pool.terminate();  // as at the first failure
        });
        EXPECT_EQ(handled, 1) << threads;
        EXPECT_EQ(running.load(), 0) << "a task was still running after waitAll";
        EXPECT_LT(started.load(), 60) << "queued tasks were not dropped";
        EXPECT_TRUE(pool.stopRequested());
        pool.submit([] { return 1; });  // ignored
        pool.waitAll([&](int&) { ++handled; });
        EXPECT_EQ(handled, 1);
    }
}

TEST(WorkerPool, TerminateFromAnotherThreadKillsChildProcesses) {
    WorkerPool<int> pool(3);
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) {
        pool.submit([&pool, &started] {
            ChildProcess child({"sleep", "60"});
            // Declared after child and so destroyed before it; the destructor waits for a callback
            // running on another thread, which keeps kill() from reaching a dead object. A stop
            // requested before this line runs the callback here at once, so it is not lost.
            const std::stop_callback killOnStop(pool.stopToken(), [&child] { child.kill(); });
            ++started;
            return child.wait().status;
        });
    }
    std::thread aborter([&] {
        while (started.load() < 3) {
            std::this_thread::sleep_for(1ms);
        }
        pool.terminate();
    });
    int handled = 0;
    pool.waitAll([&](int&) { ++handled; });  // returns long before a minute
    aborter.join();
    EXPECT_EQ(handled, 0);
    // Each of the three threads sits in a 60 second wait, so the other three tasks could only
    // start after the kill, when they must have been dropped.
    EXPECT_EQ(started.load(), 3);
}

TEST(WorkerPool, ExceptionEscapingATaskReachesTheWaiter) {
    WorkerPool<int> pool(2);
    pool.submit([]() -> int { throw std::runtime_error("task broke"); });
    try {
        pool.waitAll([](int&) {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task broke");
    }
}

TEST(WorkerPool, DestructorDropsQueuedTasksAndJoins) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    {
        WorkerPool<int> pool(2);
        for (int i = 0; i < 100; ++i) {
            pool.submit([&] {
                ++started;
                std::this_thread::sleep_for(2ms);
                ++finished;
                return 0;
            });
        }
        // Destruction has to meet running work as well as queued work; on two threads 100 tasks of
        // 2 ms take about 100 ms, so most still wait here.
        while (started.load() == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(started.load(), finished.load());
    EXPECT_LT(started.load(), 100);
}

TEST(WorkerPool, ManyShortLivedPoolsRacingTerminate) {
    for (int round = 0; round < 200; ++round) {
        WorkerPool<int> pool(round % 4);  // 0 means one thread
        for (int i = 0; i < 8; ++i) {
            pool.submit([i] { return i; });
        }
        // Three endings take turns: terminate racing waitAll, a plain wait, and destruction
        // without a wait when the remainder is 2. With four thread counts, every pairing comes up
        // within 12 rounds.
        if (round % 3 == 0) {
            std::thread t([&] { pool.terminate(); });
            pool.waitAll([](int&) {});
            t.join();
        } else if (round % 3 == 1) {
            int sum = 0;
            pool.waitAll([&](int& v) { sum += v; });
            EXPECT_EQ(sum, 28);
        }
    }
}

// Pools on shared threads: together no more tasks at once than threads, the lower rank's
// tasks first, and one pool's end or termination leaves the other's tasks alone.
TEST(WorkerPool, PoolsOnSharedThreadsTakeTurnsByRank) {
    SharedThreads threads(2);
    EXPECT_EQ(threads.size(), 2u);
    std::atomic<int> concurrent{0};
    std::atomic<int> maxConcurrent{0};
    std::mutex m;
    std::vector<int> order;
    const auto task = [&](int tag) {
        // Copies tag, since the parameter is gone when the task runs, and refers to the counters,
        // which outlive the pools.
        return [&, tag] {
            const int now = ++concurrent;
            int seen = maxConcurrent.load();
            while (now > seen && !maxConcurrent.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(1ms);
            {
                const std::lock_guard lock(m);
                order.push_back(tag);
            }
            --concurrent;
            return tag;
        };
    };
    std::atomic<bool> hold{true};
    {
        // Both threads busy (rank 0 goes first) while the two pools queue their tasks, so that
        // ranks decide.
        WorkerPool<int> blocker(threads, 0);
        for (int i = 0; i < 2; ++i) {
            blocker.submit([&] {
                while (hold.load()) {
                    std::this_thread::sleep_for(1ms);
                }
                return -1;
            });
        }
        WorkerPool<int> later(threads, 2);
        WorkerPool<int> earlier(threads, 1);
        for (int i = 0; i < 10; ++i) {
            // Queued first in each pair, so order of submission alone would not put the rank-1
            // tasks ahead.
            later.submit(task(200 + i));
            earlier.submit(task(100 + i));
        }
        hold = false;
        int sum = 0;
        earlier.waitAll([&](int& v) { sum += v; });
        EXPECT_EQ(sum, 10 * 100 + 45);
        later.waitAll([&](int& v) { sum += v; });
        EXPECT_EQ(sum, 10 * 100 + 45 + 10 * 200 + 45);
        blocker.waitAll([](int&) {});
    }
    EXPECT_LE(maxConcurrent.load(), 2);
    ASSERT_EQ(order.size(), 20u);
    // The rank-1 tasks all started before any rank-2 task; with two threads the last rank-1 task
    // may end after the first rank-2 one.
    EXPECT_LT(*std::max_element(order.begin(), order.begin() + 9), 200);
    // Positions 9 and 10 are left open, as there the last rank-1 and the first rank-2 task may
    // change places.
    EXPECT_GE(*std::min_element(order.begin() + 11, order.end()), 200);

    // A pool terminated, or ended with tasks queued, drops only its own.
    std::atomic<int> ran{0};
    WorkerPool<int> kept(threads, 5);
    {
        WorkerPool<int> dropped(threads, 1);
        for (int i = 0; i < 50; ++i) {
            dropped.submit([&] {
                std::this_thread::sleep_for(1ms);
                return 0;
            });
            // Queued beside sleeping rank-1 tasks on the same two threads, so this pool is likely
            // to have work waiting when the other one is terminated.
            kept.submit([&] { return ++ran; });
        }
        dropped.terminate();
    }
    int results = 0;
    kept.waitAll([&](int&) { ++results; });
    EXPECT_EQ(results, 50);
    EXPECT_EQ(ran.load(), 50);
}

TEST(CoreCount, AtLeastOne) { EXPECT_GE(coreCount(), 1u); }

}  // namespace
}  // namespace ikm
