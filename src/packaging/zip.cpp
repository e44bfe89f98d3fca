#include "packaging/zip.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "packaging/zip_writer.h"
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

// Top-down in listing order, like a directory walk: a folder's files, then its sub-folders.
// Only regular files become entries; links are not followed.
void addFolder(ZipWriter& zip, const fs::path& basedir, const fs::path& folder, bool isepub,
               const std::stop_token& stop) {
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::file_status st = entry.symlink_status();
        if (fs::is_directory(st)) {
            folders.push_back(entry.path());
            continue;
        }
        if (!fs::is_regular_file(st)) {
            continue;
        }
        const std::string name = entry.path().lexically_relative(basedir).generic_string();
        if (isepub && name == "mimetype") {
            continue;  // written first by us, exactly once
        }
        if (name == OWNER_MARKER) {
            continue;  // the temporary folder's proof of ownership, not part of the book
        }
        stopPoint(stop);
        zip.addFile(name, entry.path(), methodFor(entry.path()));
    }
    for (const fs::path& sub : folders) {
        addFolder(zip, basedir, sub, isepub, stop);
    }
}

void packBuiltIn(const std::string& archive, const fs::path& basedir, bool isepub,
                 const std::vector<ZipText>& trailing, const std::stop_token& stop) {
    ZipWriter zip(archive);
    if (isepub) {
        // Readers find the container type at a fixed offset: first entry, stored, no extra field.
        zip.addBuffer("mimetype", MIMETYPE, ZipMethod::Store);
    }
    addFolder(zip, basedir, basedir, isepub, stop);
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
