/*
 * Decides which sources can be taken in and interprets the text that comes with them. The accepted
 * extensions feed both the check of a path and the file dialog's filter, so the two agree. The
 * other functions turn a dropped URL into a path, look for a Kindle's folder layout around a path,
 * and read and compare release numbers. They keep no state between calls.
 */
#include "gui/job_sources.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "pipeline/job_runner.h"
#include "pipeline/naming.h"

namespace ikm {

namespace fs = std::filesystem;

namespace {

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    // The character goes through unsigned char because tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

std::vector<std::string> acceptedExtensions(bool archiveTool) {
    std::vector<std::string> accepted = {".pdf"};
    if (archiveTool) {
        for (const std::string_view ending : ARCHIVE_EXTENSIONS) {
            accepted.push_back(lowerCase(ending));
        }
    }
    return accepted;
}

bool hasAcceptedExtension(const fs::path& path, bool archiveTool) {
    // Lower case on both sides lets "A.PDF" match ".pdf"; a name without an extension is refused.
    const std::string ext = lowerCase(path.extension().string());
    if (ext.empty()) {
        return false;
    }
    const auto accepted = acceptedExtensions(archiveTool);
    return std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

std::string sourceFileFilter(bool archiveTool) {
    std::string patterns;
    for (const std::string& ext : acceptedExtensions(archiveTool)) {
        // PDF is left out here because it is appended last, without a trailing blank; with no
        // archive tool the result is "Comic (*.pdf);;All (*.*)".
        if (ext != ".pdf") {
            patterns += "*" + ext + " ";
        }
    }
    return "Comic (" + patterns + "*.pdf);;All (*.*)";
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text. An incomplete or malformed escape is copied as it
        // stands, while "%20" becomes one blank.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::string dropUrlToPath(std::string_view url, bool windows) {
    std::string text(url);
    const std::string scheme = "file:///";
    // Each occurrence is removed before decoding, so an escaped "%2F" cannot become part of a
    // match.
    for (std::size_t at = text.find(scheme); at != std::string::npos; at = text.find(scheme, at)) {
        text.erase(at, scheme.size());
    }
    std::string path = percentDecode(text);
    if (windows) {
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }
    path.insert(path.begin(), '/');
    return withoutTrailingSeparators(std::move(path));
}

bool isOnKindle(const fs::path& path) {
    std::error_code ec;
    fs::path folder = fs::absolute(path, ec);
    if (ec) {
        folder = path;
    }
    // Climbs from the path itself towards the root. "/media/K/documents/x" matches at "documents"
    // if "/media/K/system/thumbnails" is a directory; the error code keeps a failed lookup from
    // throwing.
    while (true) {
        if (folder.filename() == "documents" &&
            fs::is_directory(folder.parent_path() / "system" / "thumbnails", ec)) {
            return true;
        }
        // The root is its own parent and a relative path runs out to an empty one; either ends the
        // climb.
        const fs::path parent = folder.parent_path();
        if (parent == folder || parent.empty()) {
            return false;
        }
        folder = parent;
    }
}

std::optional<std::string> kindleGenVersion(std::string_view output) {
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view line = output.substr(start, end - start);
        // Only the first banner line counts: "Amazon kindlegen V2.9 build" gives "2.9", and a
        // banner without a capital V gives no version, whatever follows.
        if (line.find("Amazon kindlegen") != std::string_view::npos) {
            const std::size_t v = line.find('V');
            if (v == std::string_view::npos) {
                return std::nullopt;
            }
            std::string_view rest = line.substr(v + 1);
            // The carriage return is a stop as well, so CRLF output leaves none in the version;
            // without a stop the rest of the line is taken.
            const std::size_t blank = rest.find_first_of(" \t\r");
            return std::string(rest.substr(0, blank));
        }
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Reads leading digits only: "9b1" gives 9, and an empty or non-numeric part gives 0.
long releasePart(std::string_view part) {
    long value = 0;
    for (const char c : part) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<long> releaseParts(std::string_view text) {
    std::vector<long> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        // Without another dot, npos serves as the length and takes the remaining text, so even an
        // empty string yields one part.
        parts.push_back(releasePart(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

}  // namespace

int compareReleases(std::string_view a, std::string_view b) {
    std::vector<long> pa = releaseParts(a);
    std::vector<long> pb = releaseParts(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    // Padding with zeros makes "2.9" equal to "2.9.0". Parts compare as numbers, so "2.9" comes
    // before "2.10" and gives -1.
    pa.resize(n, 0);
    pb.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) {
            return pa[i] < pb[i] ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace ikm
