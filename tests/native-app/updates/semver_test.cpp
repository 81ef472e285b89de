/*
 * Pins down how version strings are parsed and ordered. One test lists strings that parse_semver
 * must accept or reject, and the other walks an ascending list and compares neighbours in both
 * directions.
 */
#include "native-app/updates/semver.hpp"

#include <gtest/gtest.h>

#include <iterator>

namespace {
namespace semver_test {

TEST(SemVer, ParsesOnlySemanticVersions) {
    for (const auto* good : {"0.1.11", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                             "1.0.0+01", "1.0.0-a-b--c", "18446744073709551615.0.0"}) {
        EXPECT_TRUE(updates::parse_semver(good)) << good;
    }
    // Leading zeros are refused in the three core numbers and in a numeric pre-release part, yet
    // build metadata such as 01 is accepted above. 18446744073709551616 is one past the largest
    // unsigned 64-bit value and must fail, not wrap to 0.
    for (const auto* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                            "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0",
                            "1.0.0 ", "18446744073709551616.0.0", "1.0.0-\xC3\xA9"}) {
        EXPECT_FALSE(updates::parse_semver(bad)) << bad;
    }
}

TEST(SemVer, OrdersNumbersThenPreReleaseThenBuildMetadata) {
    // Each version orders strictly above the one before it.
    const char* ascending[] = {
        "0.1.10",      "0.1.11-alpha",  "0.1.11-alpha.1", "0.1.11-alpha.beta",
        "0.1.11-beta", "0.1.11-beta.2", "0.1.11-beta.11", "0.1.11-rc.1",
        "0.1.11",      "0.1.11+1",      "0.1.11+01",      "0.1.11+2",
        "0.1.11+10",   "0.1.11+10.1",   "0.1.11+a",       "0.1.11+b",
        "0.1.12",      "0.2.0",         "1.0.0",          "10.0.0",
    };
    // Starts at 1 because each step looks back at i - 1. Build metadata takes part in this order,
    // unlike in standard SemVer precedence: 0.1.11 < 0.1.11+1 < 0.1.11+01.
    for (std::size_t i = 1; i < std::size(ascending); ++i) {
        const auto lower = updates::parse_semver(ascending[i - 1]);
        const auto higher = updates::parse_semver(ascending[i]);
        ASSERT_TRUE(lower && higher) << ascending[i];
        EXPECT_LT(*lower, *higher) << ascending[i - 1] << " < " << ascending[i];
        EXPECT_GT(*higher, *lower) << ascending[i] << " > " << ascending[i - 1];
    }
    EXPECT_EQ(*updates::parse_semver("1.2.3-rc.1+b"), *updates::parse_semver("1.2.3-rc.1+b"));
}

}  // namespace semver_test
}  // namespace
