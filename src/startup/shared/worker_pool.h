#pragma once
// A pool of threads. Tasks are submitted in order; each result is handed to one completion
// handler that runs serially on the waiting thread (waitAll). terminate() drops queued tasks;
// a task in progress finishes (tasks that run child processes observe stopRequested()).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ikm {

template <class Result>
class WorkerPool {
public:
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<Result()> task);
    // Runs onResult for every finished task on the calling thread until all submitted tasks
    // are done or the pool was terminated.
    void waitAll(const std::function<void(Result&)>& onResult);
    void terminate() noexcept;
    bool stopRequested() const noexcept { return stop_.load(); }

private:
    void run();
    std::vector<std::thread> threads_;
    std::deque<std::function<Result()>> queue_;
    std::deque<Result> done_;
    std::mutex m_;
    std::condition_variable cvWork_, cvDone_;
    std::atomic<bool> stop_{false};
    bool closing_ = false;
    std::size_t submitted_ = 0, handled_ = 0, running_ = 0;
};

// Number of processor cores to use for a pool (at least 1).
unsigned coreCount();

template <class Result>
WorkerPool<Result>::WorkerPool(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

template <class Result>
WorkerPool<Result>::~WorkerPool() {
    {
        std::lock_guard lock(m_);
        closing_ = true;
        queue_.clear();
    }
    stop_ = true;
    cvWork_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

template <class Result>
void WorkerPool<Result>::submit(std::function<Result()> task) {
    {
        std::lock_guard lock(m_);
        if (stop_) {
            return;
        }
        queue_.push_back(std::move(task));
        ++submitted_;
    }
    cvWork_.notify_one();
}

template <class Result>
void WorkerPool<Result>::run() {
    for (;;) {
        std::function<Result()> task;
        {
            std::unique_lock lock(m_);
            cvWork_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        // Tasks must not throw (they return failure records); a stray exception is dropped
        // rather than ending the program.
        std::optional<Result> r;
        try {
            r.emplace(task());
        } catch (...) {
        }
        {
            std::lock_guard lock(m_);
            --running_;
            if (r) {
                done_.push_back(std::move(*r));
            } else {
                ++handled_;  // lost result: count it so that waitAll ends
            }
        }
        cvDone_.notify_all();
    }
}

template <class Result>
void WorkerPool<Result>::waitAll(const std::function<void(Result&)>& onResult) {
    for (;;) {
        Result r;
        {
            std::unique_lock lock(m_);
            cvDone_.wait(lock, [this] {
                return !done_.empty() || handled_ >= submitted_ || (stop_ && running_ == 0);
            });
            if (done_.empty()) {
                return;
            }
            r = std::move(done_.front());
            done_.pop_front();
            ++handled_;
        }
        if (stop_) {
            continue;  // terminated: remaining results are dropped
        }
        onResult(r);
    }
}

template <class Result>
void WorkerPool<Result>::terminate() noexcept {
    {
        std::lock_guard lock(m_);
        stop_ = true;
        submitted_ -= queue_.size();
        queue_.clear();
    }
    cvDone_.notify_all();
}

}  // namespace ikm
