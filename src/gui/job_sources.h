#pragma once
// Which sources the job list takes, and the plain rules around them: accepted file types,
// the paths a drop carries, the guard against a Kindle's documents folder, the dialog filters
// and the KindleGen banner.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ikm {

// ".pdf", and with an archive tool (tar or 7-Zip) also the archive endings (ARCHIVE_EXTENSIONS),
// in lower case.
std::vector<std::string> acceptedExtensions(bool archiveTool);

// True when the path's last extension, in lower case, is accepted.
bool hasAcceptedExtension(const std::filesystem::path& path, bool archiveTool);

// The file dialog's filter: comics of every accepted kind when an archive tool is there, else PDF.
std::string sourceFileFilter(bool archiveTool);

// The local path a dropped URL text names: "file:///" removed, percent escapes decoded; on
// Windows "/" becomes "\", elsewhere "/" goes in front and trailing separators are removed
// (withoutTrailingSeparators).
std::string dropUrlToPath(std::string_view url, bool windows);

// True when the path, or one of its ancestors, is a folder named "documents" whose parent
// holds "system/thumbnails": the documents folder of a mounted Kindle.
bool isOnKindle(const std::filesystem::path& path);

// The version in KindleGen's banner: the text after the first "V" up to the next blank, on the
// first line containing "Amazon kindlegen"; none when there is no such line.
std::optional<std::string> kindleGenVersion(std::string_view output);

// Dotted release numbers compared part by part (missing parts count as 0; a part stops at its
// first non-digit). -1, 0 or 1.
int compareReleases(std::string_view a, std::string_view b);

}  // namespace ikm
