#include "startup/worker_main.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/driver.h"
#include "pipeline/source_removal.h"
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
        const std::string line = encodeEvent(event);
        const std::lock_guard lock(mutex_);
        if (broken_) {
            return;
        }
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0) {
            broken_ = true;
            job_.request_stop();
        }
    }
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

}  // namespace

std::optional<WorkerRequest> workerRequest(const std::vector<std::string>& arguments) {
    WorkerRequest request;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--fusion") {
            request.fusion = true;
        } else if (arguments[i] == "--mount-table" && i + 1 < arguments.size()) {
            const std::filesystem::path table = arguments[++i];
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
    for (int c = bytes.sbumpc(); c != std::char_traits<char>::eof(); c = bytes.sbumpc()) {
        document += static_cast<char>(c);
        if (document.size() > MAX_OPTIONS_DOCUMENT) {
            throw ProtocolError("the options document is longer than " +
                                std::to_string(MAX_OPTIONS_DOCUMENT >> 20) + " MiB");
        }
        if (c != '\n') {
            if (document.size() - lineStart > MAX_OPTIONS_LINE) {
                throw ProtocolError("a line of the options document is longer than " +
                                    std::to_string(MAX_OPTIONS_LINE >> 20) + " MiB");
            }
            continue;
        }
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
    sink.send(Hello{});
    Options options;
    try {
        options = decodeOptions(readOptionsDocument(in));
        if (!request.fusion && options.input.size() != 1) {
            throw ProtocolError("a worker converts exactly one source");
        }
    } catch (const ProtocolError& e) {
        sink.send(Fault{e.what(), sanitizeTrace(e)});
        sink.send(End{});
        return 0;
    }
    EventReporter reporter(sink);
    // After a stop, whatever the job failed with (a killed tool, say) is the interruption.
    const auto ended = [&](const std::optional<WorkerEvent>& outcome) {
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
        return sink.broken() ? 1 : 0;
    };
    try {
        // A fusion's folder lives as long as its job: removed on every way out of here.
        std::optional<FusedFolder> fused;
        Options resolved = options;
        if (request.fusion) {
            Job fusion{options, reporter, run};
            fused.emplace(makeFusion(fusion, options.input));
            sink.send(Fused{fused->path().string()});
            resolved = fusedJobOptions(std::move(resolved), *fused);
        }
        const std::string source = resolved.input.front();
        Job job{std::move(resolved), reporter, run};
        // --delete never takes a book with its source: nothing is converted.
        if (const std::optional<std::string> refusal = deleteRefusal(job.options, source)) {
            return ended(Warning{*refusal});
        }
        const auto finishBook = [&](const std::vector<VolumeResult>& written, const OutputPlaced& placed) {
            // Named before the stages after them, so that the GUI can remove the books of
            // a job it ends during KindleGen or the thumbnails.
            for (const VolumeResult& volume : written) {
                sink.send(VolumeWritten{volume.path.string(), volume.uuid, volume.warnings});
            }
            if (job.options.format == "AZW3") {
                uploadAzw3Covers(
                    job.options, written, [&sink] { sink.send(CoversUploading{}); }, request.partitions);
                return true;
            }
            if (job.options.format.find("MOBI") == std::string::npos) {
                return true;
            }
            // The GUI's order: its progress stage, and thumbnails only once every MOBI is
            // patched.
            MobiStageSteps steps;
            const std::string count = std::to_string(2 * written.size() + 1);
            steps.converting = [&sink, &count] {
                sink.send(MobiStarted{});
                sink.send(ProgressTick{"Creating MOBI files"});
                sink.send(ProgressTick{count});
                sink.send(ProgressTick{"tick"});
            };
            steps.kindleGenFailed = [&sink](const MobiResult& r) {
                sink.send(KindleGenFailed{r.code, r.message, r.epub.string()});
            };
            steps.patching = [&sink] { sink.send(MobiPatching{}); };
            steps.patched = [&sink] { sink.send(ProgressTick{"tick"}); };
            steps.uploadingCovers = [&sink] { sink.send(CoversUploading{}); };
            steps.patchFailed = [&sink](const std::string& text) { sink.send(PatchFailed{text}); };
            steps.coversAfterEveryPatch = true;
            return makeMobiStage(job, written, steps, placed, request.partitions);
        };
        makeBook(
            job, source,
            [&](const std::vector<VolumeResult>& written, const OutputPlaced& placed) {
                const bool finished = finishBook(written, placed);
                if (finished && job.options.delete_) {
                    // makeBook deletes the source next; from here on the books are all there is.
                    sink.send(SourceRemoving{});
                }
                return finished;
            },
            [&sink](const std::filesystem::path& file) { sink.send(Placed{file.string()}); });
    } catch (const UserWarning& e) {
        return ended(Warning{e.what()});
    } catch (const WorkerCrashed& e) {
        return ended(Fault{e.what(), e.detail()});
    } catch (const std::exception& e) {
        return ended(Fault{e.what(), sanitizeTrace(e)});
    }
    return ended(std::nullopt);
}

}  // namespace ikm
