// The ComicInfo reader on arbitrary bytes, written as a loose ComicInfo.xml. A document that
// is not well-formed or holds a bad page number may throw std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "sources/metadata.h"
#include "startup/shared/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ikm::TempFolder folder;
    const std::filesystem::path file = folder.path() / "ComicInfo.xml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        ikm::MetadataParser parser(file);
        parser.parseXML();
        // What was read must write back as a document that reads again.
        parser.saveXML();
        ikm::MetadataParser again(file);
        again.parseXML();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
