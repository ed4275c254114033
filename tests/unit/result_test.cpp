/*
 * Checks that Result yields either its value or the error text given to fail, and that a
 * default-constructed Status counts as success.
 */
#include <brelix/result.hpp>

#include <gtest/gtest.h>

namespace {

brelix::Result<int> half(int n) {
    if (n % 2) return brelix::fail("odd");
    return n / 2;
}

TEST(Result, CarriesValueOrOneText) {
    EXPECT_EQ(half(4).value(), 2);
    auto odd = half(3);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), "odd");
    brelix::Status ok;
    EXPECT_TRUE(ok);
    brelix::Status bad = brelix::fail("disk: full");
    EXPECT_EQ(bad.error(), "disk: full");
}

}  // namespace
