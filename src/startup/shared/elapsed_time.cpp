/*
 * Measures on the steady clock, which system time changes do not affect, and formats through
 * fixedText.
 */
#include "startup/shared/elapsed_time.h"

#include "startup/shared/decimal_text.h"

namespace ikm {

std::string secondsText(double seconds) { return fixedText(seconds, 6); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ikm
