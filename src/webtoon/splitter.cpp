#include "webtoon/splitter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/image_types.h"
#include "startup/shared/system_info.h"
#include "startup/shared/worker_pool.h"
#include "webtoon/merge.h"
#include "webtoon/split.h"
#include "webtoon/splitter_options.h"

namespace ikm::webtoon {

namespace {

// The folders of the tree, each after its sub-folders (which come in natural order), like a
// bottom-up walk. Links to folders are not followed.
std::vector<WalkEntry> bottomUp(const fs::path& top) {
    std::vector<WalkEntry> topDown = walkTree(top);
    std::map<fs::path, std::size_t> index;
    for (std::size_t i = 0; i < topDown.size(); ++i) {
        index.emplace(topDown[i].folder, i);
    }
    std::vector<WalkEntry> out;
    out.reserve(topDown.size());
    const auto visit = [&](const auto& self, std::size_t i) -> void {
        for (const auto& name : topDown[i].dirnames) {
            if (const auto it = index.find(topDown[i].folder / name); it != index.end()) {
                self(self, it->second);
            }
        }
        out.push_back(topDown[i]);
    };
    if (!topDown.empty()) {
        visit(visit, 0);
    }
    return out;
}

// A pooled stage of one folder: runs the tasks, one worker per core, then fails after the
// clean-up when the job was stopped or an item failed.
void runPool(std::vector<std::function<WorkOutput()>> tasks, Reporter& reporter, const fs::path& workFolder,
             std::stop_token stop) {
    WorkerPool<WorkOutput> pool(coreCount());
    const std::stop_callback stopPool(stop, [&pool] { pool.terminate(); });
    WorkStage stage{pool, {}, reporter};
    for (auto& task : tasks) {
        pool.submit(std::move(task));
    }
    pool.waitAll([&stage](WorkOutput& output) { workTick(output, stage); });
    const auto cleanUp = [&workFolder] {
        if (!workFolder.empty()) {
            removeAllIgnoringErrors(workFolder);
        }
    };
    if (stop.stop_requested()) {
        cleanUp();
        throw UserWarning("Conversion interrupted.");
    }
    if (!stage.failures.empty()) {
        cleanUp();
        throw WorkerCrashed(stage.failures.front());
    }
}

// Joined strips wait for the split step in memory up to this many bytes (a quarter of the
// memory, at most 2 GiB); beyond it they take the file route.
std::uint64_t stripBudget() {
    const std::uint64_t memory = physicalMemoryBytes();
    const std::uint64_t cap = 2ULL << 30;
    return memory == 0 ? cap / 2 : std::min(cap, memory / 4);
}

void processFolder(const fs::path& folder, const SplitterOptions& options, Reporter& reporter,
                   const fs::path& workFolder, std::stop_token stop) {
    StripStore store(stripBudget());
    if (options.merge) {
        reporter.consoleLine("Merging images...");
        std::vector<fs::path> folders{folder};
        for (const WalkEntry& entry : bottomUp(folder)) {
            for (const auto& name : entry.dirnames) {
                std::error_code ec;
                if (!fs::is_symlink(entry.folder / name, ec)) {
                    folders.push_back(entry.folder / name);
                }
            }
        }
        reporter.progressBarTick("Combining images");
        reporter.progressBarTick(std::to_string(folders.size()));
        // Independent folders merge side by side; the cores left over decode the images of
        // a folder side by side.
        const unsigned threads = std::max(1u, coreCount() / static_cast<unsigned>(folders.size()));
        std::vector<std::function<WorkOutput()>> tasks;
        for (const auto& f : folders) {
            tasks.emplace_back([f, threads, &store] { return mergeDirectory(f, threads, &store); });
        }
        runPool(std::move(tasks), reporter, workFolder, stop);
    }

    reporter.consoleLine("Splitting images...");
    dot_clean(folder);
    std::vector<SplitWork> items;
    for (const WalkEntry& entry : bottomUp(folder)) {
        // A strip held in memory stands for the images it joined, which are still there.
        std::optional<HeldStrip> held = store.take(entry.folder);
        if (held) {
            SplitWork work{entry.folder, held->target.filename().string(), options};
            work.strip = std::move(held->strip);
            work.joined = std::move(held->joined);
            items.push_back(std::move(work));
        }
        for (const auto& name : entry.filenames) {
            const bool joined = held && std::find(items.back().joined.begin(), items.back().joined.end(),
                                                  entry.folder / name) != items.back().joined.end();
            if (joined) {
                continue;
            }
            if (isImageExtension(getImageFileName(name).second)) {
                items.push_back(SplitWork{entry.folder, name, options});
            } else {
                std::error_code ec;
                fs::remove(entry.folder / name, ec);
            }
        }
    }
    std::vector<std::function<WorkOutput()>> tasks;
    for (SplitWork& work : items) {
        work.pageThreads = std::max(1u, coreCount() / static_cast<unsigned>(items.size()));
        // Inside a conversion (a work folder is given) the page stage decodes these at once.
        work.pngLevel = workFolder.empty() ? 9 : 1;
        tasks.emplace_back([work = std::move(work)] { return splitImage(work); });
    }
    reporter.progressBarTick("Splitting images");
    reporter.progressBarTick(std::to_string(tasks.size() + 1));
    reporter.progressBarTick("tick");
    if (tasks.empty()) {
        if (!workFolder.empty()) {
            removeAllIgnoringErrors(workFolder);
        }
        throw UserWarning("C2P: Source directory is empty.");
    }
    runPool(std::move(tasks), reporter, workFolder, stop);
    dot_clean(folder);
}

}  // namespace

void splitWebtoon(const SplitterOptions& options, Reporter& reporter, const fs::path& workFolder,
                  std::stop_token stop) {
    if (options.height <= 0) {
        throw UserWarning("Target height is not set.");
    }
    // The page height is proportional to height / width: without a width there is none.
    if (options.width <= 0) {
        throw UserWarning("Target width is not set.");
    }
    for (const auto& input : options.input) {
        const fs::path folder(input);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            throw UserWarning("Provided input is not a directory.");
        }
        processFolder(folder, options, reporter, workFolder, stop);
    }
}

}  // namespace ikm::webtoon
