/*
 * Checks that joined puts the separator only between items, and that an empty item keeps its
 * place.
 */
#include "startup/shared/joined.h"

#include <gtest/gtest.h>

namespace ikm {
namespace {

TEST(Joined, SeparatorBetweenEachTwoItems) {
    EXPECT_EQ(joined({}, ", "), "");
    EXPECT_EQ(joined({"KV"}, ", "), "KV");
    EXPECT_EQ(joined({"a", "", "b"}, ", "), "a, , b");
    EXPECT_EQ(joined({"--profile", "--prof"}, " "), "--profile --prof");
}

}  // namespace
}  // namespace ikm
