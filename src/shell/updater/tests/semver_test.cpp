/*
 * These tests check parse_semver, which accepts or refuses a text and splits it into parts, and
 * compare_precedence, which orders two parsed versions. Reading is tested with a table of valid
 * and invalid texts, and ordering with an ascending list compared in every pairing. A last table
 * holds comparisons that such a list cannot show, among them versions that differ in text but rank
 * as equal.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace zelk::updater {
namespace {

TEST(SemVer, ReadsTheStrictForm) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The limits of the three main numbers are pinned from both sides: 18446744073709551615, the
  // largest 64-bit value, is read, and one more is refused instead of wrapping to 0. The same
  // holds for leading zeros, which are refused in 1.2.3-01 but accepted after a plus sign.
  constexpr std::array kCases{
      Case{"0.2.1", true},
      Case{"1.0.0-alpha", true},
      Case{"1.0.0-alpha.1", true},
      Case{"1.0.0-0.3.7", true},
      Case{"1.0.0-x.7.z.92", true},
      Case{"1.0.0-x-y-z.--", true},
      Case{"1.0.0+20130313144700", true},
      Case{"1.0.0-beta+exp.sha.5114f85", true},
      Case{"1.0.0+21AF26D3----117B344092BD", true},
      Case{"1.0.0+001", true},  // leading zeros are allowed in build metadata
      Case{"18446744073709551615.0.0", true},
      Case{"", false},
      Case{"1", false},
      Case{"1.2", false},
      Case{"1.2.3.4", false},
      Case{"v1.2.3", false},
      Case{" 1.2.3", false},
      Case{"1.2.3 ", false},
      Case{"01.2.3", false},
      Case{"1.02.3", false},
      Case{"1.2.03", false},
      Case{"1.2.3-01", false},  // numeric pre-release identifiers have no leading zero
      Case{"1.2.3-", false},
      Case{"1.2.3-a..b", false},
      Case{"1.2.3+", false},
      Case{"1.2.3+a..b", false},
      Case{"1.2.3-a_b", false},
      Case{"1.2.-3", false},
      Case{"18446744073709551616.0.0", false},
      Case{"1.2.3-ä", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_semver(c.text).has_value(), c.valid);
  }
}

TEST(SemVer, KeepsItsParts) {
  const auto v = parse_semver("10.20.30-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  // The pre-release part is split at its dots, ready for comparison piece by piece, while build
  // metadata stays one string without its plus sign.
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.7");
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version is lower than the next.
  constexpr std::array<std::string_view, 16> kAscending{
      "0.2.0",
      "0.2.1-alpha",
      "0.2.1",
      "0.10.0",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.9.0",
      "1.10.0",
      "1.11.0",
      "2.0.0",
  };
  // Each version meets every other in both directions and also itself, 256 comparisons in all, so
  // a result that is right one way round but not the other is caught.
  for (std::size_t i = 0; i < kAscending.size(); ++i) {
    for (std::size_t j = 0; j < kAscending.size(); ++j) {
      SCOPED_TRACE(std::string(kAscending[i]) + " vs " + std::string(kAscending[j]));
      const auto a = parse_semver(kAscending[i]);
      const auto b = parse_semver(kAscending[j]);
      ASSERT_TRUE(a && b);
      // The positions give the expected answer. 1.0.0-beta.2 is at 8 and 1.0.0-beta.11 at 9, so
      // less is expected, where comparing them as text would put 11 before 2.
      EXPECT_EQ(compare_precedence(*a, *b), i <=> j);
    }
  }
}

TEST(SemVer, IgnoresBuildMetadataAndComparesLongNumbersByValue) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  // The two long pre-release numbers have 20 and 21 digits and do not fit in 64 bits, so they must
  // be compared without converting them to such an integer. Plain text order would be wrong as
  // well, since 9 sorts after 1. In the last case the major numbers differ by one at the top of
  // the range and outweigh the 9.9 that follows.
  const std::array kCases{
      Case{"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},
      Case{"1.0.0-rc.1+x", "1.0.0-rc.1", std::strong_ordering::equal},
      Case{"1.0.0-9", "1.0.0-10", std::strong_ordering::less},
      Case{"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", std::strong_ordering::less},
      Case{"1.0.0-999", "1.0.0-a", std::strong_ordering::less},
      Case{"1.0.0-B", "1.0.0-a", std::strong_ordering::less},  // ASCII order
      Case{"18446744073709551615.0.0", "18446744073709551614.9.9", std::strong_ordering::greater},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = parse_semver(c.a);
    const auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_precedence(*a, *b), c.expected);
  }
}

}  // namespace
}  // namespace zelk::updater
