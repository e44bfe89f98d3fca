#include "pipeline/page_stage.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>

#include "image/codec/image_info.h"
#include "image/comic_page_parser.h"
#include "image/page_settings.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/trace.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// The decoded size of a file's page from its header; 0 when it cannot be read (its worker tells
// why).
std::uint64_t decodedSize(const fs::path& file) {
    try {
        const ImageInfo info = readImageInfo(file);
        return static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height) *
               (info.grey ? 1u : 3u);
    } catch (const std::exception&) {
        return 0;
    }
}

// The files of a stage in the order to start them, handed to free workers one at a time: a
// book whose many large pages come first would otherwise have every worker hold one at once.
class PageQueue {
public:
    PageQueue(std::vector<WorkItem> items, std::vector<std::uint64_t> sizes, PageBudget& budget)
        : items_(std::move(items)), sizes_(std::move(sizes)), budget_(budget) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            waiting_.push_back(i);
        }
    }

    struct Taken {
        WorkItem item;
        std::uint64_t size;
    };
    // Call once per file.
    Taken take() {
        const std::lock_guard lock(m_);
        const std::size_t i = budget_.start(sizes_);
        Taken taken{std::move(items_[waiting_[i]]), sizes_[i]};
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(i));
        return taken;
    }
    void done(std::uint64_t size) { budget_.finish(size); }

private:
    std::mutex m_;
    std::vector<WorkItem> items_;
    std::vector<std::uint64_t> sizes_;  // of the waiting files, in order
    std::vector<std::size_t> waiting_;  // their items
    PageBudget& budget_;
};

}  // namespace

PageBudget::Share::Share(PageBudget& budget, std::uint64_t limit) : budget_(budget), limit_(limit) {
    const std::lock_guard lock(budget_.m_);
    budget_.shares_.push_back(limit_);
}

PageBudget::Share::~Share() {
    const std::lock_guard lock(budget_.m_);
    budget_.shares_.erase(std::find(budget_.shares_.begin(), budget_.shares_.end(), limit_));
}

OneBookAtATime::Hold::Hold(OneBookAtATime& stage, std::stop_token stop) : stage_(stage) {
    std::unique_lock lock(stage_.m_);
    if (!stage_.cv_.wait(lock, stop, [this] { return !stage_.held_; })) {
        throw UserWarning("Conversion interrupted.");
    }
    stage_.held_ = true;
}

OneBookAtATime::Hold::~Hold() {
    {
        const std::lock_guard lock(stage_.m_);
        stage_.held_ = false;
    }
    stage_.cv_.notify_all();
}

PooledStageHold::PooledStageHold(const Job& job) {
    if (job.pages != nullptr) {
        hold_.emplace(job.pages->pooledStage, job.stop.get_token());
    }
}

std::size_t PageBudget::start(const std::vector<std::uint64_t>& waiting) {
    const std::lock_guard lock(m_);
    const std::uint64_t budget = shares_.empty() ? 0 : *std::max_element(shares_.begin(), shares_.end());
    const std::size_t i = nextPageToStart(waiting, inProgress_, budget);
    inProgress_ += waiting[i];
    return i;
}

void PageBudget::finish(std::uint64_t size) {
    const std::lock_guard lock(m_);
    inProgress_ -= size;
}

std::uint64_t PageBudget::limit() const {
    const std::lock_guard lock(m_);
    return shares_.empty() ? 0 : *std::max_element(shares_.begin(), shares_.end());
}

std::uint64_t PageBudget::inProgress() const {
    const std::lock_guard lock(m_);
    return inProgress_;
}

std::uint64_t pagesInProgressBudget(const std::vector<std::uint64_t>& sizes, unsigned workers) {
    if (sizes.empty()) {
        return 0;
    }
    std::uint64_t total = 0;
    for (const std::uint64_t size : sizes) {
        total += size;
    }
    const std::uint64_t mean = total / sizes.size();
    const std::uint64_t others = workers > 1 ? workers - 1 : 0;
    return *std::max_element(sizes.begin(), sizes.end()) + others * mean;
}

std::size_t nextPageToStart(const std::vector<std::uint64_t>& waiting, std::uint64_t inProgress,
                            std::uint64_t budget) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (inProgress == 0 || inProgress + waiting[i] <= budget) {
            return i;
        }
    }
    return static_cast<std::size_t>(std::min_element(waiting.begin(), waiting.end()) - waiting.begin());
}

WorkResult imgFileProcessing(const WorkItem& work) {
    try {
        const PageSettings& opt = work.settings;
        // The parser (and its decoded source) ends here; only the payload lives on.
        std::vector<ParsedPage> payload =
            ComicPageParser(SourceFile{work.folder, work.fileName}, opt).payload;
        // The pages after the first (the other half of a split spread) run beside it: a spread
        // starts first, as the largest file, and would otherwise end the stage alone. Without a
        // thread to spare, a page runs here when its result is taken.
        std::vector<std::future<PageResult>> others;
        for (std::size_t i = 1; i < payload.size(); ++i) {
            others.push_back(std::async(
                std::launch::async | std::launch::deferred,
                [&opt, &parsed = payload[i]] { return processPage(opt, std::move(parsed), runStep); }));
        }
        std::vector<PageResult> pages;
        if (!payload.empty()) {
            pages.push_back(processPage(opt, std::move(payload.front()), runStep));
        }
        for (std::future<PageResult>& page : others) {
            pages.push_back(page.get());
        }
        return pages;
    } catch (...) {
        return failureRecordFromCurrentException();
    }
}

void imgFileProcessingTick(WorkResult& output, PageStageState& stage) {
    if (auto* failure = std::get_if<FailureRecord>(&output)) {
        stage.workerOutput.push_back(std::move(*failure));
        stage.workerPool.terminate();
    } else {
        for (PageResult& page : std::get<std::vector<PageResult>>(output)) {
            stage.imgMetadata[page.fileName] = std::move(page.flags);
        }
    }
    stage.reporter.progressBarTick("tick");
}

void imgDirectoryProcessing(Job& job, const fs::path& path, const fs::path& workFolder) {
    job.state.imgMetadata.clear();
    const PageSettings settings =
        pageSettings(job.options, job.options.mozjpeg ? job.tools.jpegtran : std::nullopt);
    std::vector<WorkItem> work;
    for (const WalkEntry& entry : walkTree(path)) {
        for (const std::string& name : entry.filenames) {
            work.push_back(WorkItem{name, entry.folder, settings});
        }
    }
    job.reporter.progressBarTick(std::to_string(work.size()));
    if (work.empty()) {
        removeAllIgnoringErrors(workFolder);
        throw UserWarning("Z2I: Source directory is empty.");
    }

    // Largest pages first, by their decoded size (file size breaks ties): a long page (a spread,
    // a huge scan) started last would keep one core busy while the others wait at the end of the
    // stage, and the memory budget can only hold back large pages while small ones are left to
    // start instead. The file size alone misleads: a flat 3000 x 4400 PNG is a tenth of a
    // 2000 x 3000 JPEG scan.
    struct Order {
        std::uint64_t decoded;
        std::uintmax_t bytes;
        std::size_t index;
    };
    std::vector<Order> bySize;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const fs::path file = work[i].folder / work[i].fileName;
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(file, ec);
        bySize.push_back(Order{decodedSize(file), ec ? 0 : bytes, i});
    }
    std::stable_sort(bySize.begin(), bySize.end(), [](const Order& a, const Order& b) {
        return a.decoded != b.decoded ? a.decoded > b.decoded : a.bytes > b.bytes;
    });
    std::vector<WorkItem> ordered;
    std::vector<std::uint64_t> decoded;
    for (const Order& page : bySize) {
        decoded.push_back(page.decoded);
        ordered.push_back(std::move(work[page.index]));
    }
    // A book alone has threads and a budget of its own; overlapping books share them.
    std::optional<PageBudget> ownBudget;
    PageBudget& budget = job.pages != nullptr ? job.pages->budget : ownBudget.emplace();
    const unsigned workers = job.pages != nullptr ? job.pages->threads.size() : coreCount();
    const PageBudget::Share share(budget, pagesInProgressBudget(decoded, workers));
    PageQueue queue(std::move(ordered), std::move(decoded), budget);

    const auto started = std::chrono::steady_clock::now();
    std::vector<FailureRecord> failures;
    {
        // The pool ends (its tasks finished) before anything is removed, so that no page still
        // in progress writes into a folder being deleted.
        std::optional<WorkerPool<WorkResult>> pages;
        if (job.pages != nullptr) {
            pages.emplace(job.pages->threads, job.rank);
        } else {
            pages.emplace(workers);
        }
        WorkerPool<WorkResult>& pool = *pages;
        const std::stop_callback stopPool(job.stop.get_token(), [&pool] { pool.terminate(); });
        PageStageState stage{pool, {}, job.state.imgMetadata, job.reporter};
        for (std::size_t i = 0; i < bySize.size(); ++i) {
            pool.submit([&queue] {
                PageQueue::Taken taken = queue.take();
                WorkResult result = imgFileProcessing(taken.item);
                queue.done(taken.size);
                return result;
            });
        }
        pool.waitAll([&stage](WorkResult& output) { imgFileProcessingTick(output, stage); });
        failures = std::move(stage.workerOutput);
    }
    job.reporter.consoleLine("imgFileProcessing: " + secondsText(secondsSince(started)) + " seconds");

    dot_clean(path);
    if (job.stop.stop_requested()) {
        removeAllIgnoringErrors(workFolder);
        throw UserWarning("Conversion interrupted.");
    }
    if (!failures.empty()) {
        removeAllIgnoringErrors(workFolder);
        const FailureRecord& first = failures.front();
        throw WorkerCrashed("One of workers crashed. Cause: " + first.message, first.detail);
    }
}

}  // namespace ikm
