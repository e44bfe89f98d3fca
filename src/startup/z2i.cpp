#include "startup/z2i.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <string_view>

#include "options/options_check.h"
#include "options/options_parser.h"
#include "pipeline/driver.h"
#include "pipeline/source_removal.h"
#include "sources/comic_archive.h"
#include "startup/console_reporter.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/file_tree.h"
#include "startup/shared/progress_bar.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/trace.h"

namespace ikm {

namespace {

std::string stripTrailingSeparators(std::string source) {
    while (source.size() > 1 && source.back() == '\\') {
        source.pop_back();
    }
    while (source.size() > 1 && source.back() == '/') {
        source.pop_back();
    }
    return source;
}

// The command line's MOBI stage, run by makeBook before the source is deleted. False when a
// step failed (after its lines): the run then ends with exit status 1.
bool commandLineMobiStage(const Job& job, const std::vector<VolumeResult>& volumes,
                          const OutputPlaced& placed) {
    Reporter& out = job.reporter;
    MobiStageSteps steps;
    steps.converting = [&out, runs = volumes.size()] {
        out.consoleLine("Creating MOBI files...");
        // A stage of the bar: one tick per finished KindleGen run.
        out.progressBarTick("Creating MOBI files");
        out.progressBarTick(std::to_string(runs));
    };
    steps.kindleGenFailed = [&out](const MobiResult& r) {
        out.consoleLine("Error: KindleGen failed to create MOBI!");
        out.consoleLine("[" + std::to_string(r.code) + ", '" + r.message + "', '" + r.epub.string() + "']");
    };
    steps.uploadingCovers = [&out] { out.consoleLine("Kindle detected. Uploading covers..."); };
    steps.patchFailed = [&out](const std::string&) {
        out.consoleLine("Error: Failed to tweak KindleGen output!");
    };
    return makeMobiStage(job, volumes, steps, placed);
}

// A failure that ends the run: printed once, as its message (the type, the trace and a worker's
// detail are for the GUI's trace dialog). Returns the exit status.
int reportFailure(ConsoleReporter& console, const std::exception& e) {
    console.finishProgress();
    std::cerr << e.what() << std::endl;
    return 1;
}

}  // namespace

void checkTools(const Options& options, const Tools& tools, const std::string& source, std::stop_token stop) {
    static constexpr std::string_view archiveEndings[] = {".CB7", ".7Z", ".RAR", ".CBR", ".ZIP", ".CBZ"};
    const bool isArchive = std::any_of(std::begin(archiveEndings), std::end(archiveEndings),
                                       [&](std::string_view e) { return endsWithNoCase(source, e); });
    if (isArchive) {
        if (!tools.hasArchiveTool(SEVENZIP)) {
            std::cout << "ERROR: 7z is missing!" << std::endl;
            throw ExitRequest("7z is missing", 1);
        }
    }
    if (options.format == "MOBI") {
        bool present = false;
        try {
            RunOptions run;
            run.captureStdout = true;
            run.stderrToStdout = true;
            run.stop = stop;
            present = subprocess_run({"kindlegen", "-locale", "en"}, run).status == 0;
        } catch (const ProgramNotFound&) {
            present = false;
        }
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

int main(const std::vector<std::string>& argv, const StopSignals& signals) {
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
    std::vector<std::string> sources;
    for (const std::string& input : parsed.options.input) {
        sources.push_back(stripTrailingSeparators(input));
    }
    if (sources.empty()) {
        std::cout << "No matching files found." << std::endl;
        return 1;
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
    std::optional<FusedFolder> fused;
    bool failed = false;
    std::size_t done = 0;  // jobs that ran to their end
    try {
        // --delete never takes a book with its source: such a run is refused before any work.
        if (!parsed.options.filefusion) {
            for (const std::string& source : sources) {
                if (const auto refusal = deleteRefusal(checkOptions(parsed.options), source)) {
                    console.finishProgress();
                    std::cerr << *refusal << std::endl;
                    return 2;
                }
            }
        }
        if (parsed.options.filefusion) {
            Job job{checkOptions(parsed.options), console, tools, run};
            fused.emplace(makeFusion(job, sources));
            sources = {fused->path().string()};
        }
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (run.stop_requested()) {
                break;
            }
            const std::string& source = sources[i];
            Options resolved = checkOptions(parsed.options);
            if (fused) {
                resolved = fusedJobOptions(std::move(resolved), *fused);
            }
            // A source that holds a later job's source stays until that job is done, for good.
            const std::span<const std::string> later(sources.data() + i + 1, sources.size() - i - 1);
            const bool keepSource = resolved.delete_ && holdsLaterSource(source, later);
            if (keepSource) {
                resolved.delete_ = false;
            }
            Job job{std::move(resolved), console, tools, run};
            console.consoleLine("Working on " + source + "...");
            checkTools(job.options, job.tools, source, job.stop.get_token());
            bool finished = true;
            makeBook(job, source, [&](const std::vector<VolumeResult>& volumes, const OutputPlaced& placed) {
                for (const VolumeResult& volume : volumes) {
                    for (const std::string& warning : volume.warnings) {
                        console.errorLine(warning);
                    }
                }
                if (job.options.format == "MOBI") {
                    finished = commandLineMobiStage(job, volumes, placed);
                }
                if (job.options.format == "AZW3") {
                    uploadAzw3Covers(job.options, volumes, [&job] {
                        job.reporter.consoleLine("Kindle detected. Uploading covers...");
                    });
                }
                return finished;
            });
            if (finished && keepSource) {
                console.consoleLine(keptSourceWarning(source));
            }
            failed = failed || !finished;
            ++done;
        }
    } catch (const ExitRequest& e) {
        return e.status;
    } catch (const std::exception& e) {
        if (run.stop_requested()) {
            return interrupted();
        }
        return reportFailure(console, e);
    }
    // A signal that came after the last job's last stop point cut nothing short: its books are whole.
    if (run.stop_requested() && done < sources.size()) {
        return interrupted();
    }
    return failed ? 1 : 0;
}

}  // namespace ikm
