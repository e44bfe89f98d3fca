#include "pipeline/job_runner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "options/options_check.h"
#include "pipeline/driver.h"
#include "pipeline/page_stage.h"
#include "pipeline/source_removal.h"
#include "pipeline/work_folder.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"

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

namespace {

// True when name could be one of the book names a job gives its books in their folder: the
// plain name, a volume number (" 2") and a free-name number ("_ikm0") after it, any extension.
bool couldBeBookName(const std::string& name, const std::string& plain) {
    if (!name.starts_with(plain)) {
        return false;
    }
    std::size_t at = plain.size();
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
            ++at;
        }
        return at > from;
    };
    if (at < name.size() && name[at] == ' ') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    if (name.compare(at, 4, "_ikm") == 0) {
        at += 4;
        if (!digits()) {
            return false;
        }
    }
    return at < name.size() && name[at] == '.';
}

}  // namespace

std::optional<std::size_t> intakeWaitsFor(std::span<const Options> jobs, std::span<const std::string> sources,
                                          std::size_t index) {
    const fs::path source = resolvedPath(sources[index]);
    for (std::size_t d = index; d-- > 0;) {
        const Options& earlier = jobs[d];
        const fs::path deleted = resolvedPath(sources[d]);
        if (earlier.delete_ && (isWithinPath(source, deleted) || isWithinPath(deleted, source))) {
            return d;
        }
        const fs::path folder = resolvedPath(bookFolder(earlier, sources[d]));
        if (isWithinPath(folder, source)) {
            return d;
        }
        // The plain name of the earlier job's book, without its extension.
        const std::string ext = earlier.format == "CBZ"    ? ".cbz"
                                : earlier.format == "PDF"  ? ".pdf"
                                : earlier.format == "AZW3" ? ".azw3"
                                                           : ".epub";
        const fs::path book = outputCandidates(earlier, sources[d], earlier.output, ext, "")(0);
        std::string plain = book.filename().string();
        for (const std::string_view ext : {".kepub.epub", ".epub", ".cbz", ".pdf", ".azw3"}) {
            if (plain.ends_with(ext)) {
                plain.resize(plain.size() - ext.size());
                break;
            }
        }
        if (source.parent_path() == folder && couldBeBookName(source.filename().string(), plain)) {
            return d;
        }
    }
    return std::nullopt;
}

void HeldReporter::pass(const Held& report) {
    switch (report.kind) {
        case Held::Kind::line:
            to_.consoleLine(report.text);
            break;
        case Held::Kind::progress:
            to_.progressBarTick(report.text);
            break;
        case Held::Kind::message:
            to_.addMessage(report.text, report.icon, report.replace);
            break;
    }
}

void HeldReporter::take(Held report) {
    const std::lock_guard lock(m_);
    if (live_) {
        pass(report);
    } else {
        held_.push_back(std::move(report));
    }
}

void HeldReporter::consoleLine(const std::string& text) { take({Held::Kind::line, text, {}, false}); }

void HeldReporter::progressBarTick(const std::string& text) { take({Held::Kind::progress, text, {}, false}); }

void HeldReporter::addMessage(const std::string& text, const std::string& icon, bool replace) {
    take({Held::Kind::message, text, icon, replace});
}

void HeldReporter::release() {
    const std::lock_guard lock(m_);
    for (const Held& report : held_) {
        pass(report);
    }
    held_.clear();
    held_.shrink_to_fit();
    live_ = true;
}

void OrderedGate::open(std::size_t index) {
    {
        const std::lock_guard lock(m_);
        opened_ = std::max(opened_, index + 1);
    }
    cv_.notify_all();
}

void OrderedGate::wait(std::size_t index, std::stop_token stop) {
    std::unique_lock lock(m_);
    if (!cv_.wait(lock, stop, [&] { return index < opened_; })) {
        throw UserWarning("Conversion interrupted.");
    }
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

// One job's book and the steps after it. False when its MOBI stage failed.
bool runJob(Job& job, const std::string& source, RunEvents& events, const RunSettings& settings) {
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

// One job of a run and the thread it works on. A stop of the run stops it; so does the end of
// the lane, which waits for its thread.
class Lane final : public BookTurn {
public:
    Lane(JobPlan plan, Reporter& to, const Tools& tools, const std::stop_source& run, OrderedGate& gate,
         std::size_t index, SharedPageWork* pages)
        : reporter_(to),
          keepsSource_(plan.keepsSource),
          job_(std::move(plan.options), reporter_, tools),
          gate_(gate),
          index_(index),
          runStop_(run.get_token(), StopJob{job_.stop}) {
        job_.turn = this;
        job_.pages = pages;
        job_.rank = index;
    }
    ~Lane() override {
        job_.stop.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    Job& job() { return job_; }
    bool keepsSource() const { return keepsSource_; }
    void start(const std::string& source, RunEvents& events, const RunSettings& settings) {
        thread_ = std::thread([this, &source, &events, &settings] {
            bool finished = false;
            std::exception_ptr failure;
            try {
                finished = runJob(job_, source, events, settings);
            } catch (...) {
                failure = std::current_exception();
            }
            const std::lock_guard lock(m_);
            finished_ = finished;
            failure_ = failure;
            ended_ = true;
            cv_.notify_all();
        });
    }
    // The job's reports go out from here on, those held first.
    void release() { reporter_.release(); }
    // Waits until the job is done with its turn: false when its MOBI stage failed; throws what
    // it failed with.
    bool finish() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return ended_ || done_; });
        if (!ended_) {
            return true;
        }
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return finished_;
    }

    void wait(std::stop_token stop) override { gate_.wait(index_, stop); }
    void done() override {
        const std::lock_guard lock(m_);
        done_ = true;
        cv_.notify_all();
    }

private:
    struct StopJob {
        std::stop_source job;
        void operator()() const { std::stop_source(job).request_stop(); }
    };
    HeldReporter reporter_;
    bool keepsSource_;
    Job job_;
    OrderedGate& gate_;
    std::size_t index_;
    std::stop_callback<StopJob> runStop_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool ended_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: nothing it uses ends before it is joined
};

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
    const std::size_t count = sources.size();
    std::vector<JobPlan> plans;
    std::vector<Options> resolved;
    for (std::size_t i = 0; i < count; ++i) {
        JobPlan& plan = plans.emplace_back(planJob(parsed, sources, i, settings.optionsResolved));
        if (fused) {
            plan.options = fusedJobOptions(std::move(plan.options), *fused);
        }
        resolved.push_back(plan.options);
    }
    std::vector<std::optional<std::size_t>> waitsFor;
    for (std::size_t i = 0; i < count; ++i) {
        waitsFor.push_back(intakeWaitsFor(resolved, sources, i));
    }
    resolved.clear();
    const std::size_t atOnce = count < 2                 ? 1
                               : settings.jobsAtOnce > 0 ? settings.jobsAtOnce
                                                         : std::size_t{coreCount()} + 2;
    // Declared before the lanes: their pages run on these threads until the lanes end.
    std::optional<SharedPageWork> pages;
    if (atOnce > 1) {
        pages.emplace(coreCount());
    }
    OrderedGate gate;
    std::vector<std::unique_ptr<Lane>> lanes(count);
    const auto lane = [&](std::size_t i) -> Lane& {
        if (!lanes[i]) {
            lanes[i] = std::make_unique<Lane>(std::move(plans[i]), reporter, tools, run, gate, i,
                                              pages ? &*pages : nullptr);
        }
        return *lanes[i];
    };
    // What a job's intake asks of the temporary folder (its own free-space test), found when
    // the job is about to start ahead.
    std::vector<std::optional<double>> intakeBytes(count);
    const auto intakeNeeds = [&](std::size_t i) {
        if (!intakeBytes[i]) {
            std::error_code ec;
            const fs::path source(sources[i]);
            const std::uintmax_t size =
                fs::is_directory(source, ec) ? getDirectorySize(source) : fs::file_size(source, ec);
            intakeBytes[i] = 2.5 * static_cast<double>(ec ? 0 : size);
        }
        return *intakeBytes[i];
    };
    const auto temporarySpace = [&] {
        return static_cast<double>(settings.temporarySpace ? settings.temporarySpace()
                                                           : freeSpace(systemTempFolder()));
    };
    // Starts the jobs that may work now, in order: no more than atOnce from the head on, none
    // before the earlier job its intake waits for is done, and none ahead of its turn without
    // room beside the jobs at work before it (jobs one after another would have the temporary
    // folder to themselves).
    std::size_t started = 0;
    const auto startAhead = [&](std::size_t head) {
        while (started < count && started < head + atOnce &&
               (!waitsFor[started] || *waitsFor[started] < head)) {
            if (started > head) {
                double atWork = intakeNeeds(started);
                for (std::size_t i = head; i < started; ++i) {
                    atWork += intakeNeeds(i);
                }
                if (temporarySpace() < atWork) {
                    break;
                }
            }
            lane(started).start(sources[started], events, settings);
            ++started;
        }
    };
    for (std::size_t head = 0; head < count && !run.stop_requested(); ++head) {
        Lane& current = lane(head);
        // Told at the job's turn, before any of its reports: a job that started ahead and is
        // refused here (a missing tool) shows nothing.
        events.jobStarting(current.job(), sources[head]);
        current.release();
        gate.open(head);
        startAhead(head);
        const bool finished = current.finish();
        if (finished && current.keepsSource()) {
            events.sourceKept(sources[head]);
        }
        outcome.failed = outcome.failed || !finished;
        ++outcome.finished;
        if (head > 0) {
            lanes[head - 1].reset();  // done with its work folder by now, or soon
        }
    }
    return outcome;
}

}  // namespace ikm
