#include "gui/worker_thread.h"

#include <fcntl.h>
#include <unistd.h>
#include <QtCore/QDir>

#include <chrono>
#include <iostream>
#include <map>
#include <stdexcept>
#include <thread>
#include <variant>

#include "gui/links.h"
#include "gui/main_window.h"
#include "gui/progress_thread.h"
#include "gui/worker_process.h"
#include "pipeline/job_runner.h"
#include "pipeline/naming.h"
#include "pipeline/source_removal.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_identity.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

namespace fs = std::filesystem;
using namespace worker_event;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
// Plain text (a file name, an error) inside a row, which the list shows as rich text.
QString asText(const QString& plain) { return plain.toHtmlEscaped(); }

// The step caption of a format: CBZ, PDF and AZW3 are named, everything else is an EPUB first.
std::string captionOf(const std::string& format) {
    if (format == "CBZ") {
        return "Creating CBZ files";
    }
    if (format == "PDF") {
        return "Creating PDF files";
    }
    if (format == "AZW3") {
        return "Creating AZW3 files";
    }
    return "Creating EPUB files";
}

// A substring test, so a combined format such as "MOBI+EPUB" takes the MOBI path too.
bool isMobi(const std::string& format) { return format.find("MOBI") != std::string::npos; }

// Rows of one job's own messages the list takes; a worker that sends more cannot fill the list
// (nor the queue of signals towards it) without end.
constexpr int MAX_MESSAGE_ROWS = 300;
// Progress labels and step counts of one job; ticks are taken as far as a count announced them.
constexpr int MAX_PROGRESS_TEXTS = 1000;
// Files and volumes one job may name.
constexpr std::size_t MAX_NAMED_FILES = 4096;

// The files a worker placed, each with the identity it had when the worker said so. Only a
// file that still has it is removed: whatever took the name since is someone else's.
class PlacedFiles {
public:
    void record(const fs::path& path) {
        const std::optional<FileIdentity> id = ownRegularFile(path);
        if (!id) {
            files_.erase(path);
            return;
        }
        if (!files_.contains(path) && files_.size() >= MAX_NAMED_FILES) {
            throw ProtocolError("the worker placed too many files");
        }
        files_[path] = *id;
    }

    void removeUnchanged() const {
        for (const auto& [path, recorded] : files_) {
            removeIfStill(path, recorded);
        }
    }

private:
    std::map<fs::path, FileIdentity> files_;
};

bool isCount(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A progress text as the window shows it: labels get the job prefix, ticks and counts do not.
std::string withPrefix(const std::string& prefix, const std::string& text) {
    return text == "tick" || isCount(text) ? text : prefix + text;
}

}  // namespace

// What one worker run told about its job.
struct WorkerThread::JobReport {
    std::string prefix;   // "[i/n] "
    std::string caption;  // of the format's first step
    bool fusion = false;
    bool mobi = false;
    std::vector<fs::path> outputs;  // the volumes, in order
    PlacedFiles placed;             // every file the job put into the output so far
    std::optional<fs::path> fused;  // the fused folder, once a fusion run named it
    std::optional<Warning> warning;
    std::optional<Fault> fault;
    bool mobiStarted = false;
    std::optional<KindleGenFailed> kindleGenFailed;
    std::uintmax_t failedEpubMegabytes = 0;  // measured when the failure arrives, before removal
    std::optional<std::string> patchFailed;
    bool coversUploading = false;
    bool sourceRemoving = false;  // the book is done and --delete is removing the source
    int messageRows = 0;
    int progressTexts = 0;
    std::uint64_t ticksLeft = 0;  // of the last step count
};

// The window, caption, pulse and both flags are kept as references and must outlive this thread.
WorkerThread::WorkerThread(QMainWindowIKM& window, PulseCaption& caption, ProgressThread& pulse,
                           const std::atomic<bool>& controllerAlive, std::atomic<bool>& needClean,
                           WorkerConfig config)
    : window_(window),
      caption_(caption),
      pulse_(pulse),
      controllerAlive_(controllerAlive),
      needClean_(needClean),
      config_(std::move(config)) {
    // Calling an empty std::function throws, so both callbacks get a default here and the rest of
    // the class calls them untested.
    if (!config_.console) {
        config_.console = [](const std::string& line) { std::cout << line << std::endl; };
    }
    if (!config_.crashReport) {
        config_.crashReport = [](const std::exception&) {};
    }
}

WorkerThread::~WorkerThread() {
    // The flag falls before the wait, so a running worker is killed at its next poll. Without it
    // the wait would last until the whole list was done, and a QThread must not be destroyed while
    // it runs.
    conversionAlive = false;
    wait();
}

void WorkerThread::message(const QString& text, const char* icon, bool replace) {
    // fromLatin1 copies the icon name, so a queued delivery does not depend on the caller's
    // pointer, which may belong to an event that is gone by then.
    emit window_.addMessage(text, QString::fromLatin1(icon), replace);
}

void WorkerThread::tray(const QString& text, const char* icon) {
    emit window_.addTrayMessage(text, QString::fromLatin1(icon));
}

void WorkerThread::conversionError() {
    message(
        QStringLiteral("Error during conversion! Please consult <a href=\"%1\">wiki</a> for more details.")
            .arg(QString::fromLatin1(links::WIKI_ERROR_MESSAGES)),
        "error");
    tray(QStringLiteral("Error during conversion!"), "Critical");
}

// Only resets the display and the flags; it does not stop the thread, so run() and convertJob
// return right after calling it. modeConvert(1) undoes the modeConvert(0) sent when the run began.
void WorkerThread::clean() {
    caption_.clear();
    pulse_.stop();
    needClean_ = true;
    emit window_.hideProgressBar();
    message(QStringLiteral("<b>Conversion interrupted.</b>"), "error");
    tray(QStringLiteral("Conversion interrupted."), "Critical");
    emit window_.modeConvert(1);
}

void WorkerThread::run() {
    emit window_.modeConvert(0);
    const Options& options = options_;
    const std::vector<std::string> jobs = jobs_;
    errors = false;
    const auto runFailed = [this](const QString& row) {
        errors = true;
        message(row, "error", true);
        tray(QStringLiteral("Error during conversion!"), "Critical");
    };
    if (options.filefusion) {
        message(QStringLiteral("Attempting file fusion"), "info");
        // One worker fuses and converts: the fused folder is its own and goes with it.
        if (!convertJob(jobs, 1, 1, options, {})) {
            return;
        }
    } else if (const std::optional<std::string> refusal = sharedTitleRefusal(options, jobs.size())) {
        config_.console(*refusal + "\nDid you forget to check fusion?");
        runFailed(qs(*refusal) + QStringLiteral("<br>Did you forget to check fusion?"));
    } else {
        const int count = static_cast<int>(jobs.size());
        for (int i = 0; i < count; ++i) {
            for (int waited = 0; waited < 500 && conversionAlive; waited += 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!conversionAlive) {
                clean();
                return;
            }
            const std::span<const std::string> later =
                std::span(jobs).subspan(static_cast<std::size_t>(i) + 1);
            if (!convertJob({jobs[i]}, i + 1, count, options, later)) {
                return;
            }
        }
    }
    caption_.clear();
    pulse_.stop();
    emit window_.hideProgressBar();
    needClean_ = true;
    if (!errors) {
        message(QStringLiteral("<b>All jobs completed.</b>"), "info");
        tray(QStringLiteral("All jobs completed."), "Information");
    }
    emit window_.modeConvert(1);
}

bool WorkerThread::convertJob(const std::vector<std::string>& sources, int number, int count,
                              const Options& options, std::span<const std::string> later) {
    // Whatever fails in the window's own steps of a job (an output folder that went away, a move)
    // is that job's error: the run goes on with the next one.
    try {
        return convertJobSteps(sources, number, count, options, later);
    } catch (const std::exception& e) {
        caption_.clear();
        emit window_.hideProgressBar();
        errors = true;
        message(asText(qs(std::string(e.what()))), "error");
        conversionError();
        if (!conversionAlive) {
            clean();
            return false;
        }
        return true;
    }
}

bool WorkerThread::convertJobSteps(const std::vector<std::string>& sources, int number, int count,
                                   const Options& options, std::span<const std::string> later) {
    const std::string& job = sources.front();
    errors = false;
    JobReport report;
    report.prefix = "[" + std::to_string(number) + "/" + std::to_string(count) + "] ";
    report.caption = captionOf(options.format);
    report.fusion = options.filefusion;
    report.mobi = isMobi(options.format);
    if (!report.fusion) {
        announce(report, job);
    }
    WorkerRun run;
    fs::path outputFolder;
    bool keepSource = false;
    try {
        Options parsed = options;
        parsed.input = sources;
        // The job's record and its source's fate against the later jobs, as every front end's.
        std::vector<std::string> fromHere = {job};
        fromHere.insert(fromHere.end(), later.begin(), later.end());
        const JobPlan plan = planJob(parsed, fromHere, 0);
        const Options& resolved = plan.options;
        keepSource = plan.keepsSource;
        outputFolder = bookFolder(resolved, job);
        QStringList arguments = config_.arguments;
        if (report.fusion) {
            arguments << QStringLiteral("--fusion");
        }
        run = runWorker(
            config_.program, arguments, resolved,
            [this, &report](const WorkerEvent& event) { takeEvent(event, report); },
            [this] { return conversionAlive.load(); });
    } catch (const UserWarning& e) {
        report.warning = Warning{e.what()};
        run.ending = WorkerRun::Ending::Completed;
    }
    emit window_.hideProgressBar();
    if (run.ending != WorkerRun::Ending::Completed) {
        // A killed worker could not remove its work folder nor the book it was writing; with the
        // process gone, their locks are too, and the sweeps take them.
        sweepTempFolders();
        if (!outputFolder.empty()) {
            sweepTempFolders(outputFolder, BOOK_STAGING_PREFIX);
        }
    }

    return showOutcome(report, run, job, keepSource);
}

void WorkerThread::announce(const JobReport& report, const std::string& source) {
    message(QStringLiteral("<b>%1Source:</b> %2").arg(qs(report.prefix), asText(qs(source))), "info");
    message(qs(report.caption), "info");
    caption_.set(report.caption);
}

void WorkerThread::takeEvent(const WorkerEvent& event, JobReport& report) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ConsoleLine>) {
                // The fusion's own lines come before the job and without its prefix.
                config_.console(report.fusion && !report.fused ? e.text : report.prefix + e.text);
            } else if constexpr (std::is_same_v<E, ProgressTick>) {
                if (e.text == "tick") {
                    if (report.ticksLeft == 0) {
                        return;
                    }
                    --report.ticksLeft;
                } else {
                    if (++report.progressTexts > MAX_PROGRESS_TEXTS) {
                        return;
                    }
                    if (isCount(e.text)) {
                        report.ticksLeft = e.text.size() > 9 ? 999999999 : std::stoull(e.text);
                    }
                }
                emit window_.progressBarTick(qs(withPrefix(report.prefix, e.text)));
            } else if constexpr (std::is_same_v<E, MessageRow>) {
                ++report.messageRows;
                if (report.messageRows <= MAX_MESSAGE_ROWS) {
                    message(qs(e.text), e.icon.c_str(), e.replace);
                } else if (report.messageRows == MAX_MESSAGE_ROWS + 1) {
                    message(QStringLiteral("Further messages of this job were dropped."), "warning");
                }
            } else if constexpr (std::is_same_v<E, Warning>) {
                report.warning = e;
            } else if constexpr (std::is_same_v<E, Fault>) {
                report.fault = e;
            } else if constexpr (std::is_same_v<E, Placed>) {
                report.placed.record(e.path);
            } else if constexpr (std::is_same_v<E, VolumeWritten>) {
                if (report.outputs.size() >= MAX_NAMED_FILES) {
                    throw ProtocolError("the worker named too many volumes");
                }
                report.outputs.emplace_back(e.path);
            } else if constexpr (std::is_same_v<E, Fused>) {
                if (!report.fusion || report.fused) {
                    throw ProtocolError("a fused folder the GUI did not ask for");
                }
                report.fused = fs::path(e.path);
                message(QStringLiteral("Created fusion at ") + asText(qs(e.path)), "info");
                announce(report, e.path);
            } else if constexpr (std::is_same_v<E, MobiStarted>) {
                report.mobiStarted = true;
                caption_.clear();
                message(qs(report.caption) + QStringLiteral("... <b>Done!</b>"), "info", true);
                message(QStringLiteral("Creating MOBI files"), "info");
                caption_.set("Creating MOBI files");
            } else if constexpr (std::is_same_v<E, KindleGenFailed>) {
                if (!report.kindleGenFailed) {
                    report.kindleGenFailed = e;
                    std::error_code ec;
                    const std::uintmax_t size = fs::file_size(e.epub, ec);
                    report.failedEpubMegabytes = ec ? 0 : size / 1024 / 1024;
                }
            } else if constexpr (std::is_same_v<E, MobiPatching>) {
                caption_.clear();
                message(QStringLiteral("Creating MOBI files... <b>Done!</b>"), "info", true);
                message(QStringLiteral("Processing MOBI files"), "info");
                caption_.set("Processing MOBI files");
            } else if constexpr (std::is_same_v<E, PatchFailed>) {
                report.patchFailed = e.text;
            } else if constexpr (std::is_same_v<E, CoversUploading>) {
                report.coversUploading = true;
            } else if constexpr (std::is_same_v<E, SourceRemoving>) {
                report.sourceRemoving = true;
            }
        },
        event);
}

bool WorkerThread::showOutcome(JobReport& report, const WorkerRun& run, const std::string& job,
                               bool keepSource) {
    // A job ended from outside loses what it placed, unless --delete was removing its source:
    // then its books are all that is left of the comic.
    const auto removePlaced = [&report] {
        if (!report.sourceRemoving) {
            report.placed.removeUnchanged();
        }
    };
    if (run.ending == WorkerRun::Ending::Aborted || !conversionAlive) {
        removePlaced();
        clean();
        return false;
    }
    const bool workerDied = run.ending == WorkerRun::Ending::Crashed ||
                            run.ending == WorkerRun::Ending::Garbled ||
                            run.ending == WorkerRun::Ending::NotStarted;
    if (workerDied) {
        removePlaced();
    }
    if (report.fusion && !report.fused) {
        const std::string reason = report.warning ? report.warning->text
                                   : report.fault ? report.fault->message
                                   : workerDied   ? run.detail.toStdString()
                                                  : std::string("The worker named no fused folder.");
        const std::string text = "Fusion Failed. " + reason;
        config_.console(text);
        errors = true;
        message(asText(qs(text)), "error", true);
        tray(QStringLiteral("Error during conversion!"), "Critical");
        return true;
    }
    if (report.warning) {
        caption_.clear();
        errors = true;
        message(asText(qs(report.warning->text)), "warning");
        conversionError();
    } else if (report.fault) {
        caption_.clear();
        errors = true;
        const std::string& text = report.fault->message;
        emit window_.showDialog(
            QStringLiteral("Error during conversion %1:\n\n%2\n\nTraceback:\n%3")
                .arg(qs(report.fused ? report.fused->string() : job), qs(text), qs(report.fault->trace)),
            QStringLiteral("error"));
        if (text.find(" is corrupted.") == std::string::npos) {
            config_.crashReport(std::runtime_error(text));
        }
        conversionError();
    } else if (run.ending != WorkerRun::Ending::Completed) {
        // The worker died, broke the protocol, or failed after its last word (then its books,
        // finished, stay): this job fails, the window and the list stay.
        caption_.clear();
        errors = true;
        message(asText(run.detail), "error");
        conversionError();
    }
    if (errors) {
        return true;
    }
    if (!report.mobi) {
        caption_.clear();
        message(qs(report.caption) + QStringLiteral("... <b>Done!</b>"), "info", true);
        if (report.coversUploading) {
            message(QStringLiteral("Kindle detected. Uploading covers... <b>Done!</b>"), "info");
        }
        keptSourceRow(keepSource, job);
        return true;
    }
    caption_.clear();
    if (report.kindleGenFailed) {
        kindleGenFailedRows(report);
        return true;
    }
    if (report.patchFailed) {
        // The worker removed the MOBI files it could not patch.
        errors = true;
        message(QStringLiteral("Failed to process MOBI file!"), "error");
        tray(QStringLiteral("Failed to process MOBI file!"), "Critical");
        return true;
    }
    message(QStringLiteral("Processing MOBI files... <b>Done!</b>"), "info", true);
    if (report.coversUploading) {
        message(QStringLiteral("Kindle detected. Uploading covers... <b>Done!</b>"), "info");
    }
    keptSourceRow(keepSource, job);
    return true;
}

void WorkerThread::kindleGenFailedRows(const JobReport& report) {
    // The EPUB books that KindleGen could not take stay, whole, as with the command line; the
    // worker gave up the MOBI names itself.
    message(QStringLiteral("KindleGen failed to create MOBI!"), "error");
    tray(QStringLiteral("KindleGen failed to create MOBI!"), "Critical");
    const KindleGenFailed& failed = *report.kindleGenFailed;
    if (failed.code == 1 && !failed.message.empty()) {
        emit window_.showDialog(QStringLiteral("KindleGen error:\n\n") + qs(failed.message),
                                QStringLiteral("error"));
    } else if (failed.code == 23026) {
        message(QStringLiteral("Created EPUB file was too big. Weird file structure?"), "error");
        message(QStringLiteral("EPUB file: %1MB. Supported size: ~350MB.").arg(report.failedEpubMegabytes),
                "error");
    } else if (failed.code == 3221226505LL) {
        message(QStringLiteral("Unknown Windows error. Possibly filepath too long?"), "error");
    }
}

void WorkerThread::keptSourceRow(bool kept, const std::string& source) {
    if (kept) {
        message(asText(qs(keptSourceWarning(source))), "warning");
    }
}

}  // namespace ikm
