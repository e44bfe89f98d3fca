#pragma once
// Archives and places made by the source-reader tests themselves: ZIP files written byte by
// byte (so that they can hold what no honest tool writes), small tmpfs mounts, stand-ins for
// the archive tool.
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_support.h"

namespace ikm::test {

inline std::uint32_t crc32(std::string_view data) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (const char ch : data) {
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

struct ZipBytesEntry {
    std::string name;
    std::string data;
    std::uint32_t mode = 0100644;            // Unix mode, in the upper half of the external attributes
    std::optional<std::uint64_t> packedLie;  // compressed size the central directory claims (ZIP64)
};

inline void putLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The end of a ZIP file whose central directory of `count` entries (cdSize bytes at cdOffset)
// `out` ends with: the ZIP64 end record and its locator when zip64 is set, then the plain end
// record, whose counts then say that the ZIP64 record holds them.
inline void appendZipEnd(std::string& out, std::uint64_t count, std::uint64_t cdSize, std::uint64_t cdOffset,
                         bool zip64) {
    if (zip64) {
        const std::uint64_t record = out.size();
        putLittle(out, 0x06064b50, 4);
        putLittle(out, 44, 8);
        putLittle(out, 45, 2);
        putLittle(out, 45, 2);
        putLittle(out, 0, 4);
        putLittle(out, 0, 4);
        putLittle(out, count, 8);
        putLittle(out, count, 8);
        putLittle(out, cdSize, 8);
        putLittle(out, cdOffset, 8);
        putLittle(out, 0x07064b50, 4);
        putLittle(out, 0, 4);
        putLittle(out, record, 8);
        putLittle(out, 1, 4);
    }
    putLittle(out, 0x06054b50, 4);
    putLittle(out, 0, 2);
    putLittle(out, 0, 2);
    putLittle(out, zip64 ? 0xFFFF : count, 2);
    putLittle(out, zip64 ? 0xFFFF : count, 2);
    putLittle(out, cdSize, 4);
    putLittle(out, cdOffset, 4);
    putLittle(out, 0, 2);
}

// A ZIP file of stored entries made on Unix, with ZIP64 end records when it has more entries
// than the plain end record can count.
inline std::string zipBytes(const std::vector<ZipBytesEntry>& entries) {
    std::string out;
    std::string cd;
    for (const ZipBytesEntry& e : entries) {
        const std::uint64_t offset = out.size();
        const std::uint32_t crc = crc32(e.data);
        putLittle(out, 0x04034b50, 4);
        putLittle(out, 20, 2);
        putLittle(out, 0, 2);
        putLittle(out, 0, 2);
        putLittle(out, 0, 2);
        putLittle(out, 0x21, 2);
        putLittle(out, crc, 4);
        putLittle(out, e.data.size(), 4);
        putLittle(out, e.data.size(), 4);
        putLittle(out, e.name.size(), 2);
        putLittle(out, 0, 2);
        out += e.name;
        out += e.data;

        const bool zip64 = e.packedLie.has_value();
        putLittle(cd, 0x02014b50, 4);
        putLittle(cd, (3u << 8) | 30u, 2);
        putLittle(cd, zip64 ? 45 : 20, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0x21, 2);
        putLittle(cd, crc, 4);
        putLittle(cd, zip64 ? 0xFFFFFFFFu : e.data.size(), 4);
        putLittle(cd, e.data.size(), 4);
        putLittle(cd, e.name.size(), 2);
        putLittle(cd, zip64 ? 12 : 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, static_cast<std::uint64_t>(e.mode) << 16, 4);
        putLittle(cd, offset, 4);
        cd += e.name;
        if (zip64) {
            putLittle(cd, 0x0001, 2);
            putLittle(cd, 8, 2);
            putLittle(cd, *e.packedLie, 8);
        }
    }
    const std::uint64_t cdOffset = out.size();
    out += cd;
    appendZipEnd(out, entries.size(), cd.size(), cdOffset, entries.size() >= 0xFFFF);
    return out;
}

// A tmpfs of `bytes` mounted on a fresh folder for the life of the object (root only; ok()
// is false elsewhere or when the system refuses the mount).
class SmallMount {
public:
    explicit SmallMount(std::size_t bytes) {
        if (::geteuid() != 0) {
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        }
    }
    ~SmallMount() {
        if (mounted_) {
            ::umount2(folder_.path().c_str(), MNT_DETACH);
        }
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool ok() const { return mounted_; }
    const fs::path& path() const { return folder_.path(); }
    // Makes the whole file system read-only.
    bool makeReadOnly() {
        return ::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    ScratchDir folder_;
    bool mounted_ = false;
};

// A folder put first on PATH for the life of the object, holding stand-ins for tools.
class FakeTools {
public:
    FakeTools()
        : path_("PATH", folder_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")) {}
    // A shell script named `name`.
    void add(const std::string& name, const std::string& script) {
        writeFile(folder_.path() / name, "#!/bin/sh\n" + script + "\n");
        fs::permissions(folder_.path() / name, fs::perms::owner_all);
    }

private:
    ScratchDir folder_;
    ScopedEnv path_;
};

// The real program of that name on PATH (before any FakeTools), empty when there is none.
inline fs::path realProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return {};
}

}  // namespace ikm::test
