#pragma once
// The protocol between the GUI and the worker process that converts one job.
//
// Version 5. Both directions are UTF-8 text, one record per line ending in "\n". A line is a
// kind word followed by its fields, each after one tab. In a field, "\\" stands for a backslash,
// "\t" for a tab, "\n" for a line feed and "\r" for a carriage return; every other byte stands
// for itself, and no other escape exists.
//
// Towards the worker (its standard input): the resolved options record,
//     ikm-options <TAB> 5
//     <field> [<TAB> value]...      one line per field of Options, in a fixed order
//     end
// Booleans are 0 or 1, numbers are written without the process locale (doubles in their
// shortest exact form), an unset optional has no value, a list has one value per item, and the
// profile is written as profileData.name, .width, .height, .palette (one value per byte) and
// .gamma. Every field must appear exactly once.
//
// The worker converts the record's one input into a book. Started with the argument --fusion it
// fuses the record's inputs into a folder of its own, names it in a "fused" event and converts
// it in the same run, with the events of a job as for one input; the fused folder is the
// worker's and goes with it, the book is named after the first input.
//
// From the worker (its standard output): events, the first "hello <TAB> 5", the last "end".
//     console   text                    a console line of the job
//     progress  text                    "tick", a step count or a caption
//     message   text icon replace       a row of the message list (replace 0 or 1)
//     warning   text                    the job ended with a user warning
//     fault     message trace           the job ended with a fault
//     placed    path                    a file just put or claimed under a final name (a
//                                       book, a kept EPUB, a claimed or a patched MOBI); a job
//                                       ended from outside loses only what was placed
//     volume    path uuid warning...    one finished volume, in volume order
//     mobi                              the MOBI stage starts KindleGen
//     kindlegen code message epub       the first failing KindleGen run
//     patching                          every KindleGen run succeeded; the MOBI patches start
//     patch     text                    the MOBI header patch failed
//     covers                            covers are being written to a mounted Kindle
//     removing                          the book is done and its source is being deleted
//                                       (--delete): the job's files are all that will be left
//     fused     path                    the fused folder (--fusion only), before the job's
//                                       events
//     end                               the worker is done; nothing follows
// A worker that ends without "end" crashed or was killed. Labels on the progress channel come
// without the job prefix; the GUI adds it. A line may hold at most eventLineLimit(kind) bytes:
// a few KiB for most kinds, more for a volume, most for a fault's trace.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options/options.h"

namespace ikm {

// A record that does not follow the protocol: a bad kind, field count, escape or value.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace worker_event {

inline constexpr int VERSION = 5;

struct Hello {
    int version = VERSION;
    bool operator==(const Hello&) const = default;
};
struct ConsoleLine {
    std::string text;
    bool operator==(const ConsoleLine&) const = default;
};
struct ProgressTick {
    std::string text;
    bool operator==(const ProgressTick&) const = default;
};
struct MessageRow {
    std::string text;
    std::string icon;
    bool replace = false;
    bool operator==(const MessageRow&) const = default;
};
struct Warning {
    std::string text;
    bool operator==(const Warning&) const = default;
};
struct Fault {
    std::string message;
    std::string trace;
    bool operator==(const Fault&) const = default;
};
// The "volume" event: one volume of the book written under its final name (not ikm::Volume,
// the folder of pages it was packed from).
struct VolumeWritten {
    std::string path;
    std::string uuid;
    std::vector<std::string> warnings;
    bool operator==(const VolumeWritten&) const = default;
};
struct MobiStarted {
    bool operator==(const MobiStarted&) const = default;
};
struct KindleGenFailed {
    std::int64_t code = 0;
    std::string message;
    std::string epub;
    bool operator==(const KindleGenFailed&) const = default;
};
struct MobiPatching {
    bool operator==(const MobiPatching&) const = default;
};
struct PatchFailed {
    std::string text;
    bool operator==(const PatchFailed&) const = default;
};
struct CoversUploading {
    bool operator==(const CoversUploading&) const = default;
};
struct SourceRemoving {
    bool operator==(const SourceRemoving&) const = default;
};
struct Placed {
    std::string path;
    bool operator==(const Placed&) const = default;
};
struct Fused {
    std::string path;
    bool operator==(const Fused&) const = default;
};
struct End {
    bool operator==(const End&) const = default;
};

}  // namespace worker_event

using WorkerEvent =
    std::variant<worker_event::Hello, worker_event::ConsoleLine, worker_event::ProgressTick,
                 worker_event::MessageRow, worker_event::Warning, worker_event::Fault, worker_event::Placed,
                 worker_event::VolumeWritten, worker_event::MobiStarted, worker_event::KindleGenFailed,
                 worker_event::MobiPatching, worker_event::PatchFailed, worker_event::CoversUploading,
                 worker_event::SourceRemoving, worker_event::Fused, worker_event::End>;

// One line, with its "\n".
std::string encodeEvent(const WorkerEvent& event);
// One line, without its "\n". Throws ProtocolError; a Hello of another version is refused too.
WorkerEvent decodeEvent(std::string_view line);

// The whole options document, ending in "end\n". The fields the pipeline adds while a job
// runs are not part of it: a job starts without them.
std::string encodeOptions(const Options& options);
// Reads a whole options document (the final "\n" may be missing). Throws ProtocolError.
Options decodeOptions(std::string_view document);

// The longest line, "\n" excluded, that an event of `kind` may take; 0 for a kind that does not
// exist. Bounds what a reader holds of one event and what the window shows of it.
std::size_t eventLineLimit(std::string_view kind);

// Cuts a byte stream into lines. A line longer than its limit is refused as soon as it is, so a
// writer of garbage cannot make the reader hold more than the limit of one line.
class LineSplitter {
public:
    // The longest line any reader takes (a fault with its trace).
    static constexpr std::size_t MAX_LINE = 1024 * 1024;

    // Lines of worker events: each limited by eventLineLimit of its kind (the text before its
    // first tab); a kind that does not exist is refused once it is longer than any that does.
    LineSplitter();
    // Lines of any kind, each at most `maxLine` bytes.
    explicit LineSplitter(std::size_t maxLine);

    // The lines that `bytes` completes, without their "\n". Throws ProtocolError for a line over
    // its limit; the bytes fed so far are then dropped.
    std::vector<std::string> feed(std::string_view bytes);
    // The same, each line handed to onLine as it completes: the lines before one over its limit
    // are delivered before the ProtocolError.
    void feed(std::string_view bytes, const std::function<void(std::string&&)>& onLine);
    // Bytes after the last "\n" (a line the writer did not finish).
    const std::string& pending() const { return pending_; }

private:
    std::size_t limitOfPending() const;

    std::string pending_;
    std::size_t maxLine_ = 0;  // 0: by event kind
};

}  // namespace ikm
