/*
 * Patches the document type and book identifier in the header sections of a MOBI file while every
 * section keeps its place and size. DualMobiMetaFix maps the input, runs checkMobiFile, then
 * passes section 0 and, where EXTH 121 names one, the KF8 header section to patchHeader, which
 * chains del_exth and add_exth. Those two trade bytes between the EXTH block and the zeros that
 * end the section. The output is opened only once the patched headers are ready; it receives the
 * whole input first and then the headers over it.
 */
#include "packaging/dualmetafix.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "startup/shared/removed_file.h"

namespace ikm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t PDB_HEADER_LENGTH = 78;  // the section table follows
constexpr std::size_t SECTION_COUNT_OFFSET = 76;
constexpr std::size_t PDB_TYPE_OFFSET = 60;  // type and creator, 4 letters each
// From here on the offsets count from the start of a header section, not from the start of the
// file like those above.
constexpr std::size_t ENCRYPTION_OFFSET = 12;
constexpr std::size_t MOBI_HEADER_LENGTH_OFFSET = 20;
constexpr std::size_t MOBI_VERSION_OFFSET = 36;
constexpr std::size_t TITLE_OFFSET = 84;
constexpr std::uint32_t EXTH_DOCTYPE = 501;
constexpr std::uint32_t EXTH_ASIN = 113;
constexpr std::uint32_t EXTH_KF8_BOUNDARY = 121;
constexpr std::uint32_t NO_KF8 = 0xFFFFFFFF;

[[noreturn]] void damagedExth() { throw DualMetaFixException("damaged EXTH block"); }
[[noreturn]] void damagedTable() { throw DualMetaFixException("damaged section table"); }

// Fills the bytes from the last to the first, taking the low byte of value each time, so 0x01F5
// with width 2 becomes 01 F5. It checks no bounds: callers must already know that offset + width
// lies inside data, through getint, get_exth_params or a resize.
void put(MobiBytes& data, std::size_t offset, std::uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        data[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

void appendInt(MobiBytes& data, std::uint32_t value) {
    data.resize(data.size() + 4);
    put(data, data.size() - 4, value, 4);
}

// One EXTH record inside a section: [offset, offset + length).
struct ExthRecord {
    std::uint32_t type = 0;
    // Counted from the start of the section and pointing at the record's type field. The length
    // includes the 8 bytes of type and length, so the data starts at offset + 8 and is length - 8
    // bytes long.
    std::size_t offset = 0;
    std::size_t length = 0;
};

// Walks the records of the block; each must lie inside the block and be at least 8 bytes long,
// which also bounds the walk for any record count.
template <class Visit>
void walkExth(MobiView section, const ExthParams& p, Visit&& visit) {
    // get_exth_params has already shown that the block lies inside the section and holds its own
    // 12-byte head, so pos starts at or before blockEnd.
    const std::size_t blockEnd = p.ebase + p.elen;
    std::size_t pos = p.ebase + 12;
    // The record count ends the walk, not the block length, so bytes left in the block after the
    // last counted record are not visited.
    for (std::uint32_t i = 0; i < p.enum_; ++i) {
        if (pos + 8 > blockEnd) {
            damagedExth();
        }
        const ExthRecord rec{getint(section, pos), pos, getint(section, pos + 4)};
        // Comparing with the space left avoids adding an untrusted length to pos. With blockEnd
        // 100 and pos 90, a length of 12 exceeds the 10 bytes left and is refused.
        if (rec.length < 8 || rec.length > blockEnd - pos) {
            damagedExth();
        }
        // A visitor returns false to end the walk early; records after that point are then not
        // checked.
        if (!visit(rec)) {
            return;
        }
        pos += rec.length;
    }
}

// The whole patch of one header section.
MobiBytes patchHeader(MobiView section, MobiView doctype, MobiView asin) {
    if (getint(section, ENCRYPTION_OFFSET, 2) != 0) {
        throw DualMetaFixException("encrypted MOBI file (encryption type " +
                                   std::to_string(getint(section, ENCRYPTION_OFFSET, 2)) + ")");
    }
    // The deletions come first because the zeros they add at the end of the section are room for
    // the additions. A PDOC record needs 8 + 4 = 12 bytes and a 36-character identifier 8 + 36 =
    // 44, so 56 zero bytes must be there in the end. add_exth inserts at the front of the block,
    // which is why 113, added last, stands before 501.
    MobiBytes s = del_exth(section, EXTH_DOCTYPE);
    s = del_exth(s, EXTH_ASIN);
    s = add_exth(s, EXTH_DOCTYPE, doctype);
    return add_exth(s, EXTH_ASIN, asin);
}

// A read-only mapping of a whole file the caller has open (the descriptor stays the caller's);
// unmapped when the object ends.
class MappedFile {
public:
    // Works on its own duplicate of the descriptor, so that the destructor can close it without
    // touching the caller's. The destructor does not run when a constructor throws, hence the
    // explicit close on each failure path below.
    MappedFile(int fd, const fs::path& name) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "Cannot open " + name.string());
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            const int e = errno != 0 ? errno : EINVAL;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "Cannot read " + name.string());
        }
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of zero. data_ stays null, the view is empty, and checkMobiFile
        // then throws for want of a header.
        if (size_ == 0) {
            return;  // nothing to map; the checks reject an empty file
        }
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            const int e = errno;
            ::close(fd_);
            throw std::system_error(e, std::generic_category(), "Cannot map " + name.string());
        }
        data_ = static_cast<std::uint8_t*>(p);
    }
    ~MappedFile() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
        ::close(fd_);
    }
    // A copy would unmap the same memory and close the same descriptor a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The view points into the mapping and must not be used after this object is gone.
    MobiView view() const { return {data_, size_}; }

private:
    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

// Assembles the value byte by byte, so the result does not depend on the machine's byte order: 01
// F5 read with width 2 gives 1 * 256 + 245 = 501. A wrong width is a caller's mistake and throws
// std::invalid_argument; a field outside the data throws DualMetaFixException.
std::uint32_t getint(MobiView data, std::size_t offset, int width) {
    if (width != 2 && width != 4) {
        throw std::invalid_argument("getint: width must be 2 or 4");
    }
    // The offset is tested first so that the subtraction cannot wrap below zero; adding width to a
    // huge offset could wrap as well.
    if (offset > data.size() || data.size() - offset < static_cast<std::size_t>(width)) {
        throw DualMetaFixException("field at offset " + std::to_string(offset) +
                                   " out of range (length=" + std::to_string(data.size()) + ")");
    }
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | data[offset + static_cast<std::size_t>(i)];
    }
    return value;
}

MobiBytes writeint(MobiView data, std::size_t offset, std::uint32_t value, int width) {
    getint(data, offset, width);  // the same checks
    MobiBytes out(data.begin(), data.end());
    put(out, offset, value, width);
    return out;
}

// Each table entry takes 8 bytes and begins with the section's offset. A section ends where the
// next one starts, so section 1 of 3 has its start at byte 78 + 8 = 86 and its end at byte 94.
SectionAddress getsecaddr(MobiView file, std::uint32_t n) {
    if (file.size() < PDB_HEADER_LENGTH) {
        throw DualMetaFixException("not a MOBI file");
    }
    const std::uint32_t nsec = getint(file, SECTION_COUNT_OFFSET, 2);
    if (n >= nsec) {
        throw DualMetaFixException("requested section number " + std::to_string(n) +
                                   " out of range (nsec=" + std::to_string(nsec) + ")");
    }
    const std::size_t entry = PDB_HEADER_LENGTH + 8 * static_cast<std::size_t>(n);
    if (entry + 8 > file.size()) {
        damagedTable();
    }
    const std::size_t start = getint(file, entry);
    // The last section has no following entry and runs to the end of the file. Otherwise getint
    // checks that the next entry is inside the data.
    const std::size_t end = n + 1 < nsec ? getint(file, entry + 8) : file.size();
    if (start > end || end > file.size()) {
        damagedTable();
    }
    return {start, end};
}

MobiBytes readsection(MobiView file, std::uint32_t n) {
    const SectionAddress a = getsecaddr(file, n);
    return MobiBytes(file.begin() + static_cast<std::ptrdiff_t>(a.start),
                     file.begin() + static_cast<std::ptrdiff_t>(a.end));
}

void replacesection(std::span<std::uint8_t> file, std::uint32_t n, MobiView bytes) {
    const SectionAddress a = getsecaddr(file, n);
    // Another length would shift the later sections away from the offsets stored in the table.
    if (bytes.size() != a.end - a.start) {
        throw DualMetaFixException("section length change in replacesection");
    }
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(a.start));
}

void checkMobiFile(MobiView file) {
    static constexpr std::string_view BOOKMOBI = "BOOKMOBI";
    if (file.size() < PDB_HEADER_LENGTH ||
        !std::equal(BOOKMOBI.begin(), BOOKMOBI.end(), file.begin() + PDB_TYPE_OFFSET)) {
        throw DualMetaFixException("not a MOBI file");
    }
    const std::size_t nsec = getint(file, SECTION_COUNT_OFFSET, 2);
    // The count is a 2-byte field, so this sum stays small. Two sections give 78 + 16 = 94, the
    // lowest offset the first section may have.
    const std::size_t tableEnd = PDB_HEADER_LENGTH + 8 * nsec;
    if (nsec == 0 || tableEnd > file.size()) {
        damagedTable();
    }
    std::size_t previous = tableEnd;
    for (std::size_t i = 0; i < nsec; ++i) {
        const std::size_t offset = getint(file, PDB_HEADER_LENGTH + 8 * i);
        // Equal neighbouring offsets pass and mean an empty section; a step backwards does not.
        // Starting from tableEnd keeps the sections clear of the table, so writing a patched
        // header cannot overwrite it.
        if (offset < previous || offset > file.size()) {
            damagedTable();
        }
        previous = offset;
    }
}

ExthParams get_exth_params(MobiView section) {
    static constexpr std::string_view TAG = "EXTH";
    ExthParams p;
    p.rlen = section.size();
    // The stored length does not include the 16 bytes of the PalmDOC header: a length of 232 puts
    // the tag at 248.
    p.ebase = 16 + static_cast<std::size_t>(getint(section, MOBI_HEADER_LENGTH_OFFSET));
    if (p.ebase > section.size() || section.size() - p.ebase < 4 ||
        !std::equal(TAG.begin(), TAG.end(), section.begin() + static_cast<std::ptrdiff_t>(p.ebase))) {
        throw DualMetaFixException("EXTH tag not found where expected");
    }
    if (section.size() - p.ebase < 12) {
        damagedExth();
    }
    p.elen = getint(section, p.ebase + 4);
    p.enum_ = getint(section, p.ebase + 8);
    // The block length counts its own head of tag, length and record count, 12 bytes, so a smaller
    // value cannot be right. The record count is not judged here; walkExth finds out whether that
    // many records fit.
    if (p.elen < 12 || p.elen > section.size() - p.ebase) {
        damagedExth();
    }
    return p;
}

MobiBytes add_exth(MobiView section, std::uint32_t type, MobiView data) {
    const ExthParams p = get_exth_params(section);
    const std::size_t size = 8 + data.size();
    // Keeps the new block length and record count from wrapping around in their 32-bit fields.
    if (size > 0xFFFFFFFFu - p.elen || p.enum_ == 0xFFFFFFFFu) {
        damagedExth();
    }
    // Copies up to and including the tag, writes a new length and count, then the new record, then
    // the old records and the rest of the section. Adding PDOC to a block of length 100 with 3
    // records gives length 112 and 4 records.
    MobiBytes s(section.begin(), section.begin() + static_cast<std::ptrdiff_t>(p.ebase + 4));
    s.reserve(section.size() + size);
    appendInt(s, p.elen + static_cast<std::uint32_t>(size));
    appendInt(s, p.enum_ + 1);
    appendInt(s, type);
    appendInt(s, static_cast<std::uint32_t>(size));
    s.insert(s.end(), data.begin(), data.end());
    s.insert(s.end(), section.begin() + static_cast<std::ptrdiff_t>(p.ebase + 12), section.end());
    // The full name lies behind the block and has moved by the size of the new record.
    put(s, TITLE_OFFSET, getint(s, TITLE_OFFSET) + static_cast<std::uint32_t>(size), 4);
    // The section is now too long by size bytes. Cutting them off is allowed only if they are all
    // padding; anything else would be lost content.
    if (!std::all_of(s.end() - static_cast<std::ptrdiff_t>(size), s.end(),
                     [](std::uint8_t b) { return b == 0; })) {
        throw DualMetaFixException("add_exth: trimmed non-null bytes at end of section");
    }
    s.resize(section.size());
    return s;
}

std::vector<MobiBytes> read_exth(MobiView section, std::uint32_t type) {
    const ExthParams p = get_exth_params(section);
    std::vector<MobiBytes> found;
    walkExth(section, p, [&](const ExthRecord& rec) {
        if (rec.type == type) {
            const auto first = section.begin() + static_cast<std::ptrdiff_t>(rec.offset + 8);
            found.emplace_back(first, first + static_cast<std::ptrdiff_t>(rec.length - 8));
        }
        return true;
    });
    return found;
}

// Stops at the first match and takes that record out. The block length falls by the record's whole
// length, the count by one, and the same number of zero bytes is appended, which a following
// add_exth can use up.
MobiBytes del_exth(MobiView section, std::uint32_t type) {
    const ExthParams p = get_exth_params(section);
    std::optional<ExthRecord> hit;
    walkExth(section, p, [&](const ExthRecord& rec) {
        if (rec.type == type) {
            hit = rec;
            return false;
        }
        return true;
    });
    MobiBytes s(section.begin(), section.end());
    if (!hit) {
        return s;
    }
    const auto size = static_cast<std::uint32_t>(hit->length);
    put(s, TITLE_OFFSET, getint(s, TITLE_OFFSET) - size, 4);
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(hit->offset),
            s.begin() + static_cast<std::ptrdiff_t>(hit->offset + hit->length));
    // Both fields stand in front of the records, so the erase has not moved them.
    put(s, p.ebase + 4, p.elen - size, 4);
    put(s, p.ebase + 8, p.enum_ - 1, 4);
    s.resize(s.size() + size, 0);
    if (s.size() != section.size()) {
        throw DualMetaFixException("del_exth: incorrect section size change");
    }
    return s;
}

void DualMobiMetaFix(const fs::path& infile, const fs::path& outfile, MobiView asin, bool is_pdoc) {
    const int fd = ::open(infile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot open " + infile.string());
    }
    // Closes the descriptor on each way out, exceptions included. The mapping made by the call
    // below holds its own duplicate.
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } const closed{fd};
    std::error_code ec;
    // Opening the output truncates it, which would empty the input if both names led to one file.
    // An error from the comparison, such as a missing output, counts as different files.
    if (fs::equivalent(infile, outfile, ec)) {
        throw DualMetaFixException("input and output are the same file");
    }
    DualMobiMetaFix(fd, infile, outfile, asin, is_pdoc);
}

// Does not compare the two files as the overload above does, so the caller must name an outfile
// that is not the file behind infd.
void DualMobiMetaFix(int infd, const fs::path& inname, const fs::path& outfile, MobiView asin, bool is_pdoc) {
    static constexpr std::string_view PDOC = "PDOC";
    static constexpr std::string_view EBOK = "EBOK";
    const std::string_view type = is_pdoc ? PDOC : EBOK;
    const MobiView doctype(reinterpret_cast<const std::uint8_t*>(type.data()), type.size());

    // Everything that can fail on the file's structure is worked out from the input, so that a
    // refused file leaves no output; only the header sections are held in memory.
    const MappedFile in(infd, inname);
    const MobiView file = in.view();
    checkMobiFile(file);
    const MobiBytes section0 = readsection(file, 0);
    const MobiBytes header0 = patchHeader(section0, doctype, asin);
    std::optional<std::uint32_t> kf8Section;
    MobiBytes headerKf8;
    // Version 8 in section 0 means that the KF8 header is this section itself, so there is no
    // second one to look for.
    if (getint(section0, MOBI_VERSION_OFFSET) != 8) {
        const std::vector<MobiBytes> boundary = read_exth(section0, EXTH_KF8_BOUNDARY);
        if (!boundary.empty()) {
            if (boundary.front().size() < 4) {
                damagedExth();
            }
            const std::uint32_t n = getint(boundary.front(), 0);
            // A boundary naming section 0 itself needs no second patch: patching is idempotent.
            if (n != NO_KF8 && n != 0) {
                // A section number beyond the table makes readsection throw here, before the
                // output is opened.
                kf8Section = n;
                headerKf8 = patchHeader(readsection(file, n), doctype, asin);
            }
        }
    }

    // The copy is made from the mapping already read, so the output is the file checked
    // above even if the name is given to another file meanwhile.
    RemovedFile guard(outfile);
    const int out = ::open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        guard.release();  // not ours: nothing was made
        throw std::system_error(errno, std::generic_category(), "Cannot create " + outfile.string());
    }
    // Declared after guard and therefore destroyed before it: the descriptor is closed by the time
    // the guard ends.
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } const closed{out};
    // pwrite may take fewer bytes than asked for, so the loop goes on with the rest. An
    // interrupted call is repeated, and a result of zero is reported as EIO because retrying it
    // could loop forever.
    auto writeAt = [&](MobiView bytes, std::size_t offset) {
        while (!bytes.empty()) {
            const ssize_t n = ::pwrite(out, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                        "Cannot write " + outfile.string());
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            offset += static_cast<std::size_t>(n);
        }
    };
    // The full copy must come first, since it would otherwise overwrite the patched headers. They
    // fit exactly over the old ones because patching keeps a section's length, so addresses taken
    // from the input hold for the output too.
    writeAt(file, 0);
    writeAt(header0, getsecaddr(file, 0).start);
    if (kf8Section) {
        writeAt(headerKf8, getsecaddr(file, *kf8Section).start);
    }
    // Write errors that the system reports late can surface here, so the guard is released only
    // after this succeeds.
    if (::fsync(out) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot write " + outfile.string());
    }
    guard.release();
}

}  // namespace ikm
