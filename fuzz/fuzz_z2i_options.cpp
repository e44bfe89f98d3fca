// The ikm-z2i command line on arbitrary argument lists: parsing never throws; a record it
// accepts is resolved by checkOptions or refused with a UserWarning.
#include <cstddef>
#include <cstdint>

#include "fuzz_args.h"
#include "options/options_check.h"
#include "options/options_parser.h"
#include "startup/shared/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ikm::OptionsParser parser = ikm::makeParser();
    const ikm::ParseResult result = parser.parse(ikm::fuzz::argumentsOf(data, size));
    if (result.error) {
        (void)parser.formatError(*result.error);
        return 0;
    }
    if (result.help) {
        return 0;
    }
    try {
        const ikm::Options resolved = ikm::checkOptions(result.options);
        if (resolved.profileData.width > ikm::MAX_SCREEN_SIDE ||
            resolved.profileData.height > ikm::MAX_SCREEN_SIDE) {
            __builtin_trap();
        }
    } catch (const ikm::UserWarning&) {
    }
    return 0;
}
