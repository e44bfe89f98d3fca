#include "startup/z2i.h"

#include <unistd.h>

#include <exception>
#include <iostream>

#include "options/options_parser.h"
#include "pipeline/job_runner.h"
#include "pipeline/source_removal.h"
#include "sources/comic_archive.h"
#include "startup/console_reporter.h"
#include "startup/shared/errors.h"
#include "startup/shared/progress_bar.h"

namespace ikm {

namespace {

// The command line's texts of a run's events.
class ConsoleEvents final : public RunEvents {
public:
    explicit ConsoleEvents(ConsoleReporter& console) : console_(console) {}
    void jobStarting(const Job& job, const std::string& source) override {
        console_.consoleLine("Working on " + source + "...");
        checkTools(job.options, job.tools, source, job.stop.get_token());
    }
    void volumesWritten(const std::vector<VolumeResult>& volumes) override {
        for (const VolumeResult& volume : volumes) {
            for (const std::string& warning : volume.warnings) {
                console_.errorLine(warning);
            }
        }
    }
    void mobiConverting(std::size_t volumes) override {
        console_.consoleLine("Creating MOBI files...");
        // A stage of the bar: one tick per finished KindleGen run.
        console_.progressBarTick("Creating MOBI files");
        console_.progressBarTick(std::to_string(volumes));
    }
    void kindleGenFailed(const MobiResult& r) override {
        console_.consoleLine("Error: KindleGen failed to create MOBI!");
        console_.consoleLine("[" + std::to_string(r.code) + ", '" + r.message + "', '" + r.epub.string() +
                             "']");
    }
    void coversUploading() override { console_.consoleLine("Kindle detected. Uploading covers..."); }
    void patchFailed(const std::string&) override {
        console_.consoleLine("Error: Failed to tweak KindleGen output!");
    }
    void sourceKept(const std::string& source) override { console_.consoleLine(keptSourceWarning(source)); }

private:
    ConsoleReporter& console_;
};

// A failure that ends the run: printed once, as its message (the type, the trace and a worker's
// detail are for the GUI's trace dialog). Returns the exit status.
int reportFailure(ConsoleReporter& console, const std::exception& e) {
    console.finishProgress();
    std::cerr << e.what() << std::endl;
    return 1;
}

}  // namespace

void checkTools(const Options& options, const Tools& tools, const std::string& source, std::stop_token stop) {
    if (isArchiveSource(source) && !tools.hasArchiveTool(SEVENZIP)) {
        std::cout << "ERROR: 7z is missing!" << std::endl;
        throw ExitRequest("7z is missing", 1);
    }
    if (options.format == "MOBI") {
        const bool present = probeKindleGen(stop).has_value();
        if (stop.stop_requested()) {
            throw UserWarning("Conversion interrupted.");
        }
        if (!present) {
            std::cout << "ERROR: KindleGen is missing!" << std::endl;
            // The ways on without it, for a user who only wanted a book.
            std::cout << "Use -f AZW3 to make a Kindle book without KindleGen." << std::endl;
            std::cout << "Use -f EPUB to make an EPUB without KindleGen." << std::endl;
            throw ExitRequest("KindleGen is missing", 1);
        }
    }
}

int z2iMain(const std::vector<std::string>& argv, const StopSignals& signals) {
    const OptionsParser parser = makeParser();
    const ParseResult parsed = parser.parse(argv);
    if (parsed.error) {
        std::cerr << parser.formatError(*parsed.error) << std::flush;
        return 2;
    }
    if (parsed.help || argv.empty() || parsed.options.input.empty()) {
        std::cout << parser.formatHelp() << std::flush;
        return 0;
    }
    ConsoleReporter console(progressWanted(STDERR_FILENO, parsed.noProgress));
    // Found once for every job of this run.
    const Tools tools = findTools(parsed.options.mozjpeg);
    // Every job of the run stops at the first signal; whatever a stopped job then fails with
    // (a killed tool, say), the run reports the one interruption.
    const std::stop_source run = signals.stopSource();
    const auto interrupted = [&] {
        console.finishProgress();
        std::cerr << "Conversion interrupted." << std::endl;
        return signals.exitStatus();
    };
    ConsoleEvents events(console);
    RunOutcome outcome;
    try {
        outcome = runJobs(parsed.options, parsed.options.input, console, tools, run, events);
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const std::exception& e) {
        if (run.stop_requested()) {
            return interrupted();
        }
        return reportFailure(console, e);
    }
    if (outcome.deleteRefused) {
        console.finishProgress();
        std::cerr << *outcome.deleteRefused << std::endl;
        return 2;
    }
    // A signal that came after the last job's last stop point cut nothing short: its books are whole.
    const std::size_t jobs = parsed.options.filefusion ? 1 : parsed.options.input.size();
    if (run.stop_requested() && outcome.finished < jobs) {
        return interrupted();
    }
    return outcome.failed ? 1 : 0;
}

}  // namespace ikm
