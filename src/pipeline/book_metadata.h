#pragma once
// What a book is called inside: title, authors, summary and chapter bookmarks, from the user's
// values, a ComicInfo.xml that came with the source, a PDF's document information or the
// source's name.
#include <cstddef>
#include <filesystem>
#include <string>

#include "options/job_state.h"
#include "options/options.h"

namespace ikm {

// Sets book.title, authors, summary and comicinfo_chapters from the user's values in options, the
// ComicInfo.xml at the top of path (the page folder; the file is deleted afterwards, also when
// it cannot be read) and, for a ".pdf" source, the PDF's document information. source is the
// source path (a folder or a file) without trailing separators.
void getMetadata(const Options& options, JobState& book, const std::filesystem::path& path,
                 const std::filesystem::path& source);

// Pads text with leading zeros to at least width characters; the zeros go after a leading
// "+" or "-" ("-1" to width 3 gives "-01").
std::string zfill(const std::string& text, std::size_t width);

}  // namespace ikm
