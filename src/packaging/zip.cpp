#include "packaging/zip.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "packaging/zip_writer.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"
#include "startup/shared/sweep.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MIMETYPE = "application/epub+zip";

// Page images are already compressed: Deflate would win about 1 % for six times the time, so
// they are stored. Text entries (documents, style sheets, ComicInfo.xml) are deflated.
ZipMethod methodFor(const fs::path& file) {
    return isImageExtension(file.extension().string()) ? ZipMethod::Store : ZipMethod::Deflate;
}

void stopPoint(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw UserWarning("Conversion interrupted.");  // the writer removes what it wrote
    }
}

// The entry-name part of each of a folder's children, in their order: valid UTF-8 names as they
// are, others read as code page 437. A name that then is another child's, or in any letter case
// one of `reserved` (what the archive adds itself), gets "A" appended until it is free; names
// that were UTF-8 already keep theirs first. So two children never share an entry name.
std::vector<std::string> entryNames(const std::vector<std::string>& raw,
                                    const std::vector<std::string>& reserved) {
    const auto isReserved = [&reserved](const std::string& name) {
        const std::string lower = asciiLower(name);
        return std::any_of(reserved.begin(), reserved.end(),
                           [&lower](const std::string& r) { return asciiLower(r) == lower; });
    };
    std::vector<std::string> names(raw.size());
    std::set<std::string> taken;
    std::vector<std::size_t> renamed;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (isUtf8(raw[i]) && !isReserved(raw[i])) {
            names[i] = raw[i];
            taken.insert(raw[i]);
        } else {
            renamed.push_back(i);
        }
    }
    // In byte order, so that the outcome does not depend on the listing's order.
    std::sort(renamed.begin(), renamed.end(),
              [&raw](std::size_t a, std::size_t b) { return raw[a] < raw[b]; });
    for (const std::size_t i : renamed) {
        std::string name = zipNameText(raw[i]);
        while (taken.contains(name) || isReserved(name)) {
            name += "A";
        }
        taken.insert(name);
        names[i] = std::move(name);
    }
    return names;
}

// Top-down in listing order, like a directory walk: a folder's files, then its sub-folders.
// Only regular files become entries; links are not followed. `prefix` is the folder's entry
// name with its "/" (empty at the top); `reserved` applies at the top only.
void addFolder(ZipWriter& zip, const fs::path& folder, const std::string& prefix,
               const std::vector<std::string>& reserved, bool isepub, const std::stop_token& stop) {
    std::vector<fs::path> children;
    std::vector<std::string> raw;
    std::vector<bool> isFolder;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::file_status st = entry.symlink_status();
        const bool sub = fs::is_directory(st);
        if (!sub && !fs::is_regular_file(st)) {
            continue;
        }
        std::string name = entry.path().filename().string();
        if (prefix.empty() && isepub && !sub && name == "mimetype") {
            continue;  // written first by us, exactly once
        }
        if (prefix.empty() && !sub && name == OWNER_MARKER) {
            continue;  // the temporary folder's proof of ownership, not part of the book
        }
        children.push_back(entry.path());
        raw.push_back(std::move(name));
        isFolder.push_back(sub);
    }
    const std::vector<std::string> names =
        entryNames(raw, prefix.empty() ? reserved : std::vector<std::string>{});
    std::vector<ZipWriter::FileEntry> files;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!isFolder[i]) {
            files.push_back({prefix + names[i], children[i], methodFor(children[i])});
        }
    }
    zip.addFiles(files, [&stop] { stopPoint(stop); });
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (isFolder[i]) {
            addFolder(zip, children[i], prefix + names[i] + "/", reserved, isepub, stop);
        }
    }
}

void packBuiltIn(const std::string& archive, const fs::path& basedir, bool isepub,
                 const std::vector<ZipText>& trailing, const std::stop_token& stop) {
    ZipWriter zip(archive);
    std::vector<std::string> reserved;
    if (isepub) {
        // Readers find the container type at a fixed offset: first entry, stored, no extra field.
        zip.addBuffer("mimetype", MIMETYPE, ZipMethod::Store);
        reserved.emplace_back("mimetype");
    }
    for (const ZipText& text : trailing) {
        reserved.push_back(text.name);
    }
    addFolder(zip, basedir, "", reserved, isepub, stop);
    for (const ZipText& text : trailing) {
        zip.addBuffer(text.name, text.content, ZipMethod::Deflate);
    }
    stopPoint(stop);
    zip.finish();
}

std::string pack(const fs::path& zipfilename, const fs::path& basedir, Reporter& reporter, bool isepub,
                 const std::vector<ZipText>& trailing, const std::stop_token& stop) {
    const auto start = std::chrono::steady_clock::now();
    const std::string archive = fs::absolute(zipfilename).lexically_normal().string() + ".zip";
    packBuiltIn(archive, basedir, isepub, trailing, stop);
    reporter.consoleLine("makeZIP time: " + secondsText(secondsSince(start)) + " seconds");
    return archive;
}

}  // namespace

// Books are always written in-process: an EPUB needs "mimetype" first and stored, which 7-Zip
// does not do, and a CBZ written here stores its pages instead of deflating them again.
std::string makeZIP(const fs::path& zipfilename, const fs::path& basedir, Reporter& reporter, bool isepub,
                    std::stop_token stop) {
    return pack(zipfilename, basedir, reporter, isepub, {}, stop);
}

std::string makeCBZ(const fs::path& zipfilename, const fs::path& images, const std::string& comicInfo,
                    Reporter& reporter, std::stop_token stop) {
    return pack(zipfilename, images, reporter, false, {{"ComicInfo.xml", comicInfo}}, stop);
}

}  // namespace ikm
