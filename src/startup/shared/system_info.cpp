/*
 * Asks the system for the executable's folder, the memory size and the Linux distribution. The
 * distribution goes from file to text to parseOsRelease, which cuts lines with trim and unquote
 * and keeps two keys; isFedoraLike compares the result. Failures come back as empty or zero values
 * instead of error codes.
 */
#include "startup/shared/system_info.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace ikm {

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Shell-style value: optionally in single or double quotes, backslash escapes in double ones.
std::string unquote(std::string_view v) {
    // A lone quote character or an unmatched pair is kept as it stands. In double quotes a
    // backslash yields the next character, so "a\$b" becomes a$b; in single quotes it stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char quote = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) {
                ++i;
            }
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

std::filesystem::path executableFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

std::uint64_t physicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it can't tell. Widening before the product matters where long has 32
    // bits: 1048576 pages of 4096 bytes are already 2^32.
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

LinuxDistribution parseOsRelease(std::string_view text) {
    LinuxDistribution d;
    std::size_t start = 0;
    // The last line needs no newline: for "ID=x", end is 4 and start becomes 5, which ends the
    // loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. If a key is repeated, the
        // last one wins.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string value = unquote(trim(line.substr(eq + 1)));
        if (key == "ID") {
            d.id = value;
        } else if (key == "ID_LIKE") {
            d.idLike = value;
        }
    }
    return d;
}

LinuxDistribution linuxDistribution(const std::filesystem::path& osRelease) {
    if (isMacOS() || isWindows()) {
        return {};
    }
    const std::vector<std::filesystem::path> candidates =
        osRelease.empty() ? std::vector<std::filesystem::path>{"/etc/os-release", "/usr/lib/os-release"}
                          : std::vector<std::filesystem::path>{osRelease};
    // The first file that opens decides, even if it names no ID; the second is not consulted then.
    for (const auto& p : candidates) {
        std::ifstream in(p);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            return parseOsRelease(text.str());
        }
    }
    return {};
}

bool isFedoraLike(const LinuxDistribution& distribution) {
    // Compares the whole ID_LIKE text, so a list such as "rhel fedora" does not match.
    return distribution.id == "fedora" || distribution.idLike == "fedora";
}

bool isFedoraLike() { return isFedoraLike(linuxDistribution()); }

}  // namespace ikm
