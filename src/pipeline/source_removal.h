#pragma once
// When --delete may remove a job's source: never when the book is written inside it, and not
// while the source holds the source of a job still to come.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "options/options.h"

namespace ikm {

// The refusal of --delete for one job, or none: the book's folder lies inside the source folder
// (or is it), so removing the source would remove the book. options is the job's resolved
// record; source a folder or a file. Compares canonical paths; creates nothing.
std::optional<std::string> deleteRefusal(const Options& options, const std::string& source);

// True when removing source would remove one of later (the same path, or a path inside the
// source folder), compared as canonical paths.
bool holdsLaterSource(const std::string& source, std::span<const std::string> later);

// The path with every existing part resolved (links, "..") and the rest appended as written.
std::filesystem::path resolvedPath(const std::filesystem::path& path);
// True when inner is outer or lies below it (both resolved).
bool isWithinPath(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The warning when a source is kept because a later job needs it.
std::string keptSourceWarning(const std::string& source);

}  // namespace ikm
