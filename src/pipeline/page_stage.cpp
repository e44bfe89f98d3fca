#include "pipeline/page_stage.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "image/comic_page_parser.h"
#include "image/page_settings.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/trace.h"

namespace ikm {

namespace fs = std::filesystem;

WorkResult imgFileProcessing(const WorkItem& work) {
    try {
        const PageSettings& opt = work.settings;
        // The parser (and its decoded source) ends here; only the payload lives on.
        std::vector<ParsedPage> payload =
            ComicPageParser(SourceFile{work.folder, work.fileName}, opt).payload;
        std::vector<PageResult> pages;
        for (ParsedPage& parsed : payload) {
            pages.push_back(processPage(opt, std::move(parsed), runStep));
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
    if (!stage.reporter.conversionAlive()) {
        stage.workerPool.terminate();
    }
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

    // Largest files first: a long page (a spread, a huge scan) started last would keep one core
    // busy while the others wait at the end of the stage.
    std::vector<std::pair<std::uintmax_t, std::size_t>> bySize;
    for (std::size_t i = 0; i < work.size(); ++i) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(work[i].folder / work[i].fileName, ec);
        bySize.emplace_back(ec ? 0 : size, i);
    }
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    const auto started = std::chrono::steady_clock::now();
    std::vector<FailureRecord> failures;
    {
        // The pool ends (its threads joined) before anything is removed, so that no page still
        // in progress writes into a folder being deleted.
        WorkerPool<WorkResult> pool(coreCount());
        const std::stop_callback stopPool(job.stop.get_token(), [&pool] { pool.terminate(); });
        PageStageState stage{pool, {}, job.state.imgMetadata, job.reporter};
        for (const auto& [size, index] : bySize) {
            pool.submit([item = std::move(work[index])] { return imgFileProcessing(item); });
        }
        pool.waitAll([&stage](WorkResult& output) { imgFileProcessingTick(output, stage); });
        failures = std::move(stage.workerOutput);
    }
    job.reporter.consoleLine("imgFileProcessing: " + secondsText(secondsSince(started)) + " seconds");

    dot_clean(path);
    if (!job.reporter.conversionAlive() || job.stop.stop_requested()) {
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
