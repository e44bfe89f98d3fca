#pragma once
// The jobs of one run, for every front end: the fusion, each job's options, --delete's
// refusals and kept sources, makeBook with the MOBI stage or the AZW3 thumbnails. A front end
// gives the run's sources, its reporter and a RunEvents for what it shows; printing, exit
// statuses and the window's texts stay with it.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "device/kindle.h"
#include "options/options.h"
#include "packaging/kindlegen.h"
#include "pipeline/job.h"
#include "pipeline/naming.h"
#include "pipeline/tools.h"
#include "pipeline/volume_result.h"
#include "startup/shared/reporter.h"

namespace ikm {

// The endings of the archive sources, in upper case: a source with one of them needs an archive
// tool (7-Zip) to be taken in.
inline constexpr std::string_view ARCHIVE_EXTENSIONS[] = {".CBZ", ".CBR", ".CB7", ".ZIP", ".RAR", ".7Z"};
// True when source ends with one of ARCHIVE_EXTENSIONS, letter case aside.
bool isArchiveSource(std::string_view source);

// What KindleGen printed when "kindlegen -locale en" ran and ended with status 0, or none (not
// found, failed). A stop ends the run; the caller then looks at its stop token.
std::optional<std::string> probeKindleGen(std::stop_token stop = {});

// What a run tells its front end besides the reporter's lines; every member does nothing by
// default. Called for one job at a time, in the jobs' order: jobStarting, fused and sourceKept
// on the thread of runJobs, the others on the thread that runs the job.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    // A fusion's folder, made before its job starts.
    virtual void fused(const std::filesystem::path& folder) { (void)folder; }
    // At each job's turn, before any of its reports (the first job's before its work, later
    // ones may have worked ahead); may throw to end the run (a missing tool), and the job then
    // leaves nothing.
    virtual void jobStarting(const Job& job, const std::string& source) { (void)job, (void)source; }
    // Every volume is written; the stages after it (KindleGen, thumbnails) come next.
    virtual void volumesWritten(const std::vector<VolumeResult>& volumes) { (void)volumes; }
    // A file put under a final name in the output.
    virtual void placed(const std::filesystem::path& file) { (void)file; }
    // The MOBI stage's steps (see MobiStageSteps).
    virtual void mobiConverting(std::size_t volumes) { (void)volumes; }
    virtual void kindleGenFailed(const MobiResult& result) { (void)result; }
    virtual void mobiPatching() {}
    virtual void mobiPatched() {}
    virtual void patchFailed(const std::string& text) { (void)text; }
    // A Kindle with cover thumbnails was found; the thumbnails are written next.
    virtual void coversUploading() {}
    // The book is done and --delete removes its source next: from here on the book is all there is.
    virtual void sourceRemoving() {}
    // A job's book is done and its source was kept because a later job needs it.
    virtual void sourceKept(const std::string& source) { (void)source; }
};

struct RunSettings {
    // False: each volume's thumbnail goes to the Kindle right after its MOBI is patched. True:
    // none before every MOBI of the book is patched, so that a failed book leaves none there.
    bool thumbnailsOnlyForWholeBook = false;
    PartitionSource partitions = mountedPartitions;
    // The options come resolved by checkOptions already (the GUI resolves each job's record
    // before its worker starts); else each job resolves its own copy of the parsed record.
    bool optionsResolved = false;
    // How many jobs work at once (the one whose turn it is and those taking their sources in
    // and processing their pages ahead of it); 0: two more than there are cores, so that the
    // intake of some (child processes, disk) fills the cores the others leave.
    std::size_t jobsAtOnce = 0;
    // The free bytes of the system's temporary folder, where the work folders of the jobs at
    // work lie side by side (none: measured there). A job starts ahead of its turn only while
    // there is room for its intake's and every earlier unfinished job's 2.5 x their source.
    std::function<std::uintmax_t()> temporarySpace;
};

struct RunOutcome {
    // --delete's refusal of one of the sources: nothing was converted.
    std::optional<std::string> deleteRefused;
    std::size_t finished = 0;  // jobs that ran to their end, failed stages included
    bool failed = false;       // a job's MOBI stage failed (after its events)
};

// The options of job `index` of `sources` and whether its source is kept against --delete
// because it holds the source of a later job (delete_ is then off). parsed is resolved by
// checkOptions unless `resolved`.
struct JobPlan {
    Options options;
    bool keepsSource = false;
};
JobPlan planJob(const Options& parsed, std::span<const std::string> sources, std::size_t index,
                bool resolved = false);

// The last earlier job that must be done before job `index` takes its source in, or none: one
// that deletes a source holding this job's source or lying inside it, or whose books go into a
// folder inside this job's source or could take this job's source's name. jobs are the
// resolved options of every job of sources (planJob), compared as canonical paths.
std::optional<std::size_t> intakeWaitsFor(std::span<const Options> jobs, std::span<const std::string> sources,
                                          std::size_t index);

// A job's reports held back until its turn: the lines, progress and rows of a job working ahead
// of earlier ones are kept, and replayed in order once release() lets it report live.
class HeldReporter final : public Reporter {
public:
    explicit HeldReporter(Reporter& to) : to_(to) {}
    void consoleLine(const std::string& text) override;
    void progressBarTick(const std::string& text) override;
    void addMessage(const std::string& text, const std::string& icon, bool replace) override;
    // Replays what was held and passes everything on from now on.
    void release();

private:
    struct Held {
        enum class Kind { line, progress, message } kind;
        std::string text, icon;
        bool replace = false;
    };
    void pass(const Held& report);
    // Passes report on when live, else holds it.
    void take(Held report);

    std::mutex m_;
    Reporter& to_;
    bool live_ = false;
    std::vector<Held> held_;
};

// The jobs' turns, in order: job i goes out once open(j) was called for some j >= i.
class OrderedGate {
public:
    // Job index's turn: every job before it is done.
    void open(std::size_t index);
    // Returns at job index's turn; throws UserWarning("Conversion interrupted.") when stop is
    // requested first.
    void wait(std::size_t index, std::stop_token stop);

private:
    std::mutex m_;
    std::condition_variable_any cv_;
    std::size_t opened_ = 0;  // jobs below this number may go
};

// The refusal of a custom title for several sources without fusion (each book would get the
// same title), or none.
std::optional<std::string> sharedTitleRefusal(const Options& options, std::size_t sources);

// Runs the jobs of sources (each withoutTrailingSeparators) with the parsed options: one fused job
// with options.filefusion, else one job per source in order, until run is stopped. Each job:
// planJob, RunEvents::jobStarting, makeBook, then the MOBI stage (MOBI formats) or the AZW3
// thumbnails, then --delete. Throws what a job throws (UserWarning, faults, "Conversion
// interrupted." after a stop); what the failed job put under final names is gone by then, the
// fused folder too. A --delete that would take a book with its source is refused before any work.
// Jobs overlap (settings.jobsAtOnce): later ones take their sources in and process their pages
// on shared page threads while earlier ones write their books, their reports held until their
// turn; books go out, and jobStarting is told, in the jobs' order, so that what the front end
// sees is what jobs run one after another show. A failed job ends the run once its turn comes:
// the jobs after it are stopped and leave nothing.
RunOutcome runJobs(const Options& parsed, std::vector<std::string> sources, Reporter& reporter,
                   const Tools& tools, const std::stop_source& run, RunEvents& events,
                   const RunSettings& settings = {});

}  // namespace ikm
