#pragma once
// A pool of threads. Tasks are submitted in order; each result is handed to one completion
// handler that runs serially on the waiting thread (waitAll). terminate() drops queued tasks
// and results not yet handled; a task in progress finishes (a task that runs a child
// process registers a std::stop_callback on stopToken() that kills it). A pool either has
// threads of its own or runs on SharedThreads beside other pools.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace ikm {

// Threads that several pools share, so that pools working at the same time (the page stages of
// books that overlap) hold no more threads than one: a free thread takes the queued task of
// the lowest rank, tasks of one rank in the order they came.
class SharedThreads {
public:
    // threads: 0 counts as 1.
    explicit SharedThreads(unsigned threads);
    // Joins; every pool on these threads must be gone.
    ~SharedThreads();
    SharedThreads(const SharedThreads&) = delete;
    SharedThreads& operator=(const SharedThreads&) = delete;

    unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()); }
    // Queues task for client (any address that names the caller).
    void post(const void* client, std::uint64_t rank, std::function<void()> task);
    // Drops client's queued tasks and waits until its running ones have ended.
    void forget(const void* client) noexcept;

private:
    struct Entry {
        const void* client;
        std::function<void()> task;
    };
    void run();

    std::mutex m_;
    std::condition_variable cvWork_, cvIdle_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> queue_;  // by rank, then arrival
    std::map<const void*, std::size_t> running_;
    std::uint64_t arrivals_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

template <class Result>
class WorkerPool {
public:
    // threads: 0 counts as 1.
    explicit WorkerPool(unsigned threads);
    // A pool whose tasks run on shared threads, before those of pools of a higher rank.
    WorkerPool(SharedThreads& shared, std::uint64_t rank) : shared_(&shared), rank_(rank) {}
    // Terminates and joins: queued tasks are dropped, running ones finish first.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; ignored after terminate(). Tasks should return failure records rather
    // than throw; an exception that escapes a task is rethrown by waitAll.
    void submit(std::function<Result()> task);
    // Runs onResult for every finished task, one at a time on the calling thread, until every
    // submitted task has ended. After terminate() (also from inside onResult) the remaining
    // results are dropped, and waitAll returns once the tasks in progress have finished.
    // Call from one thread at a time.
    void waitAll(const std::function<void(Result&)>& onResult);
    // Safe from any thread, also from onResult and from several threads at once.
    void terminate() noexcept;
    bool stopRequested() const noexcept { return stop_.load(); }
    std::stop_token stopToken() const noexcept { return stopSource_.get_token(); }

private:
    struct Done {
        std::optional<Result> result;
        std::exception_ptr error;
    };
    void run();
    // Runs one queued task on a shared thread, if any is left.
    void runShared();
    // The first queued task, counted as running; m_ is held.
    std::function<Result()> takeLocked();
    // Runs task (counted as running) and queues its result.
    void runTask(std::function<Result()> task);

    SharedThreads* shared_ = nullptr;
    std::uint64_t rank_ = 0;
    std::vector<std::thread> threads_;
    std::deque<std::function<Result()>> queue_;
    std::deque<Done> done_;
    std::mutex m_;
    std::condition_variable cvWork_, cvDone_;
    std::atomic<bool> stop_{false};
    std::stop_source stopSource_;
    bool closing_ = false;
    std::size_t running_ = 0;
};

// Number of processor cores to use for a pool (at least 1).
unsigned coreCount();

template <class Result>
WorkerPool<Result>::WorkerPool(unsigned threads) {
    if (threads == 0) {
        threads = 1;
    }
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { run(); });
        }
    } catch (...) {
        {
            std::lock_guard lock(m_);
            closing_ = true;
        }
        cvWork_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
        throw;
    }
}

template <class Result>
WorkerPool<Result>::~WorkerPool() {
    terminate();
    if (shared_ != nullptr) {
        shared_->forget(this);
        return;
    }
    {
        std::lock_guard lock(m_);
        closing_ = true;
    }
    cvWork_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

template <class Result>
void WorkerPool<Result>::submit(std::function<Result()> task) {
    {
        std::lock_guard lock(m_);
        if (stop_ || closing_) {
            return;
        }
        queue_.push_back(std::move(task));
        if (shared_ != nullptr) {
            // One shared turn per task; a turn that finds the queue emptied by terminate() ends.
            shared_->post(this, rank_, [this] { runShared(); });
            return;
        }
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
            task = takeLocked();
        }
        runTask(std::move(task));
    }
}

template <class Result>
void WorkerPool<Result>::runShared() {
    std::function<Result()> task;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
            return;
        }
        task = takeLocked();
    }
    runTask(std::move(task));
}

template <class Result>
std::function<Result()> WorkerPool<Result>::takeLocked() {
    std::function<Result()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    return task;
}

template <class Result>
void WorkerPool<Result>::runTask(std::function<Result()> task) {
    Done d;
    try {
        d.result.emplace(task());
    } catch (...) {
        d.error = std::current_exception();
    }
    task = nullptr;  // release what the task captured before reporting the end
    {
        std::lock_guard lock(m_);
        --running_;
        if (!stop_) {
            done_.push_back(std::move(d));
        }
    }
    cvDone_.notify_all();
}

template <class Result>
void WorkerPool<Result>::waitAll(const std::function<void(Result&)>& onResult) {
    for (;;) {
        std::optional<Done> d;
        {
            std::unique_lock lock(m_);
            cvDone_.wait(lock, [this] { return !done_.empty() || (queue_.empty() && running_ == 0); });
            if (done_.empty()) {
                return;
            }
            d.emplace(std::move(done_.front()));
            done_.pop_front();
        }
        if (stop_) {
            continue;
        }
        if (d->error) {
            std::rethrow_exception(d->error);
        }
        onResult(*d->result);
    }
}

template <class Result>
void WorkerPool<Result>::terminate() noexcept {
    std::deque<std::function<Result()>> dropped;
    std::deque<Done> droppedResults;
    {
        std::lock_guard lock(m_);
        stop_ = true;
        dropped.swap(queue_);
        droppedResults.swap(done_);
    }
    stopSource_.request_stop();
    cvDone_.notify_all();
    cvWork_.notify_all();
}

}  // namespace ikm
