/*
 * Builds ZIP archives byte by byte, unpacks them with ZipReader and ComicArchive, and compares the
 * result on disk with what the real 7-Zip makes of the same file. Member describes one entry,
 * including any wrong values, and buildZip turns a list of them into archive bytes. snapshot
 * reduces an unpacked folder to a map of Node values, so two trees compare with one equality
 * check. Further tests cover archives the reader declines, data that fails while unpacking, links
 * in the target, time zones, free space and stopping.
 */
#include "sources/zip_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "archive_fixtures.h"
#include "common/test_support.h"
#include "sources/comic_archive.h"
#include "startup/shared/errors.h"

namespace ikm {
namespace {

namespace fs = std::filesystem;

using test::putLittle;
using test::readFile;
using test::writeFile;

// ---- ZIP files made byte by byte ---------------------------------------------------------------

struct Member {
    std::string name;
    std::string data;
    bool deflate = false;
    // Written to the high byte of the "version made by" field, where 3 means Unix. It decides how
    // the external attributes are to be understood, so the cases that set 0 (FAT) or 11 (NTFS)
    // also set DOS attributes.
    unsigned host = 3;
    // The Unix mode sits in the upper 16 bits and DOS attributes in the low byte. The default is a
    // regular file with mode 0644 and no DOS attribute.
    std::uint32_t external = 0100644u << 16;
    std::uint16_t flags = 0;
    std::optional<std::uint16_t> method;    // the stored or deflate code unless given
    std::string extra;                      // in both headers
    bool descriptor = false;                // CRC and sizes after the data
    bool zip64 = false;                     // sizes and offset in ZIP64 fields
    // A wrong CRC or size set here goes into both headers, because the local values fall back to
    // these. The headers then agree with each other and only the unpacked data contradicts them.
    std::optional<std::uint32_t> crc;       // a wrong one
    std::optional<std::uint64_t> size;      // a wrong uncompressed size
    std::optional<std::uint32_t> localCrc;  // in the local header (or descriptor) only
    std::optional<std::uint64_t> localSize;
    // DOS times count seconds in steps of two, so the stored 5 means 10 seconds. In the date
    // below, years count from 1980, so 41 means 2021.
    std::uint16_t dosTime = (14u << 11) | (30u << 5) | 5u;  // 14:30:10
    std::uint16_t dosDate = (41u << 9) | (3u << 5) | 7u;    // 2021-03-07
};

// The caller passes the name with its trailing slash, which is what marks a folder in a ZIP. The
// attributes say it twice more: 040755 gives 0x41ED0010, the Unix folder mode above the DOS folder
// bit 0x10.
Member folder(std::string name, std::uint32_t mode = 040755) {
    Member m;
    m.name = std::move(name);
    m.external = (mode << 16) | 0x10;
    return m;
}

std::string rawDeflate(const std::string& data) {
    z_stream z{};
    // Negative window bits make zlib write a bare deflate stream without its own header and
    // checksum, which is the form a ZIP entry holds.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is at least deflateBound long, so the single call with Z_FINISH can reach
    // Z_STREAM_END. A smaller one could stop early with Z_OK. Empty data still yields a few bytes,
    // so an empty deflated entry has a packed size above zero.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A ZIP file of the members, with ZIP64 end records when zip64End is set.
std::string buildZip(const std::vector<Member>& members, bool zip64End = false) {
    // Local headers and data go straight to out, while the central records gather in cd and are
    // appended after the last member. Both are written in one pass, so each central record can
    // carry the offset its local header really has.
    std::string out;
    std::string cd;
    for (const Member& m : members) {
        // Taken before anything of this member is appended, so it points at the local header's
        // first byte.
        const std::uint64_t offset = out.size();
        const std::string packed = m.deflate ? rawDeflate(m.data) : m.data;
        // Computed over the unpacked data, also for deflated members. The order of fallbacks
        // matters: the local CRC and size below default to these values, so localCrc and localSize
        // can make the two headers disagree while the central one stays right.
        const std::uint32_t crc = m.crc.value_or(test::crc32(m.data));
        const std::uint64_t size = m.size.value_or(m.data.size());
        const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
        // Bit 3 announces that the CRC and sizes follow the data. It goes into both headers and
        // must match the descriptor written further down.
        const std::uint16_t flags = static_cast<std::uint16_t>(m.flags | (m.descriptor ? 0x08 : 0));
        const std::uint32_t localCrc = m.localCrc.value_or(crc);
        const std::uint64_t localSize = m.localSize.value_or(size);
        std::string zip64Local;
        // The ZIP64 field holds the unpacked size before the packed one, the reverse of the plain
        // header fields. Two 8-byte numbers make the length 16 here, and the central field adds
        // the offset for 24.
        if (m.zip64) {
            putLittle(zip64Local, 0x0001, 2);
            putLittle(zip64Local, 16, 2);
            putLittle(zip64Local, localSize, 8);
            putLittle(zip64Local, packed.size(), 8);
        }
        putLittle(out, 0x04034b50, 4);
        putLittle(out, m.zip64 ? 45 : 20, 2);
        putLittle(out, flags, 2);
        putLittle(out, method, 2);
        putLittle(out, m.dosTime, 2);
        putLittle(out, m.dosDate, 2);
        // With a descriptor the CRC and both sizes stay zero here, so the central directory is
        // where a reader learns them before it reaches the data.
        putLittle(out, m.descriptor ? 0 : localCrc, 4);
        // All ones in a 32-bit field tells the reader to take the real number from the ZIP64
        // field. The members are tiny, so this tests the lookup and needs no file of 4 GiB.
        putLittle(out, m.descriptor ? 0 : (m.zip64 ? 0xFFFFFFFF : packed.size()), 4);
        putLittle(out, m.descriptor ? 0 : (m.zip64 ? 0xFFFFFFFF : localSize), 4);
        putLittle(out, m.name.size(), 2);
        putLittle(out, zip64Local.size() + m.extra.size(), 2);
        out += m.name + zip64Local + m.extra + packed;
        if (m.descriptor) {
            putLittle(out, 0x08074b50, 4);
            putLittle(out, localCrc, 4);
            // The descriptor has no marker for its width: the sizes take 8 bytes each when the
            // entry uses ZIP64 and 4 otherwise.
            putLittle(out, packed.size(), m.zip64 ? 8 : 4);
            putLittle(out, localSize, m.zip64 ? 8 : 4);
        }
        std::string zip64Central;
        if (m.zip64) {
            putLittle(zip64Central, 0x0001, 2);
            putLittle(zip64Central, 24, 2);
            putLittle(zip64Central, size, 8);
            putLittle(zip64Central, packed.size(), 8);
            putLittle(zip64Central, offset, 8);
        }
        putLittle(cd, 0x02014b50, 4);
        putLittle(cd, (m.host << 8) | 30u, 2);
        putLittle(cd, m.zip64 ? 45 : 20, 2);
        putLittle(cd, flags, 2);
        putLittle(cd, method, 2);
        putLittle(cd, m.dosTime, 2);
        putLittle(cd, m.dosDate, 2);
        putLittle(cd, crc, 4);
        putLittle(cd, m.zip64 ? 0xFFFFFFFF : packed.size(), 4);
        putLittle(cd, m.zip64 ? 0xFFFFFFFF : size, 4);
        putLittle(cd, m.name.size(), 2);
        putLittle(cd, zip64Central.size() + m.extra.size(), 2);
        // These three zeros are the comment length, the disk number and the internal attributes.
        // They have to be written even when unused, because the external attributes and the offset
        // are found by position.
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, 0, 2);
        putLittle(cd, m.external, 4);
        putLittle(cd, m.zip64 ? 0xFFFFFFFF : offset, 4);
        cd += m.name + zip64Central + m.extra;
    }
    // Must be read before cd is appended, since the end record needs the position where the
    // central directory starts.
    const std::uint64_t cdOffset = out.size();
    out += cd;
    test::appendZipEnd(out, members.size(), cd.size(), cdOffset, zip64End);
    return out;
}

std::string unixTimeExtra(std::uint32_t seconds) {
    std::string extra;
    putLittle(extra, 0x5455, 2);
    // The length 5 covers one flag byte and a 4-byte time. The flag value 1 says that only the
    // modification time is present.
    putLittle(extra, 5, 2);
    putLittle(extra, 1, 1);
    putLittle(extra, seconds, 4);
    return extra;
}

// Ticks are units of 100 ns since 1601. That epoch lies 11,644,473,600 seconds before 1970, so the
// "times" case adds this number to a Unix time before multiplying by 10,000,000. Its 1,234,567
// extra ticks become 123,456,700 nanoseconds.
std::string ntfsTimeExtra(std::uint64_t ticks) {
    std::string extra;
    putLittle(extra, 0x000a, 2);
    // The length 32 is made of 4 reserved bytes, a 2-byte tag, a 2-byte size and 24 bytes of
    // times. The loop writes the same value for modification, access and creation.
    putLittle(extra, 32, 2);
    putLittle(extra, 0, 4);
    putLittle(extra, 1, 2);
    putLittle(extra, 24, 2);
    for (int i = 0; i < 3; ++i) {
        putLittle(extra, ticks, 8);
    }
    return extra;
}

std::string unicodePathExtra(const std::string& stored, const std::string& name) {
    std::string extra;
    putLittle(extra, 0x7075, 2);
    // The length counts a version byte, a 4-byte CRC and the name: a UTF-8 name of 9 bytes gives
    // 14. The CRC is that of the name in the header, which lets a reader tell whether the field
    // still belongs to it.
    putLittle(extra, 5 + name.size(), 2);
    putLittle(extra, 1, 1);
    putLittle(extra, test::crc32(stored), 4);
    return extra + name;
}

// Compressible page-like bytes.
std::string pageBytes(int seed, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Each value fills seven bytes and the pattern repeats after 7 * 251 = 1757 bytes. Seed 1
        // starts at 31 and seed 2 at 62, so files that were mixed up or shifted do not compare
        // equal.
        data[i] = static_cast<char>((i / 7 + static_cast<std::size_t>(seed) * 31) % 251);
    }
    return data;
}

// ---- What an extraction leaves --------------------------------------------------------------

struct Node {
    bool folder = false;
    std::string bytes;
    unsigned mode = 0;
    long long seconds = 0;  // modification time, 0 for a folder that nothing dated
    long nanoseconds = 0;
    // Compares all five fields, so a difference in nanoseconds alone makes two trees unequal.
    bool operator==(const Node&) const = default;
};

// Lets GoogleTest print a readable node when two snapshots differ. It gives the byte count and not
// the bytes, which may run to hundreds of thousands. The stream is set back to decimal after the
// octal mode.
std::ostream& operator<<(std::ostream& out, const Node& n) {
    return out << (n.folder ? "folder" : "file") << " mode " << std::oct << n.mode << std::dec << " time "
               << n.seconds << "." << n.nanoseconds << " " << n.bytes.size() << " bytes";
}

// Every entry below root with what 7-Zip sets: bytes, permission bits, modification time. A
// folder's owner bits count as open (the clean-up after every extractor opens them) and its
// time only when the archive set it (older than `made`).
std::map<std::string, Node> snapshot(const fs::path& root, std::time_t made) {
    std::map<std::string, Node> nodes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        // lstat looks at the entry itself and not at what it points to, so a symbolic link in an
        // unpacked tree fails the regular file check below.
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        Node node;
        node.folder = S_ISDIR(st.st_mode);
        // Keeps the set-user-ID, set-group-ID and sticky bits as well as the permissions. The
        // entry with mode 4777 depends on this.
        node.mode = st.st_mode & 07777;
        node.seconds = st.st_mtim.tv_sec;
        node.nanoseconds = st.st_mtim.tv_nsec;
        if (node.folder) {
            node.mode |= 0700;
            if (st.st_mtim.tv_sec >= made) {
                node.seconds = 0;
                node.nanoseconds = 0;
            }
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << it->path();
            node.bytes = readFile(it->path());
        }
        // Keys are relative to root, so trees unpacked into different folders can be compared
        // directly.
        nodes[it->path().lexically_relative(root).string()] = node;
    }
    return nodes;
}

// What 7-Zip makes of the archive with the arguments the extraction uses; false when it fails.
bool sevenZipExtract(const fs::path& archive, const fs::path& target) {
    // Made up front so that snapshot has a folder to walk even if the archive holds no entries.
    // Its directory iterator throws when the root does not exist.
    fs::create_directories(target);
    // The -y and -pX arguments keep 7-Zip from waiting for an answer or a password. The paths
    // stand in single quotes for the shell, so they must not contain one themselves.
    const std::string command =
        "cd '" + archive.parent_path().string() + "' && " + SEVENZIP +
        " x -y -pX '-xr!__MACOSX' '-xr!.DS_Store' '-xr!thumbs.db' '-xr!Thumbs.db' '-o" + target.string() +
        "' '" + archive.filename().string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

struct Case {
    std::string what;
    std::string bytes;
};

// Archives that the reader itself must take: SameTreeAsSevenZip asserts that open succeeds on
// each. One that the reader should decline belongs in the table of
// WhatItDoesNotTakeGoesToTheTools.
std::vector<Case> readableCases() {
    const std::string cover = pageBytes(1, 300'000);
    Member utf8;
    utf8.name = "caf\xc3\xa9-flagged.jpg";
    utf8.data = "u";
    // Flag 0x800 declares the name to be UTF-8. The copy below keeps the flag but holds the byte
    // 0xFF, which never occurs in valid UTF-8.
    utf8.flags = 0x800;
    Member badUtf8 = utf8;
    badUtf8.name = "bad\xff-flagged.jpg";
    // A backslash in a name from a FAT host. No expected path is written down: the tree that 7-Zip
    // makes is the expectation.
    Member fatSlashes{"chapter\\page.jpg", "fat"};
    fatSlashes.host = 0;
    fatSlashes.external = 0x20;
    Member fatReadOnly{"read-only.jpg", "ro"};
    fatReadOnly.host = 0;
    // 0x21 is the archive bit 0x20 with the read-only bit 0x01, so this differs from the previous
    // member in the read-only bit.
    fatReadOnly.external = 0x21;
    Member fatUnix{"fat-unix.jpg", "fu"};
    fatUnix.host = 0;
    // The 0x8000 bit is 7-Zip's mark for Windows attributes that carry a Unix mode in their upper
    // half. The entry names a FAT host but still has the mode 0700.
    fatUnix.external = (0100700u << 16) | 0x8020;
    Member ntfsFolder = folder("ntfs/");
    ntfsFolder.host = 11;
    ntfsFolder.external = 0x10;
    Member mac{"mac.jpg", "m"};
    mac.host = 19;
    mac.external = 0100600u << 16;
    Member noMode{"no-mode.jpg", "n"};
    noMode.external = 0;
    // The name ends in a slash while the mode is that of a regular file, so the two signs of a
    // folder contradict each other.
    Member fileModeFolder = folder("file-mode/", 0100644);
    Member fatFolder = folder("d/");
    fatFolder.host = 0;
    fatFolder.external = 0x10;
    Member typelessMode{"typeless.jpg", "t"};
    // Permission bits without any file type bits above them.
    typelessMode.external = 0600u << 16;
    // These helpers take the member by value and return the changed copy. The same base can
    // therefore appear twice in one archive, as noMode does with and without a mode.
    const auto withExtra = [](Member m, std::string extra) {
        m.extra = std::move(extra);
        return m;
    };
    const auto deflated = [](Member m) {
        m.deflate = true;
        return m;
    };
    const auto described = [](Member m) {
        m.descriptor = true;
        return m;
    };
    const auto wide = [](Member m) {
        m.zip64 = true;
        return m;
    };
    const auto mode = [](Member m, std::uint32_t bits) {
        // Replaces the whole field, so any DOS attributes in the low half are cleared too.
        m.external = bits << 16;
        return m;
    };
    return {
        {"stored and deflated, folders listed and implied",
         buildZip({folder("pages/", 040750),
                   {"pages/01.jpg", cover},
                   deflated({"pages/02.jpg", pageBytes(2, 5000)}),
                   deflated({"pages/sub/03.png", pageBytes(3, 70'000)}),
                   deflated({"ComicInfo.xml", "<ComicInfo/>"}),
                   {"empty.txt", ""},
                   deflated({"empty-deflated.txt", ""})})},
        {"data descriptors", buildZip({described(deflated({"a/01.jpg", pageBytes(4, 20'000)})),
                                       described({"a/02.jpg", "stored"})})},
        {"ZIP64 fields and end records",
         buildZip({wide(deflated({"01.jpg", pageBytes(5, 9000)})), wide({"02.jpg", "two"})}, true)},
        {"names in no encoding and in UTF-8", buildZip({{"caf\xe9.jpg", "latin"},
                                                        {"\x81\x82\x83.jpg", "cp437"},
                                                        {"caf\xc3\xa9-plain.jpg", "p"},
                                                        utf8,
                                                        badUtf8,
                                                        fatSlashes,
                                                        {"C:drive.jpg", "c"},
                                                        {"tr ailing .jpg ", "t"}})},
        // A file is made anew by each entry; a folder entry without a mode leaves the mode an
        // earlier one gave.
        {"a later entry of a name wins", buildZip({mode({"dup.jpg", "first"}, 0100755),
                                                   deflated({"dup.jpg", "second, longer"}),
                                                   noMode,
                                                   mode(noMode, 0100700),
                                                   folder("d/", 040700),
                                                   fatFolder,
                                                   {"d/x.jpg", "x"}})},
        {"modes and attributes",
         buildZip({mode({"755.jpg", "a"}, 0100755), mode({"444.jpg", "b"}, 0100444),
                   mode({"4777.jpg", "c"}, 0104777), noMode, typelessMode, fatReadOnly, fatUnix, ntfsFolder,
                   mac, fileModeFolder, folder("open/", 040777)})},
        {"times",
         buildZip({withExtra({"ut.jpg", "u"}, unixTimeExtra(1'600'000'000)),
                   withExtra({"ntfs.jpg", "n"},
                             ntfsTimeExtra((1'600'000'000ull + 11'644'473'600ull) * 10'000'000 + 1'234'567)),
                   withExtra(folder("dated/"), unixTimeExtra(1'500'000'000)),
                   {"dated/in.jpg", "i"}})},
        {"names every extractor leaves out", buildZip({{"__MACOSX/._01.jpg", "r"},
                                                       {"x/.DS_Store", "d"},
                                                       {"Thumbs.db", "t"},
                                                       {"sub/thumbs.db", "t"},
                                                       {"THUMBS.DB", "kept"},
                                                       {"y/__MACOSX/z.jpg", "z"},
                                                       {"01.jpg", "page"},
                                                       {"._.DS_Store", "kept"}})},
        {"no entries", buildZip({})},
    };
}

// The second of slack keeps a folder made right after the start from looking older than START.
// snapshot would otherwise treat its time as one set by the archive.
const std::time_t START = std::time(nullptr) - 1;

TEST(ZipReader, SameTreeAsSevenZip) {
    std::vector<std::pair<std::string, fs::path>> archives;
    test::ScratchDir dir;
    for (const Case& c : readableCases()) {
        // Each archive gets a folder of its own, because the trees by-7z, by-ours and by-threads
        // are later made next to it.
        const fs::path folder = dir / ("crafted-" + std::to_string(archives.size()));
        fs::create_directory(folder);
        const fs::path file = folder / "book.cbz";
        writeFile(file, c.bytes);
        archives.emplace_back(c.what, file);
    }
    // Every real ZIP fixture; the encrypted ones are the tools' to open.
    const std::vector<std::string> encrypted{"komga/zip-encrypted.zip", "koreader/encrypted-aes.zip",
                                             "mcomix/Encrypted.zip"};
    const fs::path fixtures = test::fixture("cbz");
    for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
        const std::string rel = entry.path().lexically_relative(fixtures).string();
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cbz" && ext != ".zip")) {
            continue;
        }
        const fs::path folder = dir / ("fixture-" + std::to_string(archives.size()));
        fs::create_directory(folder);
        const fs::path copy = test::copyFixture(entry.path(), folder);
        if (std::find(encrypted.begin(), encrypted.end(), rel) != encrypted.end()) {
            // The reader must decline these, and they are not added to the list. The size of the
            // list then stays the same, so the next fixture reuses this folder, which
            // create_directory accepts.
            EXPECT_EQ(ZipReader::open(copy, 100'000), nullptr) << rel;
            continue;
        }
        archives.emplace_back(rel, copy);
    }
    // And archives the common writers make of one small tree: nested, empty and non-ASCII
    // folders, a file with its own mode and an old time; Python's streamed one has data
    // descriptors, 7-Zip's with -mtc NTFS times.
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "Chap 1" / "sub");
    fs::create_directories(tree / "empty");
    fs::create_directories(tree / "\xC3\x9Cn\xC3\xAF");
    writeFile(tree / "Chap 1" / "01.jpg", pageBytes(8, 30'000));
    writeFile(tree / "Chap 1" / "sub" / "notes.txt", "hello\n");
    writeFile(tree / "\xC3\x9Cn\xC3\xAF" / "\xE3\x83\x9A.png", std::string(5000, 'x'));
    fs::permissions(tree / "Chap 1" / "01.jpg", fs::perms(0640));
    // Has to come after the file is written, since writing would set the time to now. At 900 days
    // old, the time cannot be confused with one that unpacking left by itself.
    fs::last_write_time(tree / "Chap 1" / "01.jpg",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 900));
    // Stream offers no way to seek, so zipfile cannot go back to fill in a local header and has to
    // write the descriptors. The slice [2:] drops the leading "./" from each name, and this
    // variant stores files only, without folder entries.
    const std::string python =
        "import io, os, sys, zipfile\n"
        "class Stream(io.RawIOBase):\n"
        "    def __init__(self, f): self.f = f\n"
        "    def write(self, b): return self.f.write(b)\n"
        "    def writable(self): return True\n"
        "for name, method in (('py-deflated', zipfile.ZIP_DEFLATED), ('py-stored', zipfile.ZIP_STORED)):\n"
        "    with zipfile.ZipFile('../' + name + '.cbz', 'w', method) as z:\n"
        "        for root, dirs, files in sorted(os.walk('.')):\n"
        "            for n in sorted(dirs + files): z.write(os.path.join(root, n))\n"
        "with open('../py-streamed.cbz', 'wb') as raw, zipfile.ZipFile(Stream(raw), 'w', "
        "zipfile.ZIP_DEFLATED) as z:\n"
        "    for root, dirs, files in sorted(os.walk('.')):\n"
        "        for n in sorted(files):\n"
        "            with open(os.path.join(root, n), 'rb') as f, z.open(os.path.join(root, n)[2:], 'w') as "
        "o:\n"
        "                o.write(f.read())\n";
    writeFile(dir / "make.py", python);
    // Every command runs inside the tree and writes one level above it, so no archive ends up
    // packing itself.
    const std::vector<std::pair<std::string, std::string>> writers{
        {"Info-ZIP", "zip -qr ../infozip.cbz ."},
        {"Info-ZIP, stored, no extra fields", "zip -qr0X ../infozip-stored.cbz ."},
        {"7-Zip", std::string(SEVENZIP) + " a -tzip ../7zip.cbz . >/dev/null"},
        {"7-Zip, NTFS times, UTF-8 names",
         std::string(SEVENZIP) + " a -tzip -mtc=on -mcu=on ../7zip-ntfs.cbz . >/dev/null"},
        {"Python zipfile", "python3 ../make.py"},
    };
    for (const auto& [what, command] : writers) {
        ASSERT_EQ(std::system(("cd '" + tree.string() + "' && " + command).c_str()), 0) << what;
    }
    for (const char* made :
         {"infozip", "infozip-stored", "7zip", "7zip-ntfs", "py-deflated", "py-stored", "py-streamed"}) {
        const fs::path folder = dir / (std::string("made-") + made);
        fs::create_directory(folder);
        fs::rename(dir / (std::string(made) + ".cbz"), folder / "book.cbz");
        archives.emplace_back(made, folder / "book.cbz");
    }
    // The crafted cases and the written archives make 9 + 7 = 16. More than 20 therefore needs at
    // least five real fixtures, and an empty fixture folder cannot pass unnoticed.
    ASSERT_GT(archives.size(), 20u);
    for (const auto& [what, file] : archives) {
        SCOPED_TRACE(what);
        // Checked first because ComicArchive falls back to the tools when the reader declines.
        // Without this line, 7-Zip could be compared with itself and the test would still pass.
        ASSERT_NE(ZipReader::open(file, 100'000), nullptr);
        const fs::path tools = file.parent_path() / "by-7z";
        ASSERT_TRUE(sevenZipExtract(file, tools));
        const auto expected = snapshot(tools, START);

        const fs::path ours = file.parent_path() / "by-ours";
        fs::create_directory(ours);
        ComicArchive archive(file);
        EXPECT_EQ(archive.extract(ours), fs::canonical(ours));
        EXPECT_EQ(snapshot(ours, START), expected);

        // Shared between threads, the same.
        const fs::path parallel = file.parent_path() / "by-threads";
        fs::create_directory(parallel);
        // Calls the reader directly with four threads. The result Done shows that it unpacked
        // everything itself.
        EXPECT_EQ(ZipReader::open(file, 100'000)->extract(parallel, {}, 4), ZipExtraction::Done);
        EXPECT_EQ(snapshot(parallel, START), expected);
    }
}

// Archives 7-Zip would unpack in its own way (or refuse) are the tools' to unpack: the reader
// takes none of them and the extraction gives what 7-Zip gives.
TEST(ZipReader, WhatItDoesNotTakeGoesToTheTools) {
    test::ScratchDir dir;
    const std::string real = readFile(test::fixture("cbz/comicbox/Captain Science #001.cbz"));
    Member fatLink{"link", "/etc"};
    fatLink.host = 0;
    fatLink.external = (0120777u << 16) | 0x8020;
    Member encrypted{"e.jpg", "e"};
    encrypted.flags = 1;
    // The name has no trailing slash, so only the DOS attribute 0x10 calls this a folder.
    Member folderByAttribute{"attribute-folder", ""};
    folderByAttribute.host = 0;
    folderByAttribute.external = 0x10;
    Member unicodePath{"caf\x82.jpg", "u"};
    unicodePath.extra = unicodePathExtra(unicodePath.name, "caf\xc3\xa9.jpg");
    Member shrunk{"unknown-method.jpg", "m"};
    shrunk.method = 1;
    const auto ok = [](std::string name) { return Member{std::move(name), "ok"}; };
    // Only the local header or the descriptor is changed, and the central record stays right. The
    // data is 10 bytes long, so a local size of 3 is a contradiction.
    const auto local = [](bool descriptor, std::optional<std::uint32_t> crc,
                          std::optional<std::uint64_t> size) {
        Member m{"page.jpg", "page bytes"};
        m.descriptor = descriptor;
        m.localCrc = crc;
        m.localSize = size;
        return m;
    };
    struct Refusal {
        std::string what;
        std::string bytes;
        const char* message;  // nullptr: unpacked as 7-Zip unpacks it
    };
    // The damaged directory keeps its length: 18 zero bytes and the last 22 bytes replace the 40
    // cut off. An end record without a comment is 22 bytes long, so the zeros fall on the
    // directory just before it.
    const std::vector<Refusal> cases{
        {"names leading out",
         buildZip({ok("../evil.jpg"), ok("../../x.jpg"), ok("/abs/x.jpg"), ok("in.jpg")}), nullptr},
        {"names 7-Zip rewrites",
         buildZip({ok("dir/../up.jpg"), ok("./dot.jpg"), ok("a//b.jpg"), ok("x/./y.jpg")}), nullptr},
        {"a Unicode path field", buildZip({unicodePath}), nullptr},
        {"a file and a folder of one name", buildZip({ok("a"), ok("a/b.jpg")}), nullptr},
        {"one folder with two modes", buildZip({folder("d/", 040700), folder("d/", 040755), ok("d/x.jpg")}),
         nullptr},
        {"a link in Windows attributes", buildZip({fatLink, ok("page.jpg")}),
         "Failed to extract archive. The archive holds links, which IKM does not unpack."},
        {"a folder by its attribute alone", buildZip({folderByAttribute, ok("page.jpg")}), nullptr},
        {"a method of its own", buildZip({shrunk}), EXTRACTION_ERROR},
        {"an entry marked encrypted", buildZip({encrypted}), EXTRACTION_ERROR},
        {"a local header with another CRC", buildZip({local(false, 7, std::nullopt)}), EXTRACTION_ERROR},
        {"a local header with another size", buildZip({local(false, std::nullopt, 3)}), EXTRACTION_ERROR},
        {"a descriptor with another CRC", buildZip({local(true, 7, std::nullopt)}), nullptr},
        {"a descriptor with another size", buildZip({local(true, std::nullopt, 3)}), nullptr},
        {"a stub before the archive", "MZ-stub" + real, nullptr},
        {"cut short", real.substr(0, real.size() / 2), nullptr},
        {"a damaged central directory",
         real.substr(0, real.size() - 40) + std::string(18, '\0') + real.substr(real.size() - 22), nullptr},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The index comes from the address of c, which works only while the loop variable is a
        // reference into the vector.
        const fs::path folder = dir / ("case-" + std::to_string(&c - cases.data()));
        fs::create_directory(folder);
        const fs::path file = folder / "book.cbz";
        writeFile(file, c.bytes);
        EXPECT_EQ(ZipReader::open(file, 100'000), nullptr);
        const fs::path ours = folder / "ours";
        fs::create_directory(ours);
        std::string message;
        try {
            // A refusal leaves its text in message. An empty message afterwards means that the
            // extraction went through.
            ComicArchive(file, {"tar", SEVENZIP}).extract(ours);  // as 7-Zip alone gives it
        } catch (const IoError& e) {
            message = e.what();
        }
        if (c.message) {
            EXPECT_EQ(message, c.message);
            continue;
        }
        const fs::path tools = folder / "7z";
        // Both ways must agree. Where 7-Zip succeeds, the trees have to be equal, and where it
        // fails, the extraction must have failed too, with any message.
        if (sevenZipExtract(file, tools)) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(snapshot(ours, START), snapshot(tools, START));
        } else {
            EXPECT_NE(message, "");
        }
    }
    // A method 7-Zip reads and we do not.
    const fs::path bzip = dir / "bzip";
    fs::create_directories(bzip / "tree");
    writeFile(bzip / "tree" / "page.jpg", pageBytes(9, 10'000));
    ASSERT_EQ(std::system(("cd '" + (bzip / "tree").string() + "' && " + SEVENZIP +
                           " a -tzip -mm=BZip2 ../book.cbz page.jpg >/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(ZipReader::open(bzip / "book.cbz", 100'000), nullptr);
    fs::create_directory(bzip / "ours");
    ComicArchive(bzip / "book.cbz").extract(bzip / "ours");
    ASSERT_TRUE(sevenZipExtract(bzip / "book.cbz", bzip / "7z"));
    EXPECT_EQ(snapshot(bzip / "ours", START), snapshot(bzip / "7z", START));
}

// Data that fails its checks while it is unpacked: the reader takes back what it made (and
// nothing else) and the tools decide, as they did before.
TEST(ZipReader, DataThatFailsItsChecksIsGivenBack) {
    const std::string page = pageBytes(6, 40'000);
    Member badStored{"pages/bad.jpg", "stored bytes"};
    badStored.crc = 0x12345678;
    Member badDeflated{"pages/bad.jpg", page, true};
    // Flipping one bit makes the CRC wrong whatever the data is.
    badDeflated.crc = test::crc32(page) ^ 1;
    Member lyingSize{"pages/long.jpg", page, true};
    // The data unpacks to 40,000 bytes against the declared 1000, and the next member declares
    // 40,010. Both headers repeat the false size, so open finds no contradiction and the error
    // appears only while unpacking.
    lyingSize.size = 1000;
    Member shortSize{"pages/short.jpg", page, true};
    shortSize.size = page.size() + 10;
    const std::vector<Case> cases{
        {"a bad CRC, stored", buildZip({{"pages/good.jpg", "good"}, badStored})},
        {"a bad CRC, deflated", buildZip({{"pages/good.jpg", "good"}, badDeflated})},
        {"more data than declared", buildZip({{"pages/good.jpg", "good"}, lyingSize})},
        {"less data than declared", buildZip({{"pages/good.jpg", "good"}, shortSize})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        writeFile(dir / "book.cbz", c.bytes);
        const auto reader = ZipReader::open(dir / "book.cbz", 100'000);
        ASSERT_NE(reader, nullptr);
        // A target that already holds a file and a folder, as a fused one does.
        const fs::path target = dir / "target";
        fs::create_directories(target / "kept");
        writeFile(target / "earlier.jpg", "earlier");
        // Both runs use the same target, so the second also shows that the first left nothing
        // behind. The good page and its folder must go as well, although that entry passed its
        // checks.
        for (const unsigned threads : {1u, 3u}) {
            EXPECT_EQ(reader->extract(target, {}, threads), ZipExtraction::Declined);
            EXPECT_EQ(test::listFiles(target), std::vector<std::string>{"earlier.jpg"});
            EXPECT_TRUE(fs::is_directory(target / "kept"));
            EXPECT_FALSE(fs::exists(target / "pages"));
        }
        EXPECT_EQ(reader->read("pages/good.jpg"), std::optional<std::string>("good"));
        for (const char* name : {"pages/bad.jpg", "pages/long.jpg", "pages/short.jpg"}) {
            // Each archive holds just one of these three names. The loop therefore checks a
            // damaged entry and two absent ones, which all give no value.
            EXPECT_EQ(reader->read(name), std::nullopt);
        }
        // 7-Zip then fails, or unpacks it as it can (tar reads no ZIP here).
        const fs::path ours = dir / "ours";
        fs::create_directory(ours);
        bool unpacked = true;
        try {
            ComicArchive(dir / "book.cbz", {"tar", SEVENZIP}).extract(ours);
        } catch (const IoError&) {
            unpacked = false;
        }
        EXPECT_EQ(unpacked, sevenZipExtract(dir / "book.cbz", dir / "7z"));
    }
}

// Links planted in the target where the archive's file or folder goes: nothing is written
// through them, the user's files they lead to keep their bytes, and the links stay.
TEST(ZipReader, ALinkInTheTargetIsNeitherFollowedNorRemoved) {
    test::ScratchDir dir;
    writeFile(dir / "book.cbz", buildZip({{"pages/a.jpg", "first"}, {"pages/b.jpg", "second"}}));
    const auto reader = ZipReader::open(dir / "book.cbz", 100'000);
    ASSERT_NE(reader, nullptr);
    const fs::path mine = dir / "mine";
    fs::create_directory(mine);
    writeFile(mine / "b.jpg", "the user's");
    // In the first round pages is a real folder and only b.jpg is a link. In the second, pages
    // itself leads to the user's folder, so a.jpg would appear there if the link were followed.
    for (const bool folderLink : {false, true}) {
        SCOPED_TRACE(folderLink ? "the folder is a link" : "a file is a link");
        const fs::path target = dir / (folderLink ? "target-folder" : "target-file");
        if (folderLink) {
            fs::create_directory(target);
            fs::create_directory_symlink(mine, target / "pages");
        } else {
            fs::create_directories(target / "pages");
            fs::create_symlink(mine / "b.jpg", target / "pages" / "b.jpg");
        }
        for (const unsigned threads : {1u, 3u}) {
            EXPECT_EQ(reader->extract(target, {}, threads), ZipExtraction::Declined);
            EXPECT_EQ(test::listFiles(mine), std::vector<std::string>{"b.jpg"});
            EXPECT_EQ(test::readFile(mine / "b.jpg"), "the user's");
            // Taking back must remove only what the run itself made. A link that was there before
            // has to survive, and the second pass with three threads needs it in place.
            EXPECT_TRUE(fs::is_symlink(folderLink ? target / "pages" : target / "pages" / "b.jpg"));
            if (!folderLink) {
                EXPECT_FALSE(fs::exists(target / "pages" / "a.jpg"));  // made, then taken back
            }
        }
    }
}

// A ZIP is listed, typed, unpacked and its ComicInfo.xml read without starting any tool.
TEST(ZipReader, NoToolRunsForAZip) {
    test::ScratchDir dir;
    const fs::path ran = dir / "ran";
    test::FakeTools tools;
    for (const std::string& tool : {std::string(SEVENZIP), std::string("tar"), std::string("unar")}) {
        tools.add(tool, "echo " + tool + " >> '" + ran.string() + "'; exit 2");
    }
    const fs::path file = test::copyFixture("cbz/comicbox/Captain Science #001-cix.cbz", dir.path());
    ComicArchive archive(file, {"tar", SEVENZIP, "unar"});
    EXPECT_EQ(archive.type(), "ZIP");
    EXPECT_EQ(archive.metadataEntries(), std::vector<std::string>{"comicinfo.xml"});
    const auto document = archive.extractMetadata();
    ASSERT_TRUE(document.has_value());
    EXPECT_STREQ(document->child("ComicInfo").child_value("Series"), "Captain Science");
    fs::create_directory(dir / "out");
    archive.extract(dir / "out");
    EXPECT_EQ(test::listFiles(dir / "out").size(), 7u);
    EXPECT_EQ(readFile(dir / "out" / "Captain Science 001" / "CaptainScience#1_03.jpg"),
              readFile(test::fixture("folders/comicbox-Captain Science 001/CaptainScience#1_03.jpg")));
    EXPECT_FALSE(fs::exists(ran)) << readFile(ran);
}

// 7-Zip reads a DOS time in the zone's offset of today, also for a date in the other season.
TEST(ZipReader, DosTimesAsSevenZipReadsThem) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "UTC"}) {
        SCOPED_TRACE(zone);
        const test::ScopedEnv tz("TZ", std::string(zone));
        // Changing the variable does not by itself make the C library read the zone again, so this
        // call applies it to the test process. 7-Zip starts as a new process and reads TZ on its
        // own.
        tzset();
        test::ScratchDir dir;
        Member summer{"summer.jpg", "s"};
        // With one date in July and one in January, one of them falls in the other season on
        // whatever day the test runs. Sydney turns the seasons round, and UTC has no shift at all.
        summer.dosDate = (41u << 9) | (7u << 5) | 15u;  // 2021-07-15
        Member winter{"winter.jpg", "w"};
        winter.dosDate = (41u << 9) | (1u << 5) | 15u;  // 2021-01-15
        Member night{"night.jpg", "n"};
        night.dosTime = (23u << 11) | (59u << 5) | 29u;  // 23:59:58
        writeFile(dir / "book.cbz", buildZip({summer, winter, night}));
        ASSERT_TRUE(sevenZipExtract(dir / "book.cbz", dir / "7z"));
        fs::create_directory(dir / "ours");
        ASSERT_EQ(ZipReader::open(dir / "book.cbz", 100'000)->extract(dir / "ours", {}), ZipExtraction::Done);
        EXPECT_EQ(snapshot(dir / "ours", START), snapshot(dir / "7z", START));
    }
    // The last tz is out of scope here, so the zone is read once more for the tests that follow.
    tzset();
}

// Whatever its name says: a CBR or CB7 that is really a ZIP is read as one, as 7-Zip reads it.
TEST(ZipReader, AZipUnderAnotherNameIsReadAsAZip) {
    for (const char* name : {"book.cbr", "book.cb7", "book"}) {
        SCOPED_TRACE(name);
        test::ScratchDir dir;
        const fs::path file =
            test::copyFixture("cbz/comicbox/Captain Science #001-cix.cbz", dir.path(), name);
        test::FakeTools tools;
        // The only 7-Zip available fails at once, so a successful extraction shows that the
        // content and not the name chose the way.
        tools.add(SEVENZIP, "exit 2");
        ComicArchive archive(file, {"tar", SEVENZIP});
        EXPECT_EQ(archive.type(), "ZIP");
        fs::create_directory(dir / "out");
        archive.extract(dir / "out");
        EXPECT_EQ(test::listFiles(dir / "out").size(), 7u);
    }
}

// What the central directory declares must fit into the free space, as on the tools' way.
TEST(ZipReader, MoreThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    test::SmallMount mount(8 << 20);
    if (!mount.ok()) {
        GTEST_SKIP() << "no small file system to fill";
    }
    test::ScratchDir dir;
    writeFile(dir / "book.cbz", buildZip({{"01.jpg", pageBytes(7, 4096)}}));
    // Shows that the reader accepts the archive, so the refusal below is not about its format.
    ASSERT_NE(ZipReader::open(dir / "book.cbz", 100'000), nullptr);
    try {
        ComicArchive(dir / "book.cbz").extract(mount.path());
        FAIL() << "extracted";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "Failed to extract archive. The archive expands to more than the free space.");
    }
    EXPECT_TRUE(fs::is_empty(mount.path()));
}

TEST(ZipReader, AStopEndsTheExtractionBetweenEntries) {
    test::ScratchDir dir;
    writeFile(dir / "book.cbz", buildZip({{"01.jpg", "one"}, {"02.jpg", "two"}}));
    fs::create_directory(dir / "out");
    std::stop_source stop;
    // The stop is requested before the extraction starts, so it has to be noticed before the first
    // entry is written. That is why the folder must be empty at the end.
    stop.request_stop();
    try {
        ComicArchive(dir / "book.cbz").extract(dir / "out", stop.get_token());
        FAIL() << "not stopped";
    } catch (const UserWarning& e) {
        EXPECT_STREQ(e.what(), "Conversion interrupted.");
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

}  // namespace
}  // namespace ikm
