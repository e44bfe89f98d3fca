/*
 * Checks that secondsText gives seconds with six decimals, so 12 microseconds read "0.000012" and
 * not in exponent form.
 */
#include "startup/shared/elapsed_time.h"

#include <gtest/gtest.h>

namespace ikm {
namespace {

TEST(ElapsedTime, SecondsAreADecimalNumberWithItsFraction) {
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0.000000"},  {0.000012, "0.000012"},    {2.0, "2.000000"},
        {3.25, "3.250000"}, {12345.5, "12345.500000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(secondsText(c.seconds), c.text);
    }
}

}  // namespace
}  // namespace ikm
