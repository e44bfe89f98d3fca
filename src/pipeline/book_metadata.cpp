/*
 * Settles a book's names in layers, each of which may overwrite the one before: the user's options
 * or their defaults, then the ComicInfo file, then a PDF's own information. An author given by the
 * user survives all layers, while a given title can still be replaced when metadatatitle is not 0.
 */
#include "pipeline/book_metadata.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/naming.h"
#include "sources/metadata.h"
#include "sources/pdf_extract.h"
#include "startup/shared/ascii_case.h"

namespace ikm {

namespace {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a two-byte "é" counts
// once.
std::size_t codePointCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string zfill(const std::string& text, std::size_t width) {
    const std::size_t length = codePointCount(text);
    // Also keeps the unsigned width - length below from wrapping around.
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
    // Empty is the default as well: a book needs a title and an author.
    const bool defaultTitle = options.title == "defaulttitle" || options.title.empty();
    book.title = defaultTitle ? sourceName(source) : options.title;
    const bool defaultAuthor = options.author == "defaultauthor" || options.author.empty();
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
        // Mode 2 takes the Title field alone, even over a title the user gave; if it is empty, the
        // name chosen above stays.
        if (options.metadatatitle == 2) {
            if (!d.Title.empty()) {
                book.title = d.Title;
            }
        } else if (defaultTitle) {
            // Series "Foo", Volume "3" and Number "12" give "Foo Vol. 03 #012". Without a Series
            // the parts are appended to the source's name.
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
                // std::unique drops only adjacent duplicates, hence the sort; someone who both
                // writes and inks is listed once, and the names end up in sorted order, not by
                // role.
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
        // Coming last, a PDF title wins over the ComicInfo one in modes 1 and 2.
        if (options.metadatatitle != 0 && !pdf.title.empty()) {
            book.title = pdf.title;
        }
        if (defaultAuthor && !pdf.author.empty()) {
            book.authors = {pdf.author};
        }
    }
}

}  // namespace ikm
