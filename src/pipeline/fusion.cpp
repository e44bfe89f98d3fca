/*
 * Gathers several sources into one temporary folder, a sub-folder for each, so that they can be
 * converted as a single book. makeFusion builds the folder and hands its ownership to the
 * FusedFolder; fusedJobOptions then points a job at it. The options carry only the path, so the
 * FusedFolder has to be kept until that job is done.
 */
#include "pipeline/fusion.h"

#include <chrono>
#include <set>
#include <system_error>
#include <utility>

#include "pipeline/check_pre.h"
#include "pipeline/tree.h"
#include "pipeline/work_folder.h"
#include "startup/shared/ascii_case.h"
#include "startup/shared/elapsed_time.h"
#include "startup/shared/errors.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

// A folder source's name, or a file source's name without its last extension; a source
// named "." or "/" is named after the folder it stands for.
std::string fusionName(const fs::path& source) {
    std::error_code ec;
    fs::path p = source;
    if (p.filename().empty() || p.filename() == "." || p.filename() == "..") {
        p = fs::weakly_canonical(fs::absolute(source, ec), ec);
    }
    // A folder keeps its dots: "Vol.1" stays whole, as does the file "Vol.1.cbz" without its
    // extension.
    std::string name = fs::is_directory(p, ec) ? p.filename().string() : p.stem().string();
    // The root folder has no name even once resolved.
    return name.empty() ? std::string("source") : name;
}

}  // namespace

FusedFolder::FusedFolder(TempFolder holder, fs::path fused, fs::path besideFirst)
    : holder_(std::move(holder)), path_(std::move(fused)), besideFirst_(std::move(besideFirst)) {}

FusedFolder makeFusion(Job& job, const std::vector<std::string>& sources) {
    if (sources.size() < 2) {
        throw UserWarning("Fusion requires at least 2 sources. Did you forget to uncheck fusion?");
    }
    const auto start = std::chrono::steady_clock::now();
    const fs::path first(sources.front());
    std::error_code ec;
    const fs::path firstAbsolute = fs::absolute(first, ec);
    // Appending "" leaves a trailing separator: "/books/a.cbz" gives "/books/".
    fs::path besideFirst = (ec ? first : firstAbsolute).lexically_normal().parent_path() / "";
    TempFolder holder;
    // This name shows in the book: getMetadata takes its default title from the source's name.
    const fs::path fused = holder.path() / (fusionName(first) + " [fused]");
    fs::create_directory(fused);
    job.reporter.consoleLine("Running Fusion");
    std::set<std::string> taken;  // lower-case names of the sub-folders so far
    for (const std::string& source : sources) {
        if (job.stop.stop_requested()) {
            throw UserWarning("Conversion interrupted.");
        }
        job.reporter.consoleLine("Processing " + source + "...");
        checkPre(source);
        job.reporter.consoleLine("Checking images...");
        const std::string name = fusionName(source);
        std::string unique = name;
        // Sources "Vol", "vol" and "VOL" become "Vol", "vol (2)" and "VOL (3)", so no two share a
        // sub-folder, even where case is ignored.
        for (int n = 2; !taken.insert(asciiLower(unique)).second; ++n) {
            unique = name + " (" + std::to_string(n) + ")";
        }
        const fs::path sub = fused / unique;
        getWorkFolder(job, source, sub);
        sanitizeTree(sub, job.options.format, "fusion");
        flattenTree(sub);
    }
    job.reporter.consoleLine("makefusion: " + secondsText(secondsSince(start)) + " seconds");
    job.reporter.consoleLine("Combined File: " + fused.string());
    return FusedFolder(std::move(holder), fused, std::move(besideFirst));
}

Options fusedJobOptions(Options resolved, const FusedFolder& fused) {
    // The fused source lies in a temporary folder, so an empty output is filled in with the first
    // source's folder.
    if (resolved.output.empty()) {
        resolved.output = fused.firstSourceFolder().string();
    }
    resolved.input = {fused.path().string()};
    return resolved;
}

}  // namespace ikm
