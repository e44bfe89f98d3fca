#include "sources/comic_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sources/zip_directory.h"
#include "sources/zip_reader.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/cpu_count.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"
#include "startup/shared/temp_folder.h"
#include "startup/shared/unique_fd.h"

namespace ikm {

namespace fs = std::filesystem;

#ifdef __APPLE__
const char* const SEVENZIP = "7zz";
#else
const char* const SEVENZIP = "7z";
#endif
const char* const EXTRACTION_ERROR = "Failed to extract archive. Try extracting file outside of IKM.";

namespace {

// Given to every listing and extraction so that an encrypted archive fails at once
// instead of waiting for a password on standard input.
constexpr const char* DUMMY_PASSWORD_SWITCH = "-pX";

constexpr const char* ENCRYPTED_ERROR = "Failed to extract archive. The archive is encrypted.";
constexpr const char* NOT_EXTRACTED_ERROR =
    "Failed to extract archive. The archive holds entries that lead outside its folder.";
constexpr const char* SPACE_ERROR =
    "Failed to extract archive. The archive expands to more than the free space.";
constexpr const char* OVERLAP_ERROR =
    "Failed to extract archive. Its entries share their data, as only a ZIP bomb does.";
constexpr const char* TIME_ERROR = "Failed to extract archive. The extraction takes too long.";
constexpr const char* TOOL_TIME_ERROR = "Failed to read archive. The archive tool takes too long.";
constexpr const char* LISTING_ERROR = "Failed to read archive. Its list of entries is too long.";
constexpr const char* LINK_ERROR =
    "Failed to extract archive. The archive holds links, which IKM does not unpack.";
constexpr const char* FOLDER_METADATA_ERROR =
    "Failed to save metadata. The archive holds a folder named ComicInfo.xml.";
constexpr const char* CHECK_ERROR = "Failed to save metadata. The edited archive did not pass its check.";
// The project documentation's section on 7-Zip.
constexpr const char* SEVENZIP_HELP_URL = "https://github.com/inkmason/inkmason#7-zip";

// Entries every extractor leaves out.
constexpr std::array<const char*, 4> SKIPPED_ENTRIES{"__MACOSX", ".DS_Store", "thumbs.db", "Thumbs.db"};

// 7-Zip types of single-stream compressors: 7-Zip would unpack only the inner stream
// (a .tar), so tar, which unpacks the whole tree, goes first.
constexpr std::array<std::string_view, 8> STREAM_TYPES{"GZIP",   "BZIP2", "XZ", "LZMA",
                                                       "LZMA86", "ZSTD",  "Z",  "LZIP"};

// The file name as given to a tool: names that a tool would read as an option
// ("-x.cbz") or as a 7-Zip list file ("@x.cbz") get a "./" in front.
std::string toolFileName(const std::string& basename) {
    if (!basename.empty() && (basename.front() == '-' || basename.front() == '@')) {
        return "./" + basename;
    }
    return basename;
}

// Calls fn with each line of text, without its "\n" (and a "\r" before it); stops when fn returns
// false.
template <typename LineFn>
void forEachLine(std::string_view text, LineFn&& fn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!fn(line) || end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

// The text after " = " of the first line containing "Type =", trailing blanks cut, upper-cased.
std::optional<std::string> typeFromListing(const std::string& listing) {
    std::optional<std::string> type;
    forEachLine(listing, [&type](std::string_view line) {
        if (line.find("Type =") == std::string_view::npos) {
            return true;
        }
        const std::size_t eq = line.find(" = ");
        std::string value(eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 3));
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
            value.pop_back();
        }
        type = asciiUpper(value);
        return false;
    });
    return type;
}

bool reportsEncryption(const std::string& output) {
    return output.find("Wrong password") != std::string::npos ||
           output.find("requires a password") != std::string::npos ||
           output.find("encrypted archive") != std::string::npos;
}

bool startsWithFolder(const fs::path& p, const fs::path& folder) {
    auto it = p.begin();
    for (const auto& part : folder) {
        if (part.empty()) {
            continue;  // a trailing separator of folder
        }
        if (it == p.end() || *it != part) {
            return false;
        }
        ++it;
    }
    return true;
}

// Makes the tree below root safe to use: every symbolic link and every entry that is neither a
// regular file nor a folder is removed (without following it), folders get owner access so that
// nothing stays hidden from the walk, and every remaining entry must resolve inside root.
// Runs before the first extractor and after every attempt, because every tool writes through a
// link that is already in the target. Throws IoError when the tree cannot be made safe.
void containTree(const fs::path& root) {
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
        }
        if (ec) {
            throw IoError(EXTRACTION_ERROR);
        }
        for (const auto& entry : entries) {
            const fs::file_status status = fs::symlink_status(entry, ec);
            if (ec) {
                throw IoError(EXTRACTION_ERROR);
            }
            if (fs::is_directory(status)) {
                folders.push_back(entry);
            } else if (!fs::is_regular_file(status)) {
                fs::remove(entry, ec);
                if (ec) {
                    throw IoError(NOT_EXTRACTED_ERROR);
                }
                continue;
            }
            const fs::path resolved = fs::weakly_canonical(entry, ec);
            if (ec || !startsWithFolder(resolved, root) || resolved == root) {
                throw IoError(NOT_EXTRACTED_ERROR);
            }
        }
    }
}

using Command = std::vector<std::string>;

Command sevenZipExtract(const std::string& archive, const std::string& target) {
    Command command{SEVENZIP, "x", "-y", DUMMY_PASSWORD_SWITCH};
    for (const char* skipped : SKIPPED_ENTRIES) {
        command.push_back(std::string("-xr!") + skipped);
    }
    // 7-Zip starts one thread per processor of the machine unless told otherwise.
    command.insert(command.end(), {"-mmt" + std::to_string(usableCpuCount()), "-o" + target, archive});
    return command;
}

Command tarExtract(const std::string& archive, const std::string& target) {
    Command command{"tar"};
    for (const char* skipped : SKIPPED_ENTRIES) {
        command.insert(command.end(), {"--exclude", skipped});
    }
    command.insert(command.end(), {"-xf", archive, "-C", target});
    return command;
}

Command unarExtract(const std::string& archive, const std::string& target) {
    return {"unar", archive, "-D", "-f", "-o", target};
}

Command unrarExtract(const std::string& archive, const std::string& target) {
    Command command{"unrar", "x", "-y", DUMMY_PASSWORD_SWITCH};
    for (const char* skipped : SKIPPED_ENTRIES) {
        command.push_back(std::string("-x") + skipped);
    }
    // Without a trailing separator unrar takes its last argument for a name to extract.
    command.insert(command.end(), {archive, target + "/"});
    return command;
}

// A tool run that passed its deadline or its output cap; extract() lets it through where it
// lets other listing failures pass.
class ToolLimitError : public IoError {
public:
    using IoError::IoError;
};

struct ToolRun {
    std::chrono::milliseconds time;
    std::size_t cap = 0;   // captured bytes, 0: none
    std::string capError;  // the message when the cap is passed
    bool stderrToStdout = false;
    std::stop_token stop;
};

// Runs a tool in folder with its output captured; ProgramNotFound when it cannot start,
// ToolLimitError past the deadline or the cap.
RunResult runTool(const Command& command, const fs::path& folder, const ToolRun& run) {
    RunOptions options;
    options.captureStdout = true;
    options.captureStderr = !run.stderrToStdout;
    options.stderrToStdout = run.stderrToStdout;
    options.cwd = folder;
    options.timeout = run.time;
    options.captureLimit = run.cap;
    options.processGroup = true;
    options.stop = run.stop;
    try {
        return subprocess_run(command, options);
    } catch (const ProcessLimitExceeded& e) {
        throw ToolLimitError(e.kind == ProcessLimitExceeded::Kind::Timeout ? TOOL_TIME_ERROR : run.capError);
    }
}

// Runs a tool and returns its standard output; IoError(failure) when the tool is missing or
// reports an error, ToolLimitError past a limit.
std::string runOrFail(const Command& command, const fs::path& folder, const ToolRun& run,
                      const std::string& failure) {
    RunResult result;
    try {
        result = runTool(command, folder, run);
    } catch (const ProgramNotFound&) {
        throw IoError(failure);
    }
    if (result.status != 0) {
        throw IoError(failure);
    }
    return std::move(result.out);
}

// A Unix mode as 7-Zip and tar print it ("drwxr-xr-x", "lrwxrwxrwx").
bool isModeText(std::string_view text) {
    return text.size() == 10 && std::string_view("-dlcbpsh").find(text[0]) != std::string_view::npos &&
           std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::string_view("rwxsStT-").find(c) != std::string_view::npos; });
}

// The entries of a technical 7-Zip listing ("l -slt"): one block of "Key = value" lines per
// entry after the "----------" line, each block starting with its path. Folders show as
// "Folder = +", or only through their attributes ("D", "drwx...") in 7z archives; links through
// a mode "l...", or a "Symbolic Link"/"Hard Link" value in tar archives.
std::vector<ArchiveEntry> parseListing(const std::string& listing) {
    std::vector<ArchiveEntry> entries;
    const std::size_t begin = listing.find("\n----------");
    if (begin == std::string::npos) {
        return entries;
    }
    const std::size_t first = listing.find('\n', begin + 1);
    if (first == std::string::npos) {
        return entries;
    }
    ArchiveEntry* entry = nullptr;
    forEachLine(std::string_view(listing).substr(first + 1), [&](std::string_view line) {
        if (line.starts_with("Path = ")) {
            entry = &entries.emplace_back();
            entry->path = std::string(line.substr(7));
            return true;
        }
        const std::size_t eq = line.find(" = ");
        if (!entry || eq == std::string_view::npos) {
            return true;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 3);
        if (key == "Folder") {
            entry->folder = entry->folder || value == "+";
        } else if (key == "Attributes" || key == "Mode") {
            // Windows letters ("D" folder, "A" archive...) and/or a Unix mode.
            std::size_t at = 0;
            while (at < value.size()) {
                const std::size_t blank = std::min(value.find(' ', at), value.size());
                const std::string_view token = value.substr(at, blank - at);
                at = blank + 1;
                if (isModeText(token)) {
                    entry->folder = entry->folder || token[0] == 'd';
                    entry->link = entry->link || token[0] == 'l' || token[0] == 'h';
                } else if (key == "Attributes" && !token.empty() &&
                           std::all_of(token.begin(), token.end(), [](char c) {
                               return std::isupper(static_cast<unsigned char>(c)) || c == '_';
                           })) {
                    entry->folder = entry->folder || token.find('D') != std::string_view::npos;
                }
            }
        } else if (key == "Symbolic Link" || key == "Hard Link") {
            entry->link = entry->link || !value.empty();
        }
        return true;
    });
    return entries;
}

// The entries of a verbose tar listing ("tar -tvf"): one line each, its mode first.
struct TarListing {
    std::uint64_t entries = 0;
    bool links = false;
};

TarListing parseTarListing(const std::string& listing) {
    TarListing result;
    forEachLine(listing, [&result](std::string_view line) {
        if (line.size() >= 10) {
            ++result.entries;
            result.links = result.links || line[0] == 'l' || line[0] == 'h';
        }
        return true;
    });
    return result;
}

bool isTopLevel(std::string_view path) { return withoutDotPrefix(path).find('/') == std::string_view::npos; }

// ---- Weighing an archive before and while it is unpacked ----

// Kept free on the temporary file system, so that the job and others can still write.
constexpr std::uintmax_t SPACE_RESERVE = 16ull << 20;
// What an extraction may write beyond the declared total (folder entries, rounding).
constexpr std::uintmax_t DECLARED_SLACK = 16ull << 20;
constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

std::string entriesError(std::uint64_t maxEntries) {
    return "Failed to extract archive. The archive holds more than " + std::to_string(maxEntries) +
           " entries.";
}

std::string metadataSizeError(std::size_t bytes) {
    return "Failed to read archive. Its ComicInfo.xml is larger than " + std::to_string(bytes >> 20) +
           " MiB.";
}

// The sum of the "Size = " lines of the entries in a technical 7-Zip listing; none without
// any entry.
std::optional<std::uint64_t> listedTotal(const std::string& listing) {
    const std::size_t entries = listing.find("\n----------");
    if (entries == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    bool any = false;
    for (std::size_t at = listing.find("\nSize = ", entries); at != std::string::npos;
         at = listing.find("\nSize = ", at + 1)) {
        std::uint64_t value = 0;
        for (std::size_t i = at + 8;
             i < listing.size() && std::isdigit(static_cast<unsigned char>(listing[i])); ++i) {
            value = value * 10 + static_cast<std::uint64_t>(listing[i] - '0');
        }
        total += value;
        any = true;
    }
    return any ? std::optional(total) : std::nullopt;
}

struct TreeWeight {
    std::uintmax_t bytes = 0;   // of the regular files (apparent sizes)
    std::uint64_t entries = 0;  // of every kind
};

// What lies below root; what cannot be read counts as nothing. The walk stops after
// maxEntries entries, so that a tree of a million empty files costs no more than that.
TreeWeight treeWeight(const fs::path& root, std::uint64_t maxEntries) {
    TreeWeight weight;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && weight.entries <= maxEntries; it.increment(ec)) {
        ++weight.entries;
        std::error_code statError;
        if (it->is_regular_file(statError)) {
            const std::uintmax_t bytes = it->file_size(statError);
            if (!statError) {
                weight.bytes += bytes;
            }
        }
    }
    return weight;
}

std::uintmax_t availableBytes(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    return ec ? 0 : info.available;
}

bool reportsNoSpace(const std::string& output) {
    return output.find("No space left") != std::string::npos ||
           output.find("not enough space") != std::string::npos ||
           output.find("Disk full") != std::string::npos;
}

enum class Stop { None, Space, Time, Entries };

// Runs one extraction tool while watching the target: the tool is killed as soon as the
// target has grown by more than `budget` bytes or `entries` entries, the file system's free
// space falls below the reserve, or `time` has passed. The files it wrote stay. The watch
// pauses at least as long as its last walk took, so that it never takes most of the time.
std::pair<RunResult, Stop> runWatched(const Command& command, const RunOptions& options,
                                      const fs::path& target, std::uintmax_t budget, std::uint64_t entries,
                                      std::chrono::steady_clock::duration time) {
    const TreeWeight start = treeWeight(target, std::numeric_limits<std::uint64_t>::max());
    const std::uintmax_t before = start.bytes;
    const std::uint64_t entryLimit = start.entries + entries;
    ChildProcess child(command, options);
    std::atomic<Stop> stop{Stop::None};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + time;
        std::chrono::steady_clock::duration pause = WATCH_INTERVAL;
        while (!done.load()) {
            std::this_thread::sleep_for(pause);
            if (done.load()) {
                break;
            }
            if (options.stop.stop_requested()) {  // the job's own stop: the caller reports it
                child.kill();
                break;
            }
            Stop reason = Stop::None;
            const auto walkStart = std::chrono::steady_clock::now();
            if (walkStart > deadline) {
                reason = Stop::Time;
            } else if (const TreeWeight now = treeWeight(target, entryLimit); now.entries > entryLimit) {
                reason = Stop::Entries;
            } else if (availableBytes(target) < SPACE_RESERVE ||
                       (now.bytes > before && now.bytes - before > budget)) {
                reason = Stop::Space;
            }
            pause = std::max<std::chrono::steady_clock::duration>(
                WATCH_INTERVAL, std::chrono::steady_clock::now() - walkStart);
            if (reason != Stop::None) {
                stop = reason;
                child.kill();
                break;
            }
        }
    });
    RunResult result;
    try {
        result = child.wait();
    } catch (...) {
        done = true;
        watcher.join();
        throw;
    }
    done = true;
    watcher.join();
    Stop reason = stop.load();
    if (reason == Stop::None) {
        // A fast tool may finish between two looks.
        const TreeWeight after = treeWeight(target, entryLimit);
        if (after.entries > entryLimit) {
            reason = Stop::Entries;
        } else if (after.bytes > before && after.bytes - before > budget) {
            reason = Stop::Space;
        } else if (result.status != 0 &&
                   (reportsNoSpace(result.out) || availableBytes(target) < SPACE_RESERVE)) {
            reason = Stop::Space;
        }
    }
    return {std::move(result), reason};
}

}  // namespace

bool isComicInfoName(std::string_view name) { return asciiLower(name) == "comicinfo.xml"; }

std::vector<std::string> available_archive_tools() {
    std::vector<std::string> found;
    for (const char* name : {"tar", SEVENZIP, "unar", "unrar"}) {
        if (findProgram(name)) {
            found.emplace_back(name);
        }
    }
    return found;
}

std::string_view withoutDotPrefix(std::string_view path) {
    while (path.starts_with("./")) {
        path.remove_prefix(2);
    }
    return path;
}

ComicArchive::ComicArchive(const fs::path& filepath, std::vector<std::string> tools, ArchiveLimits limits)
    : tools_(std::move(tools)), limits_(limits) {
    std::error_code ec;
    if (filepath.empty() || !fs::is_regular_file(filepath, ec)) {
        throw IoError("File not found.");
    }
    filepath_ = fs::absolute(filepath, ec);
    if (ec) {
        throw IoError("File not found.");
    }
    dirname_ = filepath_.parent_path();
    basename_ = filepath_.filename().string();
}

const std::string& ComicArchive::type() {
    if (type_) {
        return *type_;
    }
    if (ZipReader::open(filepath_, limits_.maxEntries)) {
        type_ = "ZIP";  // what 7-Zip calls every archive our reader takes
        return *type_;
    }
    std::vector<std::vector<std::string>> commands{
        {SEVENZIP, "l", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)}};
    if (hasTool("unrar")) {
        commands.push_back({"unrar", "l", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)});
    }
    const ToolRun run{timeLimit(), limits_.listingBytes, LISTING_ERROR};
    for (const auto& command : commands) {
        RunResult result;
        try {
            result = runTool(command, dirname_, run);
        } catch (const ProgramNotFound&) {
            continue;
        }
        if (result.status != 0) {
            continue;
        }
        if (auto found = typeFromListing(result.out)) {
            type_ = std::move(found);
            return *type_;
        }
    }
    throw IoError(EXTRACTION_ERROR);
}

fs::path ComicArchive::extract(const fs::path& targetdir, std::stop_token stop) {
    std::error_code ec;
    if (targetdir.empty() || !fs::is_directory(targetdir, ec)) {
        throw IoError("Target directory doesn't exist.");
    }
    const std::string name = asciiLower(basename_);
    for (const auto ext : IMAGE_TYPES) {
        if (name.ends_with(ext)) {
            throw UserWarning("Put images into folder and drag and drop folder into IKM window.");
        }
    }
    // The tools run in the archive's folder, so they get an absolute target; resolving its
    // links also makes the containment check below compare like with like.
    const fs::path target = fs::canonical(targetdir, ec);
    if (ec) {
        throw IoError("Target directory doesn't exist.");
    }
    // A ZIP our own reader takes needs no tool; one it gives back goes the tools' way.
    if (const std::unique_ptr<ZipReader> reader = ZipReader::open(filepath_, limits_.maxEntries)) {
        if (!type_) {
            type_ = "ZIP";
        }
        const std::uintmax_t available = availableBytes(target);
        const std::uintmax_t room = available > SPACE_RESERVE ? available - SPACE_RESERVE : 0;
        if (reader->directory().total > room) {
            throw IoError(SPACE_ERROR);
        }
        containTree(target);
        const ZipExtraction outcome = reader->extract(target, stop);
        if (outcome != ZipExtraction::Declined) {
            containTree(target);
            if (outcome == ZipExtraction::Stopped || stop.stop_requested()) {
                throw UserWarning("Conversion interrupted.");
            }
            return target;
        }
    }
    const std::string archive = toolFileName(basename_);
    const std::string targetText = target.string();

    bool streamOnly = false;
    bool zipType = false;
    try {
        const std::string& kind = type();
        zipType = kind == "ZIP";
        streamOnly = std::find(STREAM_TYPES.begin(), STREAM_TYPES.end(), kind) != STREAM_TYPES.end();
    } catch (const ToolLimitError&) {
        throw;
    } catch (const IoError&) {
        // the extractors report for themselves
    }
    std::vector<Command> extractors;
#ifdef __APPLE__
    extractors.push_back(unarExtract(archive, targetText));
#endif
    if (streamOnly) {
        extractors.push_back(tarExtract(archive, targetText));
        extractors.push_back(sevenZipExtract(archive, targetText));
    } else {
        extractors.push_back(sevenZipExtract(archive, targetText));
        extractors.push_back(tarExtract(archive, targetText));
    }
    // Extra fall-backs where present: 7-Zip builds without the RAR codec are common.
#ifndef __APPLE__
    if (hasTool("unar")) {
        extractors.push_back(unarExtract(archive, targetText));
    }
#endif
    if (hasTool("unrar")) {
        extractors.push_back(unrarExtract(archive, targetText));
    }

    RunOptions options;
    options.captureStdout = true;
    options.stderrToStdout = true;
    options.cwd = dirname_;
    options.stop = stop;
    options.captureLimit = limits_.listingBytes;
    options.processGroup = true;

    // Weigh the archive first: what its listing declares must fit into the free space, no tool
    // may write much more than that, and entries that are links or too many are refused here
    // rather than left to the extractors.
    const ToolRun listingRun{timeLimit(), limits_.listingBytes, LISTING_ERROR, false, stop};
    std::optional<std::uint64_t> declared;
    std::uint64_t listedEntries = 0;
    bool links = false;
    // A bomb's listing may fail (7-Zip sees the broken headers), so the signature counts too.
    const std::optional<ZipDirectory> zipRead =
        zipType || startsLikeZip(filepath_) ? readZipDirectory(filepath_, limits_.maxEntries) : std::nullopt;
    const bool isZip = zipRead.has_value();
    const ZipDirectory zip = zipRead.value_or(ZipDirectory{});
    listedEntries = zip.entries;
    links = zip.links;
    if (listedEntries <= limits_.maxEntries) {
        if (!streamOnly) {  // a compressed stream lists its size modulo 4 GiB: no bound
            try {
                const std::string listing =
                    runTool({SEVENZIP, "l", "-slt", "-y", DUMMY_PASSWORD_SWITCH, archive}, dirname_,
                            listingRun)
                        .out;
                declared = listedTotal(listing);
                const std::vector<ArchiveEntry> listed = parseListing(listing);
                listedEntries = std::max<std::uint64_t>(listedEntries, listed.size());
                links = links || std::any_of(listed.begin(), listed.end(),
                                             [](const ArchiveEntry& e) { return e.link; });
            } catch (const ProgramNotFound&) {
                // the extractors report for themselves
            }
        } else {
            // 7-Zip sees only the compressed stream; tar lists the tree inside it.
            try {
                const TarListing listed =
                    parseTarListing(runTool({"tar", "-tvf", archive}, dirname_, listingRun).out);
                listedEntries = std::max(listedEntries, listed.entries);
                links = links || listed.links;
            } catch (const ProgramNotFound&) {
                // the extractors report for themselves
            }
        }
    }
    if (stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");
    }
    if (listedEntries > limits_.maxEntries) {
        throw IoError(entriesError(limits_.maxEntries));
    }
    if (links) {
        throw IoError(LINK_ERROR);
    }
    if (isZip) {
        declared = std::max(declared.value_or(0), zip.total);
    }
    const std::uintmax_t available = availableBytes(target);
    const std::uintmax_t room = available > SPACE_RESERVE ? available - SPACE_RESERVE : 0;
    if (declared && *declared > room) {
        throw IoError(SPACE_ERROR);
    }
    if (zip.overlapping) {
        throw IoError(OVERLAP_ERROR);
    }
    const std::uintmax_t budget =
        declared ? std::min<std::uintmax_t>(room, *declared + *declared / 20 + DECLARED_SLACK) : room;
    const auto time = timeLimit();
    // Folders that the entries imply without listing them count as well.
    const std::uint64_t entryBudget = 2 * limits_.maxEntries;

    bool missing = false;
    bool encrypted = false;
    // The target may already hold links (a fused target); no tool may write through them.
    containTree(target);
    for (const auto& extractor : extractors) {
        std::pair<RunResult, Stop> run;
        try {
            run = runWatched(extractor, options, target, budget, entryBudget, time);
        } catch (const ProgramNotFound&) {
            missing = true;
            continue;
        } catch (const ProcessLimitExceeded&) {
            // A tool that reports endlessly is not unpacking a comic.
            containTree(target);
            throw IoError(EXTRACTION_ERROR);
        }
        const auto& [result, stopped] = run;
        // A tool that filled the disk or ran out of time leaves nothing for the next one.
        if (stopped == Stop::Space && !stop.stop_requested()) {
            throw IoError(SPACE_ERROR);
        }
        if (stopped == Stop::Time) {
            throw IoError(TIME_ERROR);
        }
        if (stopped == Stop::Entries) {
            throw IoError(entriesError(limits_.maxEntries));
        }
        // Also after a failure: the next tool must not write through a link this one left.
        containTree(target);
        if (stop.stop_requested()) {
            throw UserWarning("Conversion interrupted.");
        }
        if (result.status == 0) {
            return target;
        }
        encrypted = encrypted || reportsEncryption(result.out);
    }
    if (encrypted) {
        throw IoError(ENCRYPTED_ERROR);
    }
    if (missing) {
        throw IoError(std::string("Extraction failed, install <a href=\"") + SEVENZIP_HELP_URL +
                      "\">specialized extraction software.</a>  ");
    }
    throw IoError(EXTRACTION_ERROR);
}

bool ComicArchive::hasTool(std::string_view tool) const {
    return std::find(tools_.begin(), tools_.end(), tool) != tools_.end();
}

std::chrono::milliseconds ComicArchive::timeLimit() const {
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(filepath_, ec);
    return limits_.baseTime + limits_.timePerMiB * static_cast<std::int64_t>(ec ? 0 : bytes >> 20);
}

void ComicArchive::addFile(const fs::path& sourcefile) {
    const std::string& kind = type();
    if (kind == "RAR" || kind == "RAR5") {
        throw NotSupported("RAR archives cannot be written.");
    }
    std::error_code ec;
    const fs::path file = fs::absolute(sourcefile, ec);
    if (ec || !fs::is_regular_file(file, ec)) {
        throw IoError("Failed to add the file.");
    }
    // No dummy password here: 7-Zip would encrypt the new entry with it.
    runOrFail({SEVENZIP, "a", "-y", toolFileName(basename_), file.string()}, dirname_,
              {timeLimit(), limits_.listingBytes, LISTING_ERROR}, "Failed to add the file.");
}

void ComicArchive::removeFile(const std::string& name) {
    const std::string& kind = type();
    if (kind == "RAR" || kind == "RAR5") {
        throw NotSupported("RAR archives cannot be written.");
    }
    const ToolRun run{timeLimit(), limits_.listingBytes, LISTING_ERROR};
    if (kind == "TAR") {
        // 7-Zip reads "./name" as "name" and cannot delete the entry tar keeps under "./name";
        // tar matches the member name exactly and, told so, leaves a folder's contents alone.
        runOrFail(
            {"tar", "--delete", "--no-recursion", "--no-wildcards", "-f", toolFileName(basename_), name},
            dirname_, run, "Failed to remove the file.");
        return;
    }
    // Names are matched with letter case (7-Zip's default elsewhere than on Linux differs) and
    // without recursion. A name matches the entries below a folder of that name too: those
    // are excluded, so that only the file goes.
    runOrFail({SEVENZIP, "d", "-y", "-ssc", "-r-", toolFileName(basename_), name, "-x!" + name + "/*"},
              dirname_, run, "Failed to remove the file.");
}

std::vector<ArchiveEntry> ComicArchive::entries() {
    const std::string listing =
        runOrFail({SEVENZIP, "l", "-slt", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)}, dirname_,
                  {timeLimit(), limits_.listingBytes, LISTING_ERROR}, EXTRACTION_ERROR);
    if (!type_) {
        type_ = typeFromListing(listing);  // the same listing names the archive's type
    }
    return parseListing(listing);
}

namespace {

std::vector<std::string> metadataNames(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> names;
    for (const ArchiveEntry& entry : entries) {
        if (!entry.folder && !entry.link && isTopLevel(entry.path) &&
            isComicInfoName(withoutDotPrefix(entry.path))) {
            names.push_back(entry.path);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The exact name wins over every other spelling.
    const auto exact = std::find(names.begin(), names.end(), COMICINFO_NAME);
    if (exact != names.end()) {
        std::rotate(names.begin(), exact, exact + 1);
    }
    return names;
}

// True when the entries hold a top-level folder of that exact name, listed or implied by
// an entry below it.
bool holdsFolder(const std::vector<ArchiveEntry>& entries, std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [name](const ArchiveEntry& entry) {
        const std::string_view path = withoutDotPrefix(entry.path);
        return (entry.folder && path == name) ||
               (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
    });
}

std::vector<std::string> sortedPaths(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const ArchiveEntry& entry : entries) {
        paths.push_back(entry.path + (entry.folder ? "/" : ""));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        throw IoError("Failed to add the file.");
    }
    return bytes;
}

void syncPath(const fs::path& path, int flags) {
    const UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        throw IoError("Failed to save " + path.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

namespace {

// The entries as our reader lists them, in the form of a tool's listing.
std::vector<ArchiveEntry> listedEntries(const ZipReader& reader) {
    std::vector<ArchiveEntry> entries;
    for (const ZipMember& member : reader.members()) {
        entries.push_back({member.path, member.folder, false});
    }
    return entries;
}

}  // namespace

std::vector<std::string> ComicArchive::metadataEntries() {
    if (const std::unique_ptr<ZipReader> reader = ZipReader::open(filepath_, limits_.maxEntries)) {
        return metadataNames(listedEntries(*reader));
    }
    return metadataNames(entries());
}

void ComicArchive::replaceMetadata(const fs::path& file) {
    // The archive itself, not a link to it: the link stays and its target gets the edit.
    std::error_code ec;
    const fs::path original = fs::canonical(filepath_, ec);
    if (ec) {
        throw IoError("File not found.");
    }
    ComicArchive archive(original, tools_, limits_);
    const std::string& kind = archive.type();
    if (kind == "RAR" || kind == "RAR5") {
        throw NotSupported("RAR archives cannot be written.");
    }
    const std::vector<ArchiveEntry> before = archive.entries();
    // A file added beside a folder of its own name leaves an archive no tool unpacks.
    if (holdsFolder(before, COMICINFO_NAME)) {
        throw IoError(FOLDER_METADATA_ERROR);
    }
    if (::access(original.c_str(), W_OK) != 0) {
        throw IoError("Failed to save metadata. " + original.string() + " is read-only.");
    }
    const std::string xml = fileBytes(file);
    struct stat originalStat {};
    if (::stat(original.c_str(), &originalStat) != 0) {
        throw IoError("File not found.");
    }

    // The copy lives in a private folder beside the archive: the rename over the archive stays
    // on one file system, and what the tool leaves there (its own temporary files) goes with
    // the folder.
    std::optional<TempFolder> folder;
    try {
        folder.emplace(original.parent_path(), ".ikm-save-");
    } catch (const std::exception& e) {
        throw IoError(std::string("Failed to save metadata. ") + e.what());
    }
    const fs::path copy = folder->path() / original.filename();
    fs::copy_file(original, copy, ec);
    if (ec) {
        throw IoError("Failed to save metadata. " + ec.message());
    }
    ComicArchive edit(copy, tools_, limits_);
    edit.type_ = kind;
    const std::vector<std::string> names = metadataNames(before);
    std::vector<std::string> expected;
    for (const ArchiveEntry& entry : before) {
        expected.push_back(entry.path + (entry.folder ? "/" : ""));
    }
    for (const std::string& name : names) {
        if (name != COMICINFO_NAME) {
            edit.removeFile(name);
            expected.erase(std::find(expected.begin(), expected.end(), name));
        }
    }
    if (std::find(expected.begin(), expected.end(), COMICINFO_NAME) == expected.end()) {
        expected.emplace_back(COMICINFO_NAME);
    }
    std::sort(expected.begin(), expected.end());
    edit.addFile(file);

    // Every other entry is still there, the metadata file is ours, and the tool reads it all.
    if (sortedPaths(edit.entries()) != expected || edit.readEntry(COMICINFO_NAME) != xml) {
        throw IoError(CHECK_ERROR);
    }
    runOrFail({SEVENZIP, "t", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(edit.basename_)}, edit.dirname_,
              {timeLimit(), limits_.listingBytes, LISTING_ERROR}, CHECK_ERROR);

    if (::chmod(copy.c_str(), originalStat.st_mode & 07777) != 0) {
        throw IoError("Failed to save metadata. " + std::string(std::strerror(errno)));
    }
    // Owner and group as before where we may set them (a user may not give a file away).
    [[maybe_unused]] const int owned = ::chown(copy.c_str(), originalStat.st_uid, originalStat.st_gid);
    syncPath(copy, O_RDONLY);
    if (::rename(copy.c_str(), original.c_str()) != 0) {
        throw IoError("Failed to save metadata. " + std::string(std::strerror(errno)));
    }
    syncPath(original.parent_path(), O_RDONLY | O_DIRECTORY);
    type_ = kind;
}

std::string ComicArchive::readEntry(const std::string& name) {
    const std::string archive = toolFileName(basename_);
    const ToolRun run{timeLimit(), limits_.metadataBytes, metadataSizeError(limits_.metadataBytes)};
    // Names match with letter case ("-ssc"), so that of two spellings only the chosen one comes
    // out, and what lies below a folder of the same name stays in. unar reads the RAR files
    // that a 7-Zip without the RAR codec lists but cannot unpack.
    std::vector<Command> readers{{SEVENZIP, "x", "-y", "-so", "-ssc", "-r-", DUMMY_PASSWORD_SWITCH, archive,
                                  name, "-x!" + name + "/*"}};
    if (hasTool("unar")) {
        readers.push_back({"unar", "-q", "-o", "-", "-p", "X", archive, name});
    }
    for (std::size_t i = 0;; ++i) {
        try {
            return runOrFail(readers[i], dirname_, run, EXTRACTION_ERROR);
        } catch (const ToolLimitError&) {
            throw;
        } catch (const IoError&) {
            if (i + 1 == readers.size()) {
                throw;
            }
        }
    }
}

std::optional<pugi::xml_document> ComicArchive::extractMetadata() {
    const std::unique_ptr<ZipReader> reader = ZipReader::open(filepath_, limits_.maxEntries);
    const std::vector<std::string> names = reader ? metadataNames(listedEntries(*reader)) : metadataEntries();
    if (names.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> own;
    if (reader) {
        for (const ZipMember& member : reader->members()) {
            if (member.path == names.front() && member.size > limits_.metadataBytes) {
                throw IoError(metadataSizeError(limits_.metadataBytes));
            }
        }
        own = reader->read(names.front());
    }
    const std::string xml = own ? std::move(*own) : readEntry(names.front());
    std::optional<pugi::xml_document> document(std::in_place);
    const pugi::xml_parse_result parsed =
        document->load_buffer(xml.data(), xml.size(), COMICINFO_PARSE_OPTIONS);
    if (!parsed || !document->document_element()) {
        return std::nullopt;
    }
    return document;
}

}  // namespace ikm
