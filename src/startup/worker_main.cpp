#include "startup/worker_main.h"

#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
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

class EventSink {
public:
    explicit EventSink(std::FILE* out) : out_(out) {}
    void send(const WorkerEvent& event) {
        const std::string line = encodeEvent(event);
        const std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fflush(out_);
    }

private:
    std::mutex mutex_;
    std::FILE* out_;
};

// The job's reports as events. The GUI ends an interrupted job by killing this process, so the
// job itself is always alive.
class EventReporter final : public Reporter {
public:
    explicit EventReporter(EventSink& sink) : sink_(sink) {}
    void consoleLine(const std::string& text) override { sink_.send(ConsoleLine{text}); }
    void progressBarTick(const std::string& text) override { sink_.send(ProgressTick{text}); }
    void addMessage(const std::string& text, const std::string& icon, bool replace) override {
        sink_.send(MessageRow{text, icon, replace});
    }
    bool conversionAlive() const override { return true; }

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

int workerMain(std::istream& in, std::FILE* events, const WorkerRequest& request) {
    EventSink sink(events);
    sink.send(Hello{});
    const std::string document{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Options options;
    try {
        options = decodeOptions(document);
        if (!request.fusion && options.input.size() != 1) {
            throw ProtocolError("a worker converts exactly one source");
        }
    } catch (const ProtocolError& e) {
        sink.send(Fault{e.what(), sanitizeTrace(e)});
        sink.send(End{});
        return 0;
    }
    EventReporter reporter(sink);
    try {
        // A fusion's folder lives as long as its job: removed on every way out of here.
        std::optional<FusedFolder> fused;
        Options resolved = options;
        if (request.fusion) {
            Job fusion{options, reporter};
            fused.emplace(makeFusion(fusion, options.input));
            sink.send(Fused{fused->path().string()});
            resolved = fusedJobOptions(std::move(resolved), *fused);
        }
        const std::string source = resolved.input.front();
        Job job{std::move(resolved), reporter};
        // --delete never takes a book with its source: nothing is converted.
        if (const std::optional<std::string> refusal = deleteRefusal(job.options, source)) {
            sink.send(Warning{*refusal});
            sink.send(End{});
            return 0;
        }
        const auto finishBook = [&](const std::vector<VolumeResult>& written, const OutputPlaced& placed) {
            // Named before the stages after them, so that the GUI can remove the books of
            // a job it ends during KindleGen or the thumbnails.
            for (const VolumeResult& volume : written) {
                sink.send(Volume{volume.path.string(), volume.uuid, volume.warnings});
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
        sink.send(Warning{e.what()});
    } catch (const WorkerCrashed& e) {
        sink.send(Fault{e.what(), e.detail()});
    } catch (const std::exception& e) {
        sink.send(Fault{e.what(), sanitizeTrace(e)});
    }
    sink.send(End{});
    return 0;
}

}  // namespace ikm
