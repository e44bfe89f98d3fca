// Our ZIP reader on arbitrary bytes: what it takes it must read and unpack without a crash,
// and never write outside its target. Refusals and checks that fail are ordinary outcomes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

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
    const auto beside = [] {
        std::vector<fs::path> names;
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            names.push_back(entry.path());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<fs::path> before = beside();
    reader->extract(target, {}, 2);
    if (beside() != before) {
        std::abort();  // something was written beside the target
    }
    fs::remove_all(target);
    return 0;
}
