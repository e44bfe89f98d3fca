#pragma once
// The page stage of a conversion: every file below the images folder runs through the page
// chain in a pool of worker threads and is replaced by its processed page file(s); the flags
// of the pages go into job.state.imgMetadata.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "image/comic_page.h"
#include "image/comic_page_parser.h"
#include "pipeline/job.h"
#include "startup/shared/errors.h"
#include "startup/shared/worker_pool.h"

namespace ikm {

// One source file, copied whole into the worker that runs it.
struct WorkItem {
    std::string fileName;          // without folder
    std::filesystem::path folder;  // the folder that holds it
    PageSettings settings;         // the worker's own copy
};

// A page list (one entry per page the parser produced, in its order) or a failure record.
using WorkResult = std::variant<std::vector<PageResult>, FailureRecord>;

// What the completion handler works on; lives for one stage call on the waiting thread.
struct PageStageState {
    WorkerPool<WorkResult>& workerPool;
    std::vector<FailureRecord> workerOutput;  // failures in arrival order
    PageFlags& imgMetadata;                   // the job's page flags, filled here
    Reporter& reporter;
};

// Processes every file below `path` (the images folder, with its chapter sub-folders).
// Progress through job.reporter: the number of files, then "tick" per finished file. Fails,
// after removing `workFolder` (the job's work folder, errors ignored), with
//  - UserWarning "Z2I: Source directory is empty." when there is no file;
//  - UserWarning "Conversion interrupted." when job.stop was requested (it terminates the pool);
//  - WorkerCrashed "One of workers crashed. Cause: " + the first failure's message.
// Reports "imgFileProcessing: " + seconds + " seconds".
void imgDirectoryProcessing(Job& job, const std::filesystem::path& path,
                            const std::filesystem::path& workFolder);

// The chain of one parsed page, in the stage's order: colour decision (with forcecolor, on the
// page as parsed), margin or page-number crop, inter-panel crop, gamma, contrast, resize,
// rainbow eraser, grey or palette, save. Each step runs as step(name, work), so a caller can
// wrap it (time it, say); `runStep` just runs it.
inline constexpr auto runStep = [](const char*, const auto& work) { work(); };

template <typename Step>
PageResult processPage(const PageSettings& opt, ParsedPage parsed, Step&& step) {
    std::optional<ComicPage> built;
    step("page", [&] {
        built.emplace(opt, parsed.kind, std::move(parsed.source), std::move(parsed.image),
                      std::move(parsed.fill), std::move(parsed.grey));
    });
    ComicPage& page = *built;
    bool is_color = false;
    if (opt.forcecolor) {
        step("colour decision", [&] { is_color = page.color(); });
    }
    if (opt.cropping == 2 && !opt.webtoon) {
        step("crop page number", [&] { page.cropPageNumber(opt.croppingp, opt.croppingm); });
    }
    if (opt.cropping == 1 && !opt.webtoon) {
        step("crop margin", [&] { page.cropMargin(opt.croppingp, opt.croppingm); });
    }
    if (opt.interpanelcrop > 0) {
        const PanelDirection direction =
            opt.interpanelcrop == 1 ? PanelDirection::horizontal : PanelDirection::both;
        step("inter-panel crop", [&] { page.cropInterPanelEmptySections(direction); });
    }
    step("gamma", [&] { page.gammaCorrectImage(); });
    step("autocontrast", [&] { page.autocontrastImage(); });
    step("resize", [&] { page.resizeImage(); });
    step("rainbow eraser", [&] { page.optimizeForDisplay(opt.eraserainbow, is_color); });
    if (!is_color) {
        step("grey", [&] { page.convertToGrayscale(); });
        if (opt.forcepng && opt.format != "PDF") {
            step("palette", [&] { page.quantizeImage(); });
        }
    }
    PageResult result;
    step("save", [&] { result = page.saveToDir(); });
    return result;
}

// The memory the pages in progress may hold together, in decoded bytes: the largest page and
// one page of the mean size for every other worker. `sizes` are the decoded sizes of the files.
std::uint64_t pagesInProgressBudget(const std::vector<std::uint64_t>& sizes, unsigned workers);

// The decoded bytes of the pages in progress, counted across every page stage that takes its
// pages through it: books whose stages overlap hold one budget together, as large as the largest
// of their own (pagesInProgressBudget), never one each. Safe from any thread.
class PageBudget {
public:
    // A stage's claim: while it lives the budget is at least `limit`.
    class Share {
    public:
        Share(PageBudget& budget, std::uint64_t limit);
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

    private:
        PageBudget& budget_;
        std::uint64_t limit_;
    };

    // Which of `waiting` (decoded sizes, in the order to start them) starts now, by
    // nextPageToStart against everything in progress; that page counts as in progress from here.
    std::size_t start(const std::vector<std::uint64_t>& waiting);
    // A page of `size` started here has ended.
    void finish(std::uint64_t size);
    std::uint64_t limit() const;
    std::uint64_t inProgress() const;

private:
    mutable std::mutex m_;
    std::vector<std::uint64_t> shares_;
    std::uint64_t inProgress_ = 0;
};

// A stage that only one of the overlapping books may run at a time: one that runs a pool of its
// own with a large picture per thread (PDF rendering, the webtoon splitter), so that books do
// not hold one such pool each.
class OneBookAtATime {
public:
    // Holds the stage until it ends; throws UserWarning("Conversion interrupted.") when stop is
    // requested while it waits.
    class Hold {
    public:
        Hold(OneBookAtATime& stage, std::stop_token stop);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        OneBookAtATime& stage_;
    };

private:
    std::mutex m_;
    std::condition_variable_any cv_;
    bool held_ = false;
};

// What the page stages of overlapping books share: the threads their pages run on, the budget
// of their pages in progress, and the stages they take one at a time.
struct SharedPageWork {
    explicit SharedPageWork(unsigned threads) : threads(threads) {}
    SharedThreads threads;
    PageBudget budget;
    OneBookAtATime pooledStage;
};

// Holds job's turn at the shared pooled stage while it lives (nothing for a job alone).
class PooledStageHold {
public:
    explicit PooledStageHold(const Job& job);

private:
    std::optional<OneBookAtATime::Hold> hold_;
};

// Which waiting file a free worker takes: `waiting` holds their decoded sizes in the order to
// start them (largest first). The first that fits beside `inProgress` within `budget` (the
// first at all when nothing is in progress); when none fits, the smallest, so that no worker
// waits. Needs a non-empty `waiting`.
std::size_t nextPageToStart(const std::vector<std::uint64_t>& waiting, std::uint64_t inProgress,
                            std::uint64_t budget);

// The page chain for one file: parse, then per page crop, inter-panel crop, gamma, contrast,
// resize, rainbow eraser, grey or palette, save. Never throws: every failure becomes a failure
// record (page files already written stay).
WorkResult imgFileProcessing(const WorkItem& work);

// Completion handler: records a failure and terminates the pool, or stores the page flags;
// then ticks. A stop of the job terminates the pool from outside (its stop callback).
void imgFileProcessingTick(WorkResult& output, PageStageState& stage);

}  // namespace ikm
