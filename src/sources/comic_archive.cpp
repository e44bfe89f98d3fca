#include "sources/comic_archive.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "startup/shared/ascii_case.h"
#include "startup/shared/cpu_count.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"
#include "startup/shared/program_lookup.h"
#include "startup/shared/subprocess.h"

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

// The text after " = " of the first line containing "Type =", trailing blanks cut, upper-cased.
std::optional<std::string> typeFromListing(const std::string& listing) {
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        const std::string_view line(listing.data() + start, end - start);
        if (line.find("Type =") != std::string_view::npos) {
            const std::size_t eq = line.find(" = ");
            std::string value(eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 3));
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
                value.pop_back();
            }
            return asciiUpper(value);
        }
        start = end + 1;
    }
    return std::nullopt;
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

// Runs a tool in folder and returns its standard output; IoError(failure) when the tool is
// missing or reports an error.
std::string runOrFail(const Command& command, const fs::path& folder, const std::string& failure) {
    RunOptions options;
    options.captureStdout = true;
    options.captureStderr = true;
    options.cwd = folder;
    RunResult result;
    try {
        result = subprocess_run(command, options);
    } catch (const ProgramNotFound&) {
        throw IoError(failure);
    }
    if (result.status != 0) {
        throw IoError(failure);
    }
    return std::move(result.out);
}

// ---- Weighing an archive before and while it is unpacked ----

// Kept free on the temporary file system, so that the job and others can still write.
constexpr std::uintmax_t SPACE_RESERVE = 16ull << 20;
// What an extraction may write beyond the declared total (folder entries, rounding).
constexpr std::uintmax_t DECLARED_SLACK = 16ull << 20;
// Each tool gets this long plus one second per MiB of archive.
constexpr std::chrono::seconds BASE_TIME{60};
constexpr std::chrono::milliseconds WATCH_INTERVAL{50};

struct ZipEntry {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;  // of the local header and the compressed data, at least
};

struct ZipDirectory {
    std::uint64_t total = 0;  // uncompressed bytes of every entry
    bool overlapping = false;
};

std::uint64_t little(const std::string& d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

std::string readRange(std::ifstream& in, std::uint64_t offset, std::uint64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The central directory of a ZIP file, as the tools that trust it (unar) would unpack it: the
// sum of the entries' sizes, and whether two entries claim the same bytes of the file (the
// overlapping-entry bomb: hundreds of entries over one stream). None when the file has no
// readable central directory.
std::optional<ZipDirectory> readZipDirectory(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!in || ec || size < 22) {
        return std::nullopt;
    }
    const std::uint64_t tailStart = size > 65557 ? size - 65557 : 0;
    const std::string tail = readRange(in, tailStart, size - tailStart);
    std::size_t eocd = std::string::npos;
    for (std::size_t at = tail.size() >= 22 ? tail.size() - 22 : 0;; --at) {
        if (tail.compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
        if (at == 0) {
            break;
        }
    }
    if (eocd == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t count = little(tail, eocd + 10, 2);
    std::uint64_t cdSize = little(tail, eocd + 12, 4);
    std::uint64_t cdOffset = little(tail, eocd + 16, 4);
    const std::uint64_t eocdPos = tailStart + eocd;
    std::uint64_t cdEnd = eocdPos;
    if ((count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) && eocd >= 20 &&
        tail.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
        const std::uint64_t record = little(tail, eocd - 20 + 8, 8);
        const std::string z64 = readRange(in, record, 56);
        if (z64.size() < 56 || z64.compare(0, 4, "PK\x06\x06") != 0) {
            return std::nullopt;
        }
        count = little(z64, 32, 8);
        cdSize = little(z64, 40, 8);
        cdOffset = little(z64, 48, 8);
        cdEnd = record;
    }
    // Data before the archive (a self-extractor) shifts every offset by the same amount.
    if (cdSize > cdEnd || cdOffset > cdEnd - cdSize || cdSize > (256ull << 20)) {
        return std::nullopt;
    }
    const std::uint64_t shift = cdEnd - cdSize - cdOffset;
    const std::string cd = readRange(in, cdEnd - cdSize, cdSize);
    ZipDirectory directory;
    std::vector<ZipEntry> entries;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count && at + 46 <= cd.size(); ++i) {
        if (cd.compare(at, 4, "PK\x01\x02") != 0) {
            break;
        }
        std::uint64_t packed = little(cd, at + 20, 4);
        std::uint64_t unpacked = little(cd, at + 24, 4);
        const std::size_t nameLength = static_cast<std::size_t>(little(cd, at + 28, 2));
        const std::size_t extraLength = static_cast<std::size_t>(little(cd, at + 30, 2));
        const std::size_t commentLength = static_cast<std::size_t>(little(cd, at + 32, 2));
        std::uint64_t offset = little(cd, at + 42, 4);
        const std::size_t extra = at + 46 + nameLength;
        if (extra + extraLength > cd.size()) {
            break;
        }
        // The ZIP64 field holds, in this order, only the values that are 0xFFFFFFFF above.
        for (std::size_t e = extra; e + 4 <= extra + extraLength;) {
            const std::uint64_t id = little(cd, e, 2);
            const std::size_t length = static_cast<std::size_t>(little(cd, e + 2, 2));
            if (id == 0x0001) {
                std::size_t v = e + 4;
                const std::size_t stop = std::min(e + 4 + length, extra + extraLength);
                for (std::uint64_t* field : {&unpacked, &packed, &offset}) {
                    if (*field == 0xFFFFFFFF && v + 8 <= stop) {
                        *field = little(cd, v, 8);
                        v += 8;
                    }
                }
            }
            e += 4 + length;
        }
        directory.total += unpacked;
        const std::uint64_t start = offset + shift;
        entries.push_back({start, start + 30 + nameLength + packed});
        at = extra + extraLength + commentLength;
    }
    std::sort(entries.begin(), entries.end(),
              [](const ZipEntry& a, const ZipEntry& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].offset < entries[i - 1].end) {
            directory.overlapping = true;
        }
    }
    return directory;
}

bool startsLikeZip(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return in.gcount() == 4 && std::string_view(head, 4) == std::string_view("PK\x03\x04", 4);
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

// Bytes of the regular files below root (apparent sizes); what cannot be read counts as 0.
std::uintmax_t treeBytes(const fs::path& root) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code statError;
        if (it->is_regular_file(statError)) {
            const std::uintmax_t bytes = it->file_size(statError);
            if (!statError) {
                total += bytes;
            }
        }
    }
    return total;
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

enum class Stop { None, Space, Time };

// Runs one extraction tool while watching the target: the tool is killed as soon as the
// target has grown by more than `budget` bytes, the file system's free space falls below the
// reserve, or `time` has passed. The files it wrote stay.
std::pair<RunResult, Stop> runWatched(const Command& command, const RunOptions& options,
                                      const fs::path& target, std::uintmax_t budget,
                                      std::chrono::steady_clock::duration time) {
    const std::uintmax_t before = treeBytes(target);
    ChildProcess child(command, options);
    std::atomic<Stop> stop{Stop::None};
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (!done.load()) {
            std::this_thread::sleep_for(WATCH_INTERVAL);
            if (done.load()) {
                break;
            }
            if (options.stop.stop_requested()) {  // the job's own stop: the caller reports it
                child.kill();
                break;
            }
            Stop reason = Stop::None;
            if (std::chrono::steady_clock::now() > deadline) {
                reason = Stop::Time;
            } else if (const std::uintmax_t now = treeBytes(target);
                       availableBytes(target) < SPACE_RESERVE || (now > before && now - before > budget)) {
                reason = Stop::Space;
            }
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
        const std::uintmax_t after = treeBytes(target);
        if (after > before && after - before > budget) {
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

ComicArchive::ComicArchive(const fs::path& filepath, std::vector<std::string> tools)
    : tools_(std::move(tools)) {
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
    std::vector<std::vector<std::string>> commands{
        {SEVENZIP, "l", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)}};
    if (hasTool("unrar")) {
        commands.push_back({"unrar", "l", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)});
    }
    RunOptions options;
    options.captureStdout = true;
    options.captureStderr = true;
    options.cwd = dirname_;
    for (const auto& command : commands) {
        RunResult result;
        try {
            result = subprocess_run(command, options);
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
    const std::string archive = toolFileName(basename_);
    const std::string targetText = target.string();

    bool streamOnly = false;
    bool zipType = false;
    try {
        const std::string& kind = type();
        zipType = kind == "ZIP";
        streamOnly = std::find(STREAM_TYPES.begin(), STREAM_TYPES.end(), kind) != STREAM_TYPES.end();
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

    // Weigh the archive first: what its listing declares must fit into the free space, and
    // no tool may write much more than that.
    std::optional<std::uint64_t> declared;
    if (!streamOnly) {  // a compressed stream lists its size modulo 4 GiB: no bound
        try {
            RunOptions listing = options;
            listing.stderrToStdout = false;
            listing.captureStderr = true;
            declared = listedTotal(
                subprocess_run({SEVENZIP, "l", "-slt", "-y", DUMMY_PASSWORD_SWITCH, archive}, listing).out);
        } catch (const ProgramNotFound&) {
            // the extractors report for themselves
        }
    }
    // A bomb's listing may fail (7-Zip sees the broken headers), so the signature counts too.
    const std::optional<ZipDirectory> zip =
        zipType || startsLikeZip(filepath_) ? readZipDirectory(filepath_) : std::nullopt;
    if (zip) {
        declared = std::max(declared.value_or(0), zip->total);
    }
    const std::uintmax_t available = availableBytes(target);
    const std::uintmax_t room = available > SPACE_RESERVE ? available - SPACE_RESERVE : 0;
    if (declared && *declared > room) {
        throw IoError(SPACE_ERROR);
    }
    if (zip && zip->overlapping) {
        throw IoError(OVERLAP_ERROR);
    }
    const std::uintmax_t budget =
        declared ? std::min<std::uintmax_t>(room, *declared + *declared / 20 + DECLARED_SLACK) : room;
    std::error_code sizeError;
    const std::uintmax_t archiveBytes = fs::file_size(filepath_, sizeError);
    const auto time = BASE_TIME + std::chrono::seconds(sizeError ? 0 : archiveBytes >> 20);

    bool missing = false;
    bool encrypted = false;
    // The target may already hold links (a fused target); no tool may write through them.
    containTree(target);
    for (const auto& extractor : extractors) {
        std::pair<RunResult, Stop> run;
        try {
            run = runWatched(extractor, options, target, budget, time);
        } catch (const ProgramNotFound&) {
            missing = true;
            continue;
        }
        const auto& [result, stopped] = run;
        // A tool that filled the disk or ran out of time leaves nothing for the next one.
        if (stopped == Stop::Space && !stop.stop_requested()) {
            throw IoError(SPACE_ERROR);
        }
        if (stopped == Stop::Time) {
            throw IoError(TIME_ERROR);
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
              "Failed to add the file.");
}

void ComicArchive::removeFile(const std::string& name) {
    const std::string& kind = type();
    if (kind == "RAR" || kind == "RAR5") {
        throw NotSupported("RAR archives cannot be written.");
    }
    // Names are matched with letter case (7-Zip's default elsewhere than on Linux differs) and
    // without recursion, so that only the top-level entry goes.
    runOrFail({SEVENZIP, "d", "-y", "-ssc", "-r-", toolFileName(basename_), name}, dirname_,
              "Failed to remove the file.");
}

std::vector<std::string> ComicArchive::metadataEntries() {
    const std::string listing =
        runOrFail({SEVENZIP, "l", "-slt", "-y", DUMMY_PASSWORD_SWITCH, toolFileName(basename_)}, dirname_,
                  EXTRACTION_ERROR);
    if (!type_) {
        type_ = typeFromListing(listing);  // the same listing names the archive's type
    }
    std::vector<std::string> names;
    const std::size_t entries = listing.find("\n----------\n");
    if (entries == std::string::npos) {
        return names;
    }
    // One block of "Key = value" lines per entry, each starting with its path.
    std::optional<std::string> path;
    bool folder = false;
    const auto close = [&] {
        if (path && !folder && path->find('/') == std::string::npos && isComicInfoName(*path)) {
            names.push_back(*path);
        }
        path.reset();
        folder = false;
    };
    std::size_t start = entries + 12;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            end = listing.size();
        }
        std::string_view line(listing.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with("Path = ")) {
            close();
            path = std::string(line.substr(7));
        } else if (line == "Folder = +") {
            folder = true;
        }
        start = end + 1;
    }
    close();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The exact name wins over every other spelling.
    const auto exact = std::find(names.begin(), names.end(), COMICINFO_NAME);
    if (exact != names.end()) {
        std::rotate(names.begin(), exact, exact + 1);
    }
    return names;
}

std::optional<pugi::xml_document> ComicArchive::extractMetadata() {
    const std::vector<std::string> names = metadataEntries();
    if (names.empty()) {
        return std::nullopt;
    }
    const std::string archive = toolFileName(basename_);
    // Names match with letter case ("-ssc"), so that of two spellings only the chosen one comes
    // out. unar reads the RAR files that a 7-Zip without the RAR codec lists but cannot unpack.
    std::vector<Command> readers{
        {SEVENZIP, "x", "-y", "-so", "-ssc", "-r-", DUMMY_PASSWORD_SWITCH, archive, names.front()}};
    if (hasTool("unar")) {
        readers.push_back({"unar", "-q", "-o", "-", "-p", "X", archive, names.front()});
    }
    std::string xml;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        try {
            xml = runOrFail(readers[i], dirname_, EXTRACTION_ERROR);
            break;
        } catch (const IoError&) {
            if (i + 1 == readers.size()) {
                throw;
            }
        }
    }
    std::optional<pugi::xml_document> document(std::in_place);
    const pugi::xml_parse_result parsed =
        document->load_buffer(xml.data(), xml.size(), COMICINFO_PARSE_OPTIONS);
    if (!parsed || !document->document_element()) {
        return std::nullopt;
    }
    return document;
}

}  // namespace ikm
