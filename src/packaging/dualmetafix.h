#pragma once
// Rewrites the document type (EXTH 501) and the book identifier (EXTH 113) in a MOBI file
// made by KindleGen: in the header record of the older MOBI part and, in a dual file, in the
// KF8 header record named by EXTH 121. No record changes its size and the file keeps its
// length: new EXTH records take up the zero bytes that end a header record.
//
// The file is a Palm database; its records are called sections. All integers are big-endian
// and unsigned. A header section is a 16-byte PalmDOC header, then the MOBI header (length at
// offset 20, version at 36, full-name offset at 84), then the EXTH block.
//
// Every operation checks its bounds: a short, truncated or hostile file gives a
// DualMetaFixException, never a read or write outside the data.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace ikm {

class DualMetaFixException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using MobiBytes = std::vector<std::uint8_t>;
using MobiView = std::span<const std::uint8_t>;

// Big-endian unsigned integer of width 2 or 4 bytes at offset.
std::uint32_t getint(MobiView data, std::size_t offset, int width = 4);
// A copy of data with the integer at offset replaced (value truncated to width bytes).
MobiBytes writeint(MobiView data, std::size_t offset, std::uint32_t value, int width = 4);

// Byte range [start, end) of a section in the file; the last one runs to the end of the file.
struct SectionAddress {
    std::size_t start = 0;
    std::size_t end = 0;
};
// Fails with "requested section number %d out of range (nsec=%d)" unless n < section count.
SectionAddress getsecaddr(MobiView file, std::uint32_t n);
MobiBytes readsection(MobiView file, std::uint32_t n);
// Overwrites section n in place; bytes must have exactly the section's length.
void replacesection(std::span<std::uint8_t> file, std::uint32_t n, MobiView bytes);

// Checks what the patch relies on before anything is written: a "BOOKMOBI" Palm database
// whose section table lies before the first section, with offsets in order inside the file.
void checkMobiFile(MobiView file);

struct ExthParams {
    std::size_t ebase = 0;    // offset of the letters "EXTH" in the section
    std::uint32_t elen = 0;   // length of the EXTH block
    std::uint32_t enum_ = 0;  // number of EXTH records
    std::size_t rlen = 0;     // length of the section
};
// Fails with "EXTH tag not found where expected" when the letters are not at 16 + the MOBI
// header length.
ExthParams get_exth_params(MobiView section);

// Inserts a record as the first of the block and moves the full-name offset; the section keeps
// its length. Fails with "add_exth: trimmed non-null bytes at end of section" when the
// section does not end in enough zero bytes.
MobiBytes add_exth(MobiView section, std::uint32_t type, MobiView data);
// The data of every record of that type, in block order.
std::vector<MobiBytes> read_exth(MobiView section, std::uint32_t type);
// Removes the first record of that type (the section is returned unchanged without one),
// moves the full-name offset back and pads the section with zeros to its old length.
MobiBytes del_exth(MobiView section, std::uint32_t type);

// Copies infile to outfile and patches outfile in place: in every header section the old 501
// and 113 records are removed and new ones added ("PDOC" when is_pdoc, else "EBOK"; asin as
// given, usually a volume's UUID text), so that the block begins with 113 and 501. A KF8-only
// file (version 8) and a file whose EXTH 121 is absent or FFFFFFFF are patched in section 0
// only. Returns when the changes are on disk.
// Fails with DualMetaFixException for a file that is not a plain MOBI (no "BOOKMOBI" type,
// encrypted, damaged tables or blocks) and with std::filesystem::filesystem_error or
// std::system_error for I/O. infile is never changed; on failure no outfile is left behind.
// Links are not followed, neither at infile nor at outfile.
void DualMobiMetaFix(const std::filesystem::path& infile, const std::filesystem::path& outfile, MobiView asin,
                     bool is_pdoc);
// The same for a file the caller has open (infd, read from its start; inname names it in
// errors): the patched copy is made of exactly the bytes behind infd.
void DualMobiMetaFix(int infd, const std::filesystem::path& inname, const std::filesystem::path& outfile,
                     MobiView asin, bool is_pdoc);

}  // namespace ikm
