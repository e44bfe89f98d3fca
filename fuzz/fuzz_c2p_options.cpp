// The ikm-c2p command line on arbitrary argument lists: parsing never throws.
#include <cstddef>
#include <cstdint>

#include "fuzz_args.h"
#include "webtoon/splitter_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ikm::webtoon::SplitterParse result =
        ikm::webtoon::parseSplitterArgs(ikm::fuzz::argumentsOf(data, size));
    if (result.error) {
        (void)ikm::webtoon::formatSplitterError(*result.error);
    }
    return 0;
}
