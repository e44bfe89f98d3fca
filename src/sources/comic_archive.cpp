#include "sources/comic_archive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>
#include <utility>

#include "startup/shared/ascii_case.h"
#include "startup/shared/cpu_count.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"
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
// The project documentation's section on 7-Zip.
constexpr const char* SEVENZIP_HELP_URL = "https://github.com/inkmason/inkmason#7-zip";

// Entries every extractor leaves out.
constexpr std::array<const char*, 4> SKIPPED_ENTRIES{"__MACOSX", ".DS_Store", "thumbs.db", "Thumbs.db"};

// 7-Zip types of single-stream compressors: 7-Zip would unpack only the inner stream
// (a .tar), so tar, which unpacks the whole tree, goes first.
constexpr std::array<std::string_view, 8> STREAM_TYPES{"GZIP",   "BZIP2", "XZ", "LZMA",
                                                       "LZMA86", "ZSTD",  "Z",  "LZIP"};

bool toolPresent(const std::string& tool) {
    const auto& tools = available_archive_tools();
    return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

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

}  // namespace

const std::vector<std::string>& available_archive_tools() {
    static const std::vector<std::string> tools = [] {
        std::vector<std::string> found;
        for (const char* name : {"tar", SEVENZIP, "unar", "unrar"}) {
            try {
                RunOptions quiet;
                quiet.captureStdout = true;
                quiet.captureStderr = true;
                subprocess_run({name}, quiet);
                found.push_back(name);
            } catch (const ProgramNotFound&) {
                // absent: not listed
            }
        }
        return found;
    }();
    return tools;
}

ComicArchive::ComicArchive(const fs::path& filepath) {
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
    if (toolPresent("unrar")) {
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
    try {
        const std::string& kind = type();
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
    if (toolPresent("unar")) {
        extractors.push_back(unarExtract(archive, targetText));
    }
#endif
    if (toolPresent("unrar")) {
        extractors.push_back(unrarExtract(archive, targetText));
    }

    RunOptions options;
    options.captureStdout = true;
    options.stderrToStdout = true;
    options.cwd = dirname_;
    options.stop = stop;
    bool missing = false;
    bool encrypted = false;
    // The target may already hold links (a fused target); no tool may write through them.
    containTree(target);
    for (const auto& extractor : extractors) {
        RunResult result;
        try {
            result = subprocess_run(extractor, options);
        } catch (const ProgramNotFound&) {
            missing = true;
            continue;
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

std::optional<pugi::xml_document> ComicArchive::extractMetadata() {
    const std::string xml = runOrFail(
        {SEVENZIP, "x", "-y", "-so", DUMMY_PASSWORD_SWITCH, toolFileName(basename_), "ComicInfo.xml"},
        dirname_, EXTRACTION_ERROR);
    std::optional<pugi::xml_document> document(std::in_place);
    const pugi::xml_parse_result parsed =
        document->load_buffer(xml.data(), xml.size(), COMICINFO_PARSE_OPTIONS);
    if (!parsed || !document->document_element()) {
        return std::nullopt;
    }
    return document;
}

}  // namespace ikm
