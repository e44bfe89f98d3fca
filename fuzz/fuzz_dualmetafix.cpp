// The MOBI header patch on arbitrary bytes: a file that is not a plain MOBI gives
// DualMetaFixException, never a read or write outside the data.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "packaging/dualmetafix.h"
#include "startup/shared/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ikm::TempFolder folder;
    const std::filesystem::path in = folder.path() / "in.mobi";
    const std::filesystem::path out = folder.path() / "out.mobi";
    {
        std::ofstream file(in, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    constexpr std::string_view ASIN = "0d3a4b4e-5c7e-4f0a-9e1c-3a2b1c0d9e8f";
    const ikm::MobiView asin(reinterpret_cast<const std::uint8_t*>(ASIN.data()), ASIN.size());
    try {
        ikm::DualMobiMetaFix(in, out, asin, (size & 1) != 0);
        // A patched file must patch again.
        ikm::DualMobiMetaFix(out, in, asin, false);
    } catch (const ikm::DualMetaFixException&) {
    }
    std::filesystem::remove(out);
    return 0;
}
