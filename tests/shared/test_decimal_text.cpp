/*
 * Checks that fixedText writes a double with a set number of decimals, without an exponent and
 * with a point even under a locale that uses a comma.
 */
#include "startup/shared/decimal_text.h"

#include <gtest/gtest.h>

#include "common/test_support.h"

namespace ikm {
namespace {

// 0.35 is stored slightly below its decimal value and gives "0.3"; 2.5 is an exact tie and goes to
// the even "2".
struct Case {
    double value;
    int decimals;
    const char* text;
};

// Rounded from the exact binary value: 0.25 and 0.35 lie on either side of their tie.
const Case CASES[] = {
    {12.5, 1, "12.5"},
    {0.25, 1, "0.2"},
    {0.35, 1, "0.3"},
    {-0.01, 1, "-0.0"},
    {-3.5625, 1, "-3.6"},
    {0.0, 1, "0.0"},
    {1e21, 0, "1000000000000000000000"},
    {3.25, 6, "3.250000"},
    {0.000012, 6, "0.000012"},
    {2.5, 0, "2"},
};

TEST(DecimalText, FixedNotationWithItsDigitsInAnyLocale) {
    for (const Case& c : CASES) {
        EXPECT_EQ(fixedText(c.value, c.decimals), c.text) << c.value;
    }
    // The plain pass runs first, so it is still checked where no comma locale is installed.
    const test::CommaDecimalLocale comma;
    if (!comma.active()) {
        GTEST_SKIP() << "no comma-decimal locale: " << comma.problem();
    }
    for (const Case& c : CASES) {
        EXPECT_EQ(fixedText(c.value, c.decimals), c.text) << c.value << " under a comma locale";
    }
}

TEST(DecimalText, NegativeDigitCountIsRefused) { EXPECT_THROW(fixedText(1.0, -1), std::invalid_argument); }

}  // namespace
}  // namespace ikm
