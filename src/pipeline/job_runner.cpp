#include "pipeline/job_runner.h"

#include <algorithm>
#include <optional>

#include "options/options_check.h"
#include "pipeline/driver.h"
#include "pipeline/source_removal.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/subprocess.h"

namespace ikm {

namespace fs = std::filesystem;

bool isArchiveSource(std::string_view source) {
    return std::any_of(std::begin(ARCHIVE_EXTENSIONS), std::end(ARCHIVE_EXTENSIONS),
                       [&](std::string_view e) { return endsWithNoCase(source, e); });
}

std::optional<std::string> probeKindleGen(std::stop_token stop) {
    try {
        RunOptions run;
        run.captureStdout = true;
        run.stderrToStdout = true;
        run.text = true;
        run.stop = stop;
        const RunResult result = subprocess_run({"kindlegen", "-locale", "en"}, run);
        if (result.status == 0) {
            return result.out;
        }
    } catch (const std::exception&) {
        // Not found, or not one that runs here: missing all the same.
    }
    return std::nullopt;
}

JobPlan planJob(const Options& parsed, std::span<const std::string> sources, std::size_t index,
                bool resolved) {
    JobPlan plan{resolved ? parsed : checkOptions(parsed)};
    // Removing this source would remove a later job's: the job converts and keeps it.
    if (plan.options.delete_ && !plan.options.filefusion &&
        holdsLaterSource(sources[index], sources.subspan(index + 1))) {
        plan.options.delete_ = false;
        plan.keepsSource = true;
    }
    return plan;
}

std::optional<std::string> sharedTitleRefusal(const Options& options, std::size_t sources) {
    if (options.filefusion || sources < 2 || options.title == "defaulttitle") {
        return std::nullopt;
    }
    return "Process Failed. Custom title can't be set when processing more than 1 source.";
}

namespace {

// The MOBI stage of a job, its steps told to events. False after a failed step.
bool mobiStage(const Job& job, const std::vector<VolumeResult>& volumes, const OutputPlaced& placed,
               RunEvents& events, const RunSettings& settings) {
    MobiStageSteps steps;
    steps.converting = [&events, &volumes] { events.mobiConverting(volumes.size()); };
    steps.kindleGenFailed = [&events](const MobiResult& r) { events.kindleGenFailed(r); };
    steps.patching = [&events] { events.mobiPatching(); };
    steps.patched = [&events] { events.mobiPatched(); };
    steps.uploadingCovers = [&events] { events.coversUploading(); };
    steps.patchFailed = [&events](const std::string& text) { events.patchFailed(text); };
    steps.thumbnailsOnlyForWholeBook = settings.thumbnailsOnlyForWholeBook;
    return makeMobiStage(job, volumes, steps, placed, settings.partitions);
}

// One job to its end. False when its MOBI stage failed.
bool runJob(Job& job, const std::string& source, RunEvents& events, const RunSettings& settings) {
    events.jobStarting(job, source);
    bool finished = true;
    const auto finish = [&](const std::vector<VolumeResult>& volumes, const OutputPlaced& placed) {
        // Named before the stages after them, so that a front end can remove the books of a job
        // it ends during KindleGen or the thumbnails.
        events.volumesWritten(volumes);
        if (job.options.format == "MOBI") {
            finished = mobiStage(job, volumes, placed, events, settings);
        } else if (job.options.format == "AZW3") {
            uploadAzw3Covers(
                job.options, volumes, [&events] { events.coversUploading(); }, settings.partitions);
        }
        if (finished && job.options.delete_) {
            events.sourceRemoving();
        }
        return finished;
    };
    makeBook(job, source, finish, [&events](const fs::path& file) { events.placed(file); });
    return finished;
}

}  // namespace

RunOutcome runJobs(const Options& parsed, std::vector<std::string> sources, Reporter& reporter,
                   const Tools& tools, const std::stop_source& run, RunEvents& events,
                   const RunSettings& settings) {
    RunOutcome outcome;
    for (std::string& source : sources) {
        source = withoutTrailingSeparators(std::move(source));
    }
    const auto resolve = [&](const Options& o) { return settings.optionsResolved ? o : checkOptions(o); };
    // --delete never takes a book with its source: such a run is refused before any work.
    if (!parsed.filefusion) {
        for (const std::string& source : sources) {
            if (auto refusal = deleteRefusal(resolve(parsed), source)) {
                outcome.deleteRefused = std::move(refusal);
                return outcome;
            }
        }
    }
    // A fusion's folder lives as long as its job: removed on every way out of here.
    std::optional<FusedFolder> fused;
    if (parsed.filefusion) {
        Job fusion{resolve(parsed), reporter, tools, run};
        fused.emplace(makeFusion(fusion, sources));
        events.fused(fused->path());
        sources = {fused->path().string()};
    }
    for (std::size_t i = 0; i < sources.size() && !run.stop_requested(); ++i) {
        JobPlan plan = planJob(parsed, sources, i, settings.optionsResolved);
        if (fused) {
            plan.options = fusedJobOptions(std::move(plan.options), *fused);
        }
        Job job{std::move(plan.options), reporter, tools, run};
        const bool finished = runJob(job, sources[i], events, settings);
        if (finished && plan.keepsSource) {
            events.sourceKept(sources[i]);
        }
        outcome.failed = outcome.failed || !finished;
        ++outcome.finished;
    }
    return outcome;
}

}  // namespace ikm
