/*
 * Runs the tasks of several clients on one fixed set of threads. Posted tasks wait in a map sorted
 * by rank and arrival, and each thread takes the first, counting it under its client while it
 * runs. One mutex guards this state but is released during a task, so a task may itself post. A
 * client must call forget before destroying what its tasks use.
 */
#include "startup/shared/worker_pool.h"

#include "startup/shared/cpu_count.h"

namespace ikm {

unsigned coreCount() { return usableCpuCount(); }

SharedThreads::SharedThreads(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process, so threads already started are joined here.
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    } catch (...) {
        {
            const std::lock_guard lock(m_);
            closing_ = true;
        }
        cvWork_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
        throw;
    }
}

SharedThreads::~SharedThreads() {
    {
        const std::lock_guard lock(m_);
        closing_ = true;
        queue_.clear();
    }
    cvWork_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

void SharedThreads::post(const void* client, std::uint64_t rank, std::function<void()> task) {
    {
        const std::lock_guard lock(m_);
        if (closing_) {
            return;
        }
        // Rank 5 posted first gets key (5, 0), rank 2 posted next gets (2, 1) and runs earlier.
        queue_.emplace(std::make_pair(rank, arrivals_++), Entry{client, std::move(task)});
    }
    cvWork_.notify_one();
}

void SharedThreads::forget(const void* client) noexcept {
    std::vector<std::function<void()>> dropped;  // ended outside the lock
    std::unique_lock lock(m_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->second.client == client) {
            dropped.push_back(std::move(it->second.task));
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    // Would never return if called from one of this client's own tasks.
    cvIdle_.wait(lock, [&] { return running_.find(client) == running_.end(); });
    lock.unlock();
}

void SharedThreads::run() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(m_);
            cvWork_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            entry = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            ++running_[entry.client];
        }
        entry.task();
        // Destroys the captures before the count drops, so none outlive forget.
        entry.task = nullptr;
        {
            const std::lock_guard lock(m_);
            const auto it = running_.find(entry.client);
            if (--it->second == 0) {
                // forget tests for the key's presence, so a zero count must not stay.
                running_.erase(it);
            }
        }
        cvIdle_.notify_all();
    }
}

}  // namespace ikm
