/*
 * Works through a job list on its own thread. run() may first replace the list with one fused
 * folder, then hands each job to convertJob, which resolves the options, runs a worker and
 * collects its events in a JobReport; success or failure is settled only once that worker has
 * ended. The atomic `conversionAlive` is the shared stop flag: pauses and worker runs poll it, and
 * the code that finds it false calls clean() and leaves. setRun has to come before start(), as the
 * thread reads those fields without a lock.
 */
#include "gui/worker_thread.h"

#include <QtCore/QDir>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "gui/links.h"
#include "gui/main_window.h"
#include "gui/progress_thread.h"
#include "gui/worker_process.h"
#include "options/options_check.h"
#include "pipeline/naming.h"
#include "startup/shared/claim_file.h"
#include "startup/shared/errors.h"
#include "startup/shared/temp_folder.h"

namespace ikm {

namespace fs = std::filesystem;
using namespace worker_event;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }
QString qs(const fs::path& path) { return QString::fromStdU16String(path.u16string()); }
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

// The error_code form does not throw: a missing or locked file is passed over and the rest of a
// cleanup goes on.
void removeIfThere(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

fs::path withExtension(fs::path file, const char* extension) { return file.replace_extension(extension); }

// Removes what a killed worker was still copying into the folders a job writes its books to:
// beside the source and in the output folder (or the output file's folder).
void removePartFiles(qint64 pid, const std::string& job, const std::string& output) {
    // Trailing slashes go first, because parent_path() of "/books/comic/" is "/books/comic", while
    // the folder wanted is "/books". The size test keeps a bare "/" from becoming empty.
    std::string source = job;
    while (source.size() > 1 && source.back() == '/') {
        source.pop_back();
    }
    std::vector<fs::path> folders{fs::path(source).parent_path()};
    if (!output.empty()) {
        // `output` may name a folder or a file, so both it and its parent are searched. One that
        // cannot be opened as a folder sets `ec` and is skipped.
        folders.emplace_back(output);
        folders.push_back(fs::path(output).parent_path());
    }
    const std::string prefix = partFilePrefix(static_cast<long>(pid));
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // An empty parent comes from a relative name without a folder, such as "comic.cbz", and
        // means the current directory.
        for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code e2;
            // The prefix is built from the dead worker's process id, so files under another
            // worker's prefix stay.
            if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(e2)) {
                removeIfThere(it->path());
            }
        }
    }
}

// The MOBI of a book's EPUB and the copy that KindleGen wrote, set aside while it is patched.
void removeMobiOf(const fs::path& epub) {
    // For "/out/A.epub" this removes "/out/A.mobi" and "/out/A.mobi_toclean"; the EPUB itself is
    // left to the caller.
    const fs::path mobi = withExtension(epub, ".mobi");
    removeIfThere(mobi);
    removeIfThere(fs::path(mobi.string() + "_toclean"));
}

// What one worker run told about its job.
struct JobReport {
    std::vector<fs::path> outputs;  // the volumes, in order
    std::vector<fs::path> placed;   // every file the job put into the output so far
    std::optional<Warning> warning;
    std::optional<Fault> fault;
    bool mobiStarted = false;
    std::optional<KindleGenFailed> kindleGenFailed;
    std::uintmax_t failedEpubMegabytes = 0;  // measured when the failure arrives, before removal
    std::optional<std::string> patchFailed;
    bool coversUploading = false;
    bool sourceRemoving = false;  // the book is done and --delete is removing the source
};

// A progress text as the window shows it: labels get the job prefix, ticks and counts do not.
std::string withPrefix(const std::string& prefix, const std::string& text) {
    // "tick" and "12" pass unchanged, while "Resizing" in job 2 of 5 becomes "[2/5] Resizing". An
    // empty text is no count and gets the prefix.
    const bool count = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return text == "tick" || count ? text : prefix + text;
}

}  // namespace

NameCandidate numberedNamesIn(const fs::path& folder, const fs::path& file) {
    const std::string name = file.filename().string();
    constexpr std::string_view KEPUB = ".kepub.epub";
    std::string stem = file.stem().string();
    std::string extension = file.extension().string();
    // stem() would cut "A.kepub.epub" to "A.kepub" and give "A.kepub (2).epub"; cut by hand, the
    // second name is "A (2).kepub.epub". The size test leaves a file named just ".kepub.epub" to
    // the ordinary split.
    if (name.size() > KEPUB.size() && name.ends_with(KEPUB)) {
        stem = name.substr(0, name.size() - KEPUB.size());
        extension = std::string(KEPUB);
    }
    return [folder, name, stem, extension](unsigned n) {
        // `n` counts attempts from 0, so the number shown is one higher: 0 gives "A.cbz", 1 gives
        // "A (2).cbz". The strings are captured by copy, so the function can outlive the
        // arguments.
        return n == 0 ? folder / name : folder / (stem + " (" + std::to_string(n + 1) + ")" + extension);
    };
}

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

void WorkerThread::moveOutputs(const std::vector<fs::path>& files) {
    // No target folder means the books stay where the worker wrote them.
    if (targetDirectory_.empty()) {
        return;
    }
    const fs::path target(targetDirectory_);
    for (const fs::path& file : files) {
        std::error_code ec;
        // A book already in the target has to be skipped: its own name is taken by itself, so
        // placing it again would rename it to "A (2).cbz". If the folders cannot be compared the
        // result is false and the move is tried.
        if (!fs::exists(file, ec) || fs::equivalent(file.parent_path(), target, ec)) {
            continue;
        }
        // Never onto an existing file, even one another program makes meanwhile: both are
        // kept, and the list says where the new one went.
        fs::path destination;
        try {
            destination = placeAsNewFile(file, numberedNamesIn(target, file));
        } catch (const fs::filesystem_error&) {
            continue;  // the book stays where the driver wrote it
        }
        // A changed name means the first choice was taken, for instance "A.cbz" saved as "A
        // (2).cbz".
        if (destination.filename() != file.filename()) {
            message(QStringLiteral("%1 already exists in the output folder: saved as %2")
                        .arg(asText(qs(file.filename())), asText(qs(destination.filename()))),
                    "warning");
        }
    }
}

void WorkerThread::run() {
    emit window_.modeConvert(0);
    const Options& options = options_;
    // A copy, so fusion can swap the list for one folder while `jobs_` keeps the rows as given.
    std::vector<std::string> jobs = jobs_;
    errors = false;
    std::optional<fs::path> fused;
    if (options.filefusion) {
        message(QStringLiteral("Attempting file fusion"), "info");
        const std::variant<fs::path, std::string> result = fuse(jobs);
        // Cleared whatever the result: after a failed fusion the separate sources are not
        // converted in its place.
        jobs.clear();
        // Tested before the result, because a worker killed by an interruption also comes back as
        // a failure text and would be shown as a failed fusion.
        if (!conversionAlive) {
            clean();
            return;
        }
        if (const auto* path = std::get_if<fs::path>(&result)) {
            fused = *path;
            jobs = {path->string()};
            message(QStringLiteral("Created fusion at ") + asText(qs(*path)), "info");
        } else {
            const std::string text = "Fusion Failed. " + std::get<std::string>(result);
            config_.console(text);
            message(asText(qs(text)), "error", true);
        }
    } else if (jobs.size() > 1 && options.title != "defaulttitle") {
        // Any title other than "defaulttitle" counts as custom. The list is dropped before a
        // worker starts, so none of the sources is converted.
        const std::string text =
            "Process Failed. Custom title can't be set when processing more than 1 source.";
        config_.console(text + "\nDid you forget to check fusion?");
        message(qs(text) + QStringLiteral("<br>Did you forget to check fusion?"), "error", true);
        jobs.clear();
    }
    const int count = static_cast<int>(jobs.size());
    for (int i = 0; i < count; ++i) {
        // Half a second before each job, the first included, in 25 sleeps of 20 ms so that an
        // interruption is noticed within about one slice.
        for (int waited = 0; waited < 500 && conversionAlive; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!conversionAlive) {
            clean();
            return;
        }
        // False means convertJob has already called clean(), so the closing steps below must not
        // run as well. A job that merely failed returns true and the next one follows.
        if (!convertJob(jobs[i], i + 1, count, options)) {
            return;
        }
    }
    if (fused) {
        // The fused folder was the job's source, so it can go only after the loop. An error while
        // removing it is ignored.
        std::error_code ec;
        fs::remove_all(*fused, ec);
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

std::variant<fs::path, std::string> WorkerThread::fuse(const std::vector<std::string>& jobs) {
    // In a worker of its own, like a job: a crash while extracting a source ends the fusion only.
    std::optional<std::string> failure;
    std::optional<fs::path> folder;
    WorkerRun run;
    try {
        Options resolved = options_;
        resolved.input = jobs;
        // May throw UserWarning; the handler below then returns its text as the failure, and no
        // worker has been started.
        resolved = checkOptions(std::move(resolved));
        QStringList arguments = config_.arguments;
        // Added to a local copy, so the jobs converted later still start with the plain arguments.
        arguments << QStringLiteral("--fusion");
        run = runWorker(
            config_.program, arguments, resolved,
            [&](const WorkerEvent& event) {
                // Event types not named in this chain are ignored. If several warnings or faults
                // arrive, the last one is the text returned.
                if (const auto* line = std::get_if<ConsoleLine>(&event)) {
                    config_.console(line->text);
                } else if (const auto* tick = std::get_if<ProgressTick>(&event)) {
                    emit window_.progressBarTick(qs(tick->text));
                } else if (const auto* row = std::get_if<MessageRow>(&event)) {
                    message(qs(row->text), row->icon.c_str(), row->replace);
                } else if (const auto* warning = std::get_if<Warning>(&event)) {
                    failure = warning->text;
                } else if (const auto* fault = std::get_if<Fault>(&event)) {
                    failure = fault->message;
                } else if (const auto* done = std::get_if<Fused>(&event)) {
                    folder = fs::path(done->path);
                }
            },
            [this] { return conversionAlive.load(); });
    } catch (const UserWarning& e) {
        return std::string(e.what());
    }
    emit window_.hideProgressBar();
    if (run.ending != WorkerRun::Ending::Completed) {
        // A worker that was killed or crashed could not clear its temporary folders itself.
        sweepTempFolders();
    }
    // Comes before the look at the ending, since the worker's own reason says more than its exit
    // status. It also wins over a folder that was named in the same run.
    if (failure) {
        return *failure;
    }
    if (run.ending != WorkerRun::Ending::Completed || !folder) {
        // A completed run has an empty detail, so the fixed text stands for a clean exit that
        // never sent Fused.
        return run.detail.isEmpty() ? std::string("The worker named no fused folder.")
                                    : run.detail.toStdString();
    }
    return *folder;
}

// Failures are tried in a fixed order: interruption, warning, fault, death of the worker, then the
// two KindleGen cases. The first match is the one reported, and only interruption returns false.
bool WorkerThread::convertJob(const std::string& job, int number, int count, const Options& options) {
    const std::string prefix = "[" + std::to_string(number) + "/" + std::to_string(count) + "] ";
    // Cleared for each job, because the test after the failure branches would otherwise send a
    // good job home early on an older job's error.
    errors = false;
    // Both values go in through one arg() call, so a "%2" inside a file name stays text; chained
    // calls would substitute into it.
    message(QStringLiteral("<b>%1Source:</b> %2").arg(qs(prefix), asText(qs(job))), "info");
    const std::string caption = captionOf(options.format);
    message(qs(caption), "info");
    caption_.set(caption);

    JobReport report;
    WorkerRun run;
    fs::path outputFolder;
    try {
        Options resolved = options;
        // The resolved copy holds just this job as input; `options` stays as the widgets gave it
        // for the next one.
        resolved.input = {job};
        resolved = checkOptions(std::move(resolved));
        outputFolder = bookFolder(resolved, job);
        run = runWorker(
            config_.program, config_.arguments, resolved,
            [&](const WorkerEvent& event) {
                // Called on this thread from inside runWorker, so `report` needs no lock. Console
                // lines, ticks and rows are shown at once; the other events are mostly stored and
                // judged after the worker has ended.
                std::visit(
                    [&](const auto& e) {
                        using E = std::decay_t<decltype(e)>;
                        if constexpr (std::is_same_v<E, ConsoleLine>) {
                            config_.console(prefix + e.text);
                        } else if constexpr (std::is_same_v<E, ProgressTick>) {
                            emit window_.progressBarTick(qs(withPrefix(prefix, e.text)));
                        } else if constexpr (std::is_same_v<E, MessageRow>) {
                            message(qs(e.text), e.icon.c_str(), e.replace);
                        } else if constexpr (std::is_same_v<E, Warning>) {
                            report.warning = e;
                        } else if constexpr (std::is_same_v<E, Fault>) {
                            report.fault = e;
                        } else if constexpr (std::is_same_v<E, Placed>) {
                            report.placed.emplace_back(e.path);
                        } else if constexpr (std::is_same_v<E, Volume>) {
                            report.outputs.emplace_back(e.path);
                        } else if constexpr (std::is_same_v<E, MobiStarted>) {
                            report.mobiStarted = true;
                            // Closes the first step by replacing its row with the "Done!" text,
                            // then opens the MOBI step with a row and caption of its own.
                            caption_.clear();
                            message(qs(caption) + QStringLiteral("... <b>Done!</b>"), "info", true);
                            message(QStringLiteral("Creating MOBI files"), "info");
                            caption_.set("Creating MOBI files");
                        } else if constexpr (std::is_same_v<E, KindleGenFailed>) {
                            // Only the first failure is kept. The size is read now because
                            // deleteOutputs removes the EPUB later; 400,000,000 bytes become 381
                            // after the two whole-number divisions, and an unreadable size becomes
                            // 0.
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
            },
            [this] { return conversionAlive.load(); });
    } catch (const UserWarning& e) {
        // The options were refused before a worker started. `run` still holds its default
        // NotStarted, so it is set to Completed to pass by the cleanup for dead workers; the
        // warning branch then reports the job.
        report.warning = Warning{e.what()};
        run.ending = WorkerRun::Ending::Completed;
    }
    emit window_.hideProgressBar();
    if (run.ending != WorkerRun::Ending::Completed) {
        // A killed worker could not remove its work folder nor the book it was writing; with the
        // process gone, their locks are too, and the sweeps take them.
        sweepTempFolders();
        // The id is 0 when the program never started, and then there are no part files to look
        // for.
        if (run.pid > 0) {
            removePartFiles(run.pid, job, options.output);
        }
        if (!outputFolder.empty()) {
            sweepTempFolders(outputFolder, BOOK_STAGING_PREFIX);
        }
    }

    // Only the job's own files: a ".mobi" beside a CBZ or PDF book is the user's, while beside a
    // MOBI run's EPUB the name was claimed for the job with the EPUB.
    const bool mobi = isMobi(options.format);
    // Captures the report by reference and is called only after the run, so it sees the final
    // lists.
    const auto deleteOutputs = [&report, mobi] {
        // With --delete a job that got as far as removing its source has nothing else left of the
        // comic than its books, whatever ended the job then.
        if (report.sourceRemoving) {
            return;
        }
        // A path may stand in both lists; the second removal finds nothing and is ignored.
        for (const std::vector<fs::path>* files : {&report.placed, &report.outputs}) {
            for (const fs::path& output : *files) {
                removeIfThere(output);
                if (mobi) {
                    removeMobiOf(output);
                }
            }
        }
    };
    // The flag is tested besides the ending, because it can fall just after the worker completed.
    // The finished books are then removed as well, unless the source was already being removed.
    if (run.ending == WorkerRun::Ending::Aborted || !conversionAlive) {
        deleteOutputs();
        clean();
        return false;
    }
    // Warning and fault come before the ending: a worker may report one and still exit with a
    // failure status, and its own words explain more.
    if (report.warning) {
        caption_.clear();
        errors = true;
        message(asText(qs(report.warning->text)), "warning");
        conversionError();
    } else if (report.fault) {
        caption_.clear();
        errors = true;
        const std::string& text = report.fault->message;
        emit window_.showDialog(QStringLiteral("Error during conversion %1:\n\n%2\n\nTraceback:\n%3")
                                    .arg(qs(job), qs(text), qs(report.fault->trace)),
                                QStringLiteral("error"));
        // A fault whose text contains this phrase is shown in the dialog but not passed to
        // crashReport.
        if (text.find(" is corrupted.") == std::string::npos) {
            config_.crashReport(std::runtime_error(text));
        }
        conversionError();
    } else if (run.ending != WorkerRun::Ending::Completed) {
        // The worker died or broke the protocol: this job fails, the window and the list stay.
        caption_.clear();
        errors = true;
        deleteOutputs();
        message(asText(run.detail), "error");
        conversionError();
    }
    if (errors) {
        return true;
    }
    if (!isMobi(options.format)) {
        caption_.clear();
        message(qs(caption) + QStringLiteral("... <b>Done!</b>"), "info", true);
        // Only the volumes are moved; other files the worker reported as placed stay where they
        // are.
        moveOutputs(report.outputs);
        if (report.coversUploading) {
            message(QStringLiteral("Kindle detected. Uploading covers... <b>Done!</b>"), "info");
        }
        return true;
    }
    caption_.clear();
    if (report.kindleGenFailed) {
        // Removes the EPUBs along with any MOBI made so far, so one failed volume costs the whole
        // book. The size shown further down therefore has to come from the report.
        deleteOutputs();
        message(QStringLiteral("KindleGen failed to create MOBI!"), "error");
        tray(QStringLiteral("KindleGen failed to create MOBI!"), "Critical");
        const KindleGenFailed& failed = *report.kindleGenFailed;
        if (failed.code == 1 && !failed.message.empty()) {
            emit window_.showDialog(QStringLiteral("KindleGen error:\n\n") + qs(failed.message),
                                    QStringLiteral("error"));
        } else if (failed.code == 23026) {
            message(QStringLiteral("Created EPUB file was too big. Weird file structure?"), "error");
            message(
                QStringLiteral("EPUB file: %1MB. Supported size: ~350MB.").arg(report.failedEpubMegabytes),
                "error");
        } else if (failed.code == 3221226505LL) {
            message(QStringLiteral("Unknown Windows error. Possibly filepath too long?"), "error");
        }
        return true;
    }
    if (report.patchFailed) {
        // Only the MOBI and its "_toclean" copy are removed; the EPUB it was made from stays.
        for (const fs::path& output : report.outputs) {
            removeMobiOf(output);
        }
        errors = true;
        message(QStringLiteral("Failed to process MOBI file!"), "error");
        tray(QStringLiteral("Failed to process MOBI file!"), "Critical");
        return true;
    }
    message(QStringLiteral("Processing MOBI files... <b>Done!</b>"), "info", true);
    // The worker reports its volumes as EPUB paths, so the MOBI names are derived: "/out/A.epub"
    // gives "/out/A.mobi". Only these are handed to moveOutputs, which skips a name that does not
    // exist.
    std::vector<fs::path> mobis;
    for (const fs::path& output : report.outputs) {
        mobis.push_back(withExtension(output, ".mobi"));
    }
    moveOutputs(mobis);
    if (report.coversUploading) {
        message(QStringLiteral("Kindle detected. Uploading covers... <b>Done!</b>"), "info");
    }
    return true;
}

}  // namespace ikm
