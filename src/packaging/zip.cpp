#include "packaging/zip.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <zip.h>

#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"
#include "startup/shared/image_types.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MIMETYPE = "application/epub+zip";

// libzip's archive handle. A handle that was not closed successfully is discarded, so that a
// failed build never leaves a half-written archive behind.
struct ZipDiscard {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

[[noreturn]] void zipFailure(zip_t* z, const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(z));
}

ZipHandle openZip(const std::string& archive) {
    int code = 0;
    ZipHandle z(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!z) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error("Cannot create " + archive + ": " + text);
    }
    return z;
}

void addEntry(zip_t* z, const std::string& name, zip_source_t* source, zip_int32_t method) {
    if (source == nullptr) {
        zipFailure(z, "Cannot read " + name);
    }
    const zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        zipFailure(z, "Cannot add " + name);
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), method, 0) != 0) {
        zipFailure(z, "Cannot compress " + name);
    }
}

// Page images are already compressed: Deflate would win about 1 % for six times the time, so
// they are stored. Text entries (documents, style sheets, ComicInfo.xml) are deflated.
zip_int32_t methodFor(const fs::path& file) {
    return isImageExtension(file.extension().string()) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
}

// Top-down in listing order, like a directory walk: a folder's files, then its sub-folders.
// Only regular files become entries; links are not followed.
void addFolder(zip_t* z, const fs::path& basedir, const fs::path& folder, bool isepub) {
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
        addEntry(z, name, zip_source_file(z, entry.path().c_str(), 0, -1), methodFor(entry.path()));
    }
    for (const fs::path& sub : folders) {
        addFolder(z, basedir, sub, isepub);
    }
}

// libzip asks while it writes; a non-zero answer cancels the close.
int cancelOnStop(zip_t*, void* state) {
    return static_cast<const std::stop_token*>(state)->stop_requested() ? 1 : 0;
}

void packBuiltIn(const std::string& archive, const fs::path& basedir, bool isepub,
                 const std::vector<ZipText>& trailing, const std::stop_token& stop) {
    ZipHandle z = openZip(archive);
    zip_register_cancel_callback_with_state(z.get(), cancelOnStop, nullptr,
                                            const_cast<std::stop_token*>(&stop));
    if (isepub) {
        // Readers find the container type at a fixed offset: first entry, stored, no extra field.
        addEntry(z.get(), "mimetype", zip_source_buffer(z.get(), MIMETYPE.data(), MIMETYPE.size(), 0),
                 ZIP_CM_STORE);
    }
    addFolder(z.get(), basedir, basedir, isepub);
    for (const ZipText& text : trailing) {
        // The buffers stay alive until zip_close below, which is when libzip reads them.
        addEntry(z.get(), text.name, zip_source_buffer(z.get(), text.content.data(), text.content.size(), 0),
                 ZIP_CM_DEFLATE);
    }
    if (zip_close(z.get()) != 0) {
        if (stop.stop_requested()) {
            throw UserWarning("Conversion interrupted.");  // the handle discards what was written
        }
        zipFailure(z.get(), "Cannot write " + archive);
    }
    static_cast<void>(z.release());  // closed: nothing left to discard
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
