// Our ZIP reader on arbitrary bytes: what it takes it must read and unpack without a crash,
// and never write outside its target. Refusals and checks that fail are ordinary outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "sources/zip_reader.h"
#include "startup/shared/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    static const ikm::TempFolder folder;
    const fs::path file = folder.path() / "book.cbz";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::unique_ptr<ikm::ZipReader> reader = ikm::ZipReader::open(file, 1000);
    if (!reader) {
        return 0;
    }
    std::uint64_t total = 0;
    for (const ikm::ZipMember& member : reader->members()) {
        total += member.size;
    }
    if (total > (std::uint64_t{64} << 20)) {
        return 0;  // honest but too large to unpack for every input
    }
    for (const ikm::ZipMember& member : reader->members()) {
        const auto bytes = reader->read(member.path);
        if (bytes && bytes->size() != member.size) {
            std::abort();
        }
    }
    const fs::path target = folder.path() / "out";
    fs::remove_all(target);
    fs::create_directory(target);
    reader->extract(target, {}, 2);
    // Only the archive and the target beside each other.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) {
        ++entries;
    }
    if (entries != 2) {
        std::abort();
    }
    fs::remove_all(target);
    return 0;
}
