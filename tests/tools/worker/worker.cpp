// A stand-in for the program in worker mode, for tests of the GUI's side of the worker
// protocol. It reads the options document from standard input and writes events to standard
// output. IKM_FAKE_WORKER chooses a behaviour; without it, the first input's name before its
// first dot does ("crash.cbz" crashes), and any other name means ok:
//   ok (default)  a console line naming the title and inputs, a step count of 2 with its two
//                 ticks, a message row, one volume per input ("<input>.epub", written with the
//                 text "book of <input>"), end
//   everything    one event of every kind, then end
//   crash         some events, then kills itself (SIGKILL) mid-job
//   garbage       some events, then bytes that are no event, then sleeps (to be killed)
//   noresult      some events, then exits with status 0 without "end"
//   hang          writes a first volume "<input> 1.epub" and tells it placed (and with --delete
//                 says the source is being removed; it leaves a half-copied book under its private name, and
//                 for MOBI the files of a MOBI being patched), starts a
//                 grandchild that sleeps, writes its process id to the file named by IKM_FAKE_WORKER_PIDFILE,
//                 then sleeps (for abort tests)
//   kindlegen     like ok, but the MOBI stage starts and KindleGen fails with the code and the
//                 message in IKM_FAKE_WORKER_KINDLEGEN ("CODE" or "CODE:MESSAGE")
// Options that cannot be read give a fault event and end.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "pipeline/worker_protocol.h"
#include "startup/shared/claim_file.h"

namespace {

using namespace ikm;
using namespace ikm::worker_event;

void send(const WorkerEvent& event) { std::cout << encodeEvent(event) << std::flush; }

[[noreturn]] void sleepForever() {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::exit(3);
}

}  // namespace

int main() {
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
    send(ConsoleLine{"title " + options.title + " inputs" + inputs});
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
    if (mode == "hang") {
        const std::string first = options.input.front() + " 1.epub";
        if (std::ofstream(first, std::ios::binary) << "first volume") {
            send(Placed{first});
        }
        // Killed while the next book is copied in under its private name.
        std::ofstream(std::filesystem::path(options.input.front()).parent_path() /
                          (partFilePrefix(::getpid()) + "Ab12Cd"),
                      std::ios::binary)
            << "half a book";
        if (options.format == "MOBI") {
            // Ended while the MOBI is patched: KindleGen's file is set aside, the patched one
            // half-written.
            const std::string mobi = options.input.front() + " 1.mobi";
            std::ofstream(mobi + "_toclean", std::ios::binary) << "KindleGen's";
            std::ofstream(mobi, std::ios::binary) << "half";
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
            std::ofstream(pidFile) << child << "\n";
        }
        send(ConsoleLine{"waiting"});
        sleepForever();
    }
    send(ProgressTick{"tick"});
    send(MessageRow{"Working on it", "info", false});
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
        if (mode != "everything") {
            std::ofstream(input + ".epub", std::ios::binary) << "book of " << input;
        }
        send(Volume{input + ".epub", "uuid-" + std::to_string(++n), {}});
    }
    send(End{});
    return 0;
}
