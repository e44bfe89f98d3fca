// A stand-in for the program in worker mode, for tests of the GUI's side of the worker
// protocol. It reads the options document from standard input and writes events to standard
// output. IKM_FAKE_WORKER chooses a behaviour; without it, the first input's name before its
// first dot does ("crash.cbz" crashes), and any other name means ok:
//   ok (default)  a console line naming the title and inputs, a step count of 2 with its two
//                 ticks, a message row, one volume per input ("<input>.epub", or its name in the
//                 wanted output folder with the real worker's "_ikmN" when taken, written with
//                 the text "book of <input>" and told placed), end
//   everything    one event of every kind, then end
//   crash         some events, then kills itself (SIGKILL) mid-job
//   garbage       some events, then bytes that are no event, then sleeps (to be killed)
//   noresult      some events, then exits with status 0 without "end"
//   badexit       like ok, then exits with status 3 after "end"
//   flood         like ok, with 1000 message rows before the volumes
//   longline      some events, then a console line of 20 KiB, then like ok
//   hang          writes a first volume "<input> 1.epub" and tells it placed (and with --delete
//                 says the source is being removed; for MOBI it claims "<input> 1.mobi" and
//                 leaves the copy KindleGen wrote beside it, "_toclean"), starts a grandchild
//                 that sleeps, writes its process id and its own to the file named by
//                 IKM_FAKE_WORKER_PIDFILE, then sleeps (for abort tests). SIGTERM stops it as the real worker
//                 stops: it removes its "_toclean" copy, writes "stopped" to IKM_FAKE_WORKER_STOPPED if set,
//                 sends "warning Conversion interrupted." and "end", and exits with 143
//   stubborn      like hang, but SIGTERM does nothing (the GUI must kill it)
//   kindlegen     like ok, but the MOBI stage starts and KindleGen fails with the code and the
//                 message in IKM_FAKE_WORKER_KINDLEGEN ("CODE" or "CODE:MESSAGE")
// With --fusion it fuses its inputs as the real worker does: fewer than two give the real
// worker's warning; else a private folder is named "fused" and converted as one job into
// "<first input without its extension> [fused].epub", and removed before "end".
// With --delete set a console line "delete" follows the first. A wanted output folder whose
// parent is missing gives the real worker's warning. Options that cannot be read give a fault
// event and end.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "pipeline/worker_protocol.h"

namespace {

using namespace ikm;
using namespace ikm::worker_event;

void send(const WorkerEvent& event) { std::cout << encodeEvent(event) << std::flush; }

[[noreturn]] void sleepForever() {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::exit(3);
}

// What a SIGTERM finds to clean up (set before the handler is installed).
std::string tocleanOnStop;
std::string stoppedMarker;

void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

// The stop of the real worker: the job's own side file goes, the job says it was interrupted.
// Everything used here was made before the handler was installed.
std::string stopEvents;
void onStop(int) {
    if (!tocleanOnStop.empty()) {
        ::unlink(tocleanOnStop.c_str());
    }
    if (!stoppedMarker.empty()) {
        const int fd = ::open(stoppedMarker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, "stopped", 7);
            ::close(fd);
        }
    }
    writeAll(stopEvents);
    ::_exit(143);
}

// "<input>.epub", or in the wanted output folder "<input's name>.epub"; a name taken there gets
// "_ikm0", "_ikm1"... before ".epub", as the real worker's books do.
std::string bookName(const Options& options, const std::string& input) {
    if (options.output.empty()) {
        return input + ".epub";
    }
    const std::filesystem::path folder(options.output);
    std::filesystem::create_directory(folder);
    const std::string name = std::filesystem::path(input).filename().string();
    std::filesystem::path book = folder / (name + ".epub");
    for (int n = 0; std::filesystem::exists(book); ++n) {
        book = folder / (name + "_ikm" + std::to_string(n) + ".epub");
    }
    return book.string();
}

}  // namespace

int main(int argc, char** argv) {
    const bool fusion = argc > 1 && std::string(argv[1]) == "--fusion";
    const std::string document{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    send(Hello{});
    Options options;
    try {
        options = decodeOptions(document);
    } catch (const ProtocolError& e) {
        send(Fault{e.what(), "ProtocolError"});
        send(End{});
        return 0;
    }
    const char* chosen = std::getenv("IKM_FAKE_WORKER");
    std::string mode = chosen != nullptr ? chosen : "ok";
    if (chosen == nullptr && !options.input.empty()) {
        const std::string name = std::filesystem::path(options.input.front()).filename().string();
        mode = name.substr(0, name.find('.'));
    }
    std::string inputs;
    for (const std::string& input : options.input) {
        inputs += " " + input;
    }
    std::optional<std::filesystem::path> fused;
    if (fusion) {
        send(ConsoleLine{"Running Fusion"});
        if (options.input.size() < 2) {
            send(Warning{"Fusion requires at least 2 sources. Did you forget to uncheck fusion?"});
            send(End{});
            return 0;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/IKM-fused-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) {
            return 4;
        }
        fused = folder;
        send(Fused{folder});
        // One job from here on, named after the first input.
        std::filesystem::path first(options.input.front());
        const std::string book = (first.parent_path() / first.stem()).string() + " [fused]";
        options.input = {book};
        inputs = " " + book;
    }
    send(ConsoleLine{"title " + options.title + " inputs" + inputs});
    if (options.delete_) {
        send(ConsoleLine{"delete"});
    }
    // The real worker's check of a wanted output folder (one level is made, not more).
    if (!options.output.empty() &&
        !std::filesystem::exists(std::filesystem::path(options.output).parent_path())) {
        send(Warning{"The output folder " + options.output + " is not usable: its parent does not exist."});
        send(End{});
        return 0;
    }
    send(ProgressTick{"2"});
    send(ProgressTick{"tick"});
    if (mode == "crash") {
        ::kill(::getpid(), SIGKILL);
    }
    if (mode == "garbage") {
        std::cout << "\x89PNG\r\n\x1a\n" << std::flush;
        sleepForever();
    }
    if (mode == "noresult") {
        return 0;
    }
    if (mode == "longline") {
        send(ConsoleLine{std::string(20 * 1024, 'x')});
    }
    if (mode == "hang" || mode == "stubborn") {
        const std::string first = options.input.front() + " 1.epub";
        if (std::ofstream(first, std::ios::binary) << "first volume") {
            send(Placed{first});
        }
        if (options.format == "MOBI") {
            // Ended while the MOBI is patched: the name is claimed, KindleGen's file is set
            // aside beside it.
            const std::string mobi = options.input.front() + " 1.mobi";
            std::ofstream(mobi, std::ios::binary) << "half";
            send(Placed{mobi});
            std::ofstream(mobi + "_toclean", std::ios::binary) << "KindleGen's";
            tocleanOnStop = mobi + "_toclean";
        }
        if (options.delete_) {
            // The book is done and --delete's step begins; killed before a folder is all gone.
            send(SourceRemoving{});
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (const char* pidFile = std::getenv("IKM_FAKE_WORKER_PIDFILE")) {
            std::ofstream(pidFile) << child << "\n" << ::getpid() << "\n";
        }
        if (const char* marker = std::getenv("IKM_FAKE_WORKER_STOPPED")) {
            stoppedMarker = marker;
        }
        stopEvents = encodeEvent(Warning{"Conversion interrupted."}) + encodeEvent(End{});
        ::signal(SIGTERM, mode == "stubborn" ? SIG_IGN : onStop);
        send(ConsoleLine{"waiting"});
        sleepForever();
    }
    send(ProgressTick{"tick"});
    send(MessageRow{"Working on it", "info", false});
    if (mode == "flood") {
        for (int i = 0; i < 1000; ++i) {
            send(MessageRow{"row " + std::to_string(i), "warning", false});
        }
    }
    if (mode == "everything") {
        send(MessageRow{"replaced", "warning", true});
        send(Placed{"/x/book.epub"});
        send(Warning{"a warning"});
        send(Fault{"a fault", "trace line 1\ntrace line 2"});
        send(MobiStarted{});
        send(KindleGenFailed{23026, "Error(prcgen):E23026: too big", "/x/book.epub"});
        send(PatchFailed{"patch failed"});
        send(CoversUploading{});
    }
    if (mode == "kindlegen") {
        const std::string failure =
            std::getenv("IKM_FAKE_WORKER_KINDLEGEN") ? std::getenv("IKM_FAKE_WORKER_KINDLEGEN") : "1";
        const std::size_t colon = failure.find(':');
        send(MobiStarted{});
        send(KindleGenFailed{std::stoll(failure.substr(0, colon)),
                             colon == std::string::npos ? std::string() : failure.substr(colon + 1),
                             options.input.front() + ".epub"});
    }
    int n = 0;
    for (const std::string& input : options.input) {
        const std::string book = bookName(options, input);
        if (mode != "everything") {
            std::ofstream(book, std::ios::binary) << "book of " << input;
            send(Placed{book});
        }
        send(VolumeWritten{book, "uuid-" + std::to_string(++n), {}});
    }
    if (fused) {
        std::filesystem::remove_all(*fused);
    }
    send(End{});
    return mode == "badexit" ? 3 : 0;
}
