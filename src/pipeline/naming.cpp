#include "pipeline/naming.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "sources/metadata.h"
#include "sources/pdf_extract.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/errors.h"
#include "startup/shared/write_probe.h"

namespace ikm {

namespace {

std::size_t codePointCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A folder source's name, or a file source's name without its last extension.
std::string sourceName(const fs::path& source) {
    return isFolder(source) ? source.filename().string() : source.stem().string();
}

// Replaces every run of code points that are neither letters nor digits (of any script) nor "_"
// by one "_". Bytes that do not form UTF-8 count as such a run.
std::string underscoreRuns(std::string_view text) {
    std::string out;
    bool inRun = false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (c == '_' || u_isalnum(c))) {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    return out;
}

std::string withoutLastExtension(const std::string& path) {
    return fs::path(path).replace_extension().string();
}

// Never throws: a current folder that is gone leaves the path as it is.
std::string absoluteText(const fs::path& p) {
    std::error_code ec;
    const fs::path full = fs::absolute(p, ec);
    return (ec ? p : full).lexically_normal().string();
}

}  // namespace

std::string zfill(const std::string& text, std::size_t width) {
    const std::size_t length = codePointCount(text);
    if (length >= width) {
        return text;
    }
    const std::string zeros(width - length, '0');
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        return text.front() + zeros + text.substr(1);
    }
    return zeros + text;
}

void getMetadata(const Options& options, JobState& book, const fs::path& path, const fs::path& source) {
    book.comicinfo_chapters.clear();
    book.summary.clear();
    const bool defaultTitle = options.title == "defaulttitle";
    book.title = defaultTitle ? sourceName(source) : options.title;
    const bool defaultAuthor = options.author == "defaultauthor";
    book.authors = {defaultAuthor ? std::string("IKM") : options.author};

    if (const std::optional<fs::path> info = findComicInfo(path)) {
        std::error_code ec;
        std::optional<MetadataParser> parser;
        try {
            parser.emplace(*info);
        } catch (const std::exception&) {
            // Unreadable metadata is dropped; the book keeps the names chosen so far.
            fs::remove(*info, ec);
            return;
        }
        const ComicInfoData& d = parser->data;
        if (options.metadatatitle == 2) {
            if (!d.Title.empty()) {
                book.title = d.Title;
            }
        } else if (defaultTitle) {
            if (!d.Series.empty()) {
                book.title = d.Series;
            }
            if (!d.Volume.empty()) {
                book.title += " Vol. " + zfill(d.Volume, 2);
            }
            if (!d.Number.empty()) {
                book.title += " #" + zfill(d.Number, 3);
            }
            if (options.metadatatitle == 1 && !d.Title.empty()) {
                book.title += ": " + d.Title;
            }
        }
        if (defaultAuthor) {
            std::vector<std::string> names;
            for (const auto* list : {&d.Writers, &d.Pencillers, &d.Inkers, &d.Colorists}) {
                names.insert(names.end(), list->begin(), list->end());
            }
            if (!names.empty()) {
                std::sort(names.begin(), names.end());
                names.erase(std::unique(names.begin(), names.end()), names.end());
                book.authors = std::move(names);
            }
        }
        book.comicinfo_chapters = d.Bookmarks;
        if (!d.Summary.empty()) {
            book.summary = d.Summary;
        }
        fs::remove(*info, ec);
    }

    if (endsWithNoCase(source.filename().string(), ".pdf")) {
        const PdfInfo pdf = readPdfInfo(source);
        if (options.metadatatitle != 0 && !pdf.title.empty()) {
            book.title = pdf.title;
        }
        if (defaultAuthor && !pdf.author.empty()) {
            book.authors = {pdf.author};
        }
    }
}

namespace {

bool wantsFile(const std::string& wantedname, const std::string& ext) {
    return wantedname.ends_with(ext) || (fs::path(wantedname).extension() == ".mobi" && ext == ".epub");
}

std::string outputExtension(const Options& options, std::string ext) {
    const bool koboEpub = options.profile.find("Ko") != std::string::npos && options.format == "EPUB";
    if (koboEpub) {
        ext = options.noKepub ? ".epub" : ".kepub.epub";
    }
    return ext;
}

// The plain output name of one volume. Looks at the file system only through error codes and
// creates nothing.
std::string plainOutputName(const Options& options, const std::string& srcpath, const std::string& wantedname,
                            const std::string& ext, const std::string& tomenumber) {
    const std::string source = withoutTrailingSeparators(srcpath);
    const bool koboEpub = options.profile.find("Ko") != std::string::npos && options.format == "EPUB";
    if (!wantedname.empty()) {
        const fs::path wanted(wantedname);
        if (wantedname.ends_with(ext)) {
            return absoluteText(wanted);
        }
        if (wanted.extension() == ".mobi" && ext == ".epub") {
            // The MOBI made from this EPUB later takes the wanted name.
            return absoluteText(fs::path(wanted).replace_extension(".epub"));
        }
        return (wanted / (sourceName(source) + tomenumber + ext)).string();
    }
    if (isFolder(source)) {
        return source + tomenumber + ext;
    }
    if (koboEpub) {
        const fs::path p(source);
        return (p.parent_path() / (underscoreRuns(p.stem().string()) + tomenumber + ext)).string();
    }
    return withoutLastExtension(source) + tomenumber + ext;
}

// Any of the book formats decides the same way: a name with the format's extension is a file.
bool wantsAnyFile(const std::string& wanted) {
    static constexpr const char* EXTENSIONS[] = {".epub", ".cbz", ".pdf", ".kepub.epub", ".mobi", ".azw3"};
    return std::any_of(std::begin(EXTENSIONS), std::end(EXTENSIONS),
                       [&](const char* ext) { return wantsFile(wanted, ext); });
}

// Why nothing can be written into folder, as a predicate ("does not exist"), or none.
std::optional<std::string> unwritableBecause(const fs::path& folder) {
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (!fs::exists(status)) {
        return "does not exist";
    }
    if (!fs::is_directory(status)) {
        return "is not a folder";
    }
    if (const int error = newFileError(folder, ".ikm-probe-"); error != 0) {
        return std::string("takes no new file (") + std::strerror(error) + ")";
    }
    return std::nullopt;
}

}  // namespace

std::string withoutTrailingSeparators(std::string source) {
    while (source.size() > 1 && source.back() == '\\') {
        source.pop_back();
    }
    while (source.size() > 1 && source.back() == '/') {
        source.pop_back();
    }
    return source;
}

void checkOutputFolder(const Options& options) {
    const std::string& wanted = options.output;
    if (wanted.empty()) {
        return;
    }
    const bool file = wantsAnyFile(wanted);
    std::error_code ec;
    const fs::path full = fs::absolute(fs::path(wanted), ec);
    const fs::path folder = file ? full.parent_path() : full;
    if (!file && !fs::exists(fs::symlink_status(folder, ec))) {
        // Made later, one level only: its parent must take it.
        if (const auto why = unwritableBecause(folder.parent_path())) {
            throw UserWarning("The output folder " + folder.string() + " is not usable: its parent " + *why +
                              ".");
        }
        return;
    }
    if (const auto why = unwritableBecause(folder)) {
        throw UserWarning("The output folder " + folder.string() + " is not usable: it " + *why + ".");
    }
}

std::function<fs::path(unsigned)> outputCandidates(const Options& options, const std::string& srcpath,
                                                   const std::string& wantedname, std::string ext,
                                                   const std::string& tomenumber) {
    ext = outputExtension(options, std::move(ext));
    const std::string filename = plainOutputName(options, srcpath, wantedname, ext, tomenumber);
    return [filename, ext](unsigned n) -> fs::path {
        if (n == 0) {
            return filename;
        }
        return filename.substr(0, filename.size() - ext.size()) + "_ikm" + std::to_string(n - 1) + ext;
    };
}

void makeOutputFolder(const Options& options, const std::string& srcpath) {
    checkOutputFolder(options);
    if (options.output.empty()) {
        return;
    }
    std::error_code ec;
    const fs::path named = bookFolder(options, srcpath);
    const fs::path full = fs::absolute(named, ec);
    const fs::path folder = ec ? named : full;
    fs::create_directory(folder, ec);
    // Another run may have made it meanwhile; what counts is that it takes the books now.
    if (const auto why = unwritableBecause(folder)) {
        throw UserWarning("The output folder " + folder.string() + " is not usable: it " + *why + ".");
    }
}

fs::path bookFolder(const Options& options, const std::string& srcpath) {
    const std::string ext = options.format == "CBZ"    ? ".cbz"
                            : options.format == "PDF"  ? ".pdf"
                            : options.format == "AZW3" ? ".azw3"
                                                       : ".epub";
    return outputCandidates(options, srcpath, options.output, ext, "")(0).parent_path();
}

fs::path getOutputFilename(const Options& options, const std::string& srcpath, const std::string& wantedname,
                           std::string ext, const std::string& tomenumber) {
    const auto candidate = outputCandidates(options, srcpath, wantedname, std::move(ext), tomenumber);
    std::error_code ec;
    for (unsigned n = 0;; ++n) {
        fs::path name = candidate(n);
        if (!fs::is_regular_file(name, ec)) {
            return name;
        }
    }
}

}  // namespace ikm
