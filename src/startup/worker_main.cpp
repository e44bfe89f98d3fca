/*
 * Runs a conversion or fusion for a GUI, taking the options from a stream and reporting through
 * event lines. workerMain greets, decodes the options and gives runJobs two adapters,
 * EventReporter and WorkerEvents, which turn callbacks into events on one shared EventSink. The
 * sink's lock keeps lines whole, and its stop source is the one the job runs under, so a failed
 * write also stops the conversion. Once the options are accepted, each return goes through the
 * ended lambda, which chooses the last events and the exit status.
 */
#include "startup/worker_main.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/job_runner.h"
#include "pipeline/worker_protocol.h"
#include "startup/shared/errors.h"
#include "startup/shared/reporter.h"
#include "startup/shared/trace.h"

namespace ikm {

namespace {

using namespace worker_event;

// Writes whole event lines. A line that cannot be written means the GUI is gone: the job is
// stopped (so that it removes what it made) and nothing more is written.
class EventSink {
public:
    EventSink(std::FILE* out, std::stop_source job) : out_(out), job_(std::move(job)) {}
    void send(const WorkerEvent& event) {
        // Encoding needs no shared state, so it stays outside the lock and threads wait only for
        // the write itself.
        const std::string line = encodeEvent(event);
        const std::lock_guard lock(mutex_);
        if (broken_) {
            return;
        }
        // Flushing each line lets the GUI see it at once and makes a closed pipe show up here
        // instead of at some later event.
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
            broken_ = true;
            job_.request_stop();
        }
    }
    // Read without the mutex, which is why broken_ is atomic.
    bool broken() const { return broken_; }

private:
    std::mutex mutex_;
    std::FILE* out_;
    std::stop_source job_;
    std::atomic<bool> broken_{false};
};

// The job's reports as events.
class EventReporter final : public Reporter {
public:
    explicit EventReporter(EventSink& sink) : sink_(sink) {}
    void consoleLine(const std::string& text) override { sink_.send(ConsoleLine{text}); }
    void progressBarTick(const std::string& text) override { sink_.send(ProgressTick{text}); }
    void addMessage(const std::string& text, const std::string& icon, bool replace) override {
        sink_.send(MessageRow{text, icon, replace});
    }

private:
    EventSink& sink_;
};

// The window's events of a run: the GUI's own order of the MOBI stage's progress.
class WorkerEvents final : public RunEvents {
public:
    explicit WorkerEvents(EventSink& sink) : sink_(sink) {}
    void fused(const std::filesystem::path& folder) override { sink_.send(Fused{folder.string()}); }
    void volumesWritten(const std::vector<VolumeResult>& volumes) override {
        for (const VolumeResult& volume : volumes) {
            sink_.send(VolumeWritten{volume.path.string(), volume.uuid, volume.warnings});
        }
    }
    void placed(const std::filesystem::path& file) override { sink_.send(Placed{file.string()}); }
    // The progress lines are a title, a total and then ticks. For 3 volumes the total is 7; the
    // tick sent here at once leaves 6, two for each volume.
    void mobiConverting(std::size_t volumes) override {
        sink_.send(MobiStarted{});
        sink_.send(ProgressTick{"Creating MOBI files"});
        sink_.send(ProgressTick{std::to_string(2 * volumes + 1)});
        sink_.send(ProgressTick{"tick"});
    }
    void kindleGenFailed(const MobiResult& r) override {
        sink_.send(KindleGenFailed{r.code, r.message, r.epub.string()});
    }
    void mobiPatching() override { sink_.send(MobiPatching{}); }
    void mobiPatched() override { sink_.send(ProgressTick{"tick"}); }
    void patchFailed(const std::string& text) override { sink_.send(PatchFailed{text}); }
    void coversUploading() override { sink_.send(CoversUploading{}); }
    void sourceRemoving() override { sink_.send(SourceRemoving{}); }

private:
    EventSink& sink_;
};

}  // namespace

std::optional<WorkerRequest> workerRequest(const std::vector<std::string>& arguments) {
    WorkerRequest request;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--fusion") {
            request.fusion = true;
        } else if (arguments[i] == "--mount-table" && i + 1 < arguments.size()) {
            // Taking the file name here keeps the loop from judging it as an argument.
            // "--mount-table" as the last word fails the bound check and yields no request.
            const std::filesystem::path table = arguments[++i];
            // The path is captured by value because the function outlives this loop; the table is
            // read when it is called, not now.
            request.partitions = [table] { return readMountTable(table); };
        } else {
            return std::nullopt;
        }
    }
    return request;
}

std::string readOptionsDocument(std::istream& in) {
    std::string document;
    std::streambuf& bytes = *in.rdbuf();
    std::size_t lineStart = 0;
    // c is an int so that end of input stays distinct from a 0xFF byte. Taking single bytes leaves
    // whatever follows the "end" line unread.
    for (int c = bytes.sbumpc(); c != std::char_traits<char>::eof(); c = bytes.sbumpc()) {
        document += static_cast<char>(c);
        if (document.size() > MAX_OPTIONS_DOCUMENT) {
            throw ProtocolError("the options document is longer than " +
                                std::to_string(MAX_OPTIONS_DOCUMENT >> 20) + " MiB");
        }
        if (c != '\n') {
            // The newline itself is not counted: a line of exactly 1048576 bytes plus its newline
            // passes, one byte more throws.
            if (document.size() - lineStart > MAX_OPTIONS_LINE) {
                throw ProtocolError("a line of the options document is longer than " +
                                    std::to_string(MAX_OPTIONS_LINE >> 20) + " MiB");
            }
            continue;
        }
        // Comparing from lineStart with the newline included means that only a whole line "end"
        // matches, not "the end" or "ending".
        if (std::string_view(document).substr(lineStart) == "end\n") {
            break;
        }
        lineStart = document.size();
    }
    return document;
}

int workerMain(std::istream& in, std::FILE* events, const WorkerRequest& request,
               const StopSignals& signals) {
    const std::stop_source run = signals.stopSource();
    EventSink sink(events, run);
    // Sent before the input is read, so the greeting comes first even when the options turn out to
    // be malformed.
    sink.send(Hello{});
    Options options;
    try {
        options = decodeOptions(readOptionsDocument(in));
        if (!request.fusion && options.input.size() != 1) {
            throw ProtocolError("a worker converts exactly one source");
        }
    } catch (const ProtocolError& e) {
        // The failure has been told as an event, so the status is still 0.
        sink.send(Fault{e.what(), sanitizeTrace(e)});
        sink.send(End{});
        return 0;
    }
    EventReporter reporter(sink);
    // After a stop, whatever the job failed with (a killed tool, say) is the interruption.
    const auto ended = [&](const std::optional<WorkerEvent>& outcome) {
        // Checked first because nothing can be reported through a broken sink, whatever else
        // happened.
        if (sink.broken()) {
            return 1;
        }
        if (signals.received() != 0) {
            sink.send(Warning{"Conversion interrupted."});
            sink.send(End{});
            return signals.exitStatus();
        }
        if (outcome) {
            sink.send(*outcome);
        }
        sink.send(End{});
        // The sends just above can themselves be the first to fail, hence the second look at the
        // sink.
        return sink.broken() ? 1 : 0;
    };
    try {
        // The GUI resolved the job's record and decided its source's fate against later jobs.
        options.filefusion = request.fusion;
        RunSettings settings;
        settings.optionsResolved = true;
        settings.thumbnailsOnlyForWholeBook = true;
        settings.partitions = request.partitions;
        WorkerEvents events(sink);
        const RunOutcome outcome =
            runJobs(options, options.input, reporter, findTools(options.mozjpeg), run, events, settings);
        if (outcome.deleteRefused) {
            // --delete never takes a book with its source: nothing is converted.
            return ended(Warning{*outcome.deleteRefused});
        }
    } catch (const UserWarning& e) {
        // Warnings carry only their message, faults also a detail for the trace. The
        // std::exception handler has to stay last, or it would take the cases above it.
        return ended(Warning{e.what()});
    } catch (const WorkerCrashed& e) {
        return ended(Fault{e.what(), e.detail()});
    } catch (const std::exception& e) {
        return ended(Fault{e.what(), sanitizeTrace(e)});
    }
    // Success has no event of its own: with no outcome, only "end" is sent.
    return ended(std::nullopt);
}

}  // namespace ikm
