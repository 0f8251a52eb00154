/*
 * Checks that SemVer parses short and full forms to their canonical text, rejects malformed input
 * with kInvalidVersion, and orders versions by precedence in both directions.
 */
#include "tarnbus/internal/tarnsensors/semver.h"

#include <gtest/gtest.h>

namespace tarn::tarnbus::tarnsensors {
namespace {

TEST(SemVerTest, ParsesShortAndFullForms) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"0.7", "0.7.0"},
      {"1.10", "1.10.0"},
      {"2", "2.0.0"},
      {"v1.2.3", "1.2.3"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3-alpha+build.7", "1.2.3-alpha+build.7"},
      {"1.0+20250101", "1.0.0+20250101"},
  };
  for (const auto& c : cases) {
    auto v = SemVer::Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->String(), c.canonical) << c.text;
  }
}

TEST(SemVerTest, RejectsMalformedTexts) {
  // Covers surrounding spaces, leading zeros, empty parts and identifiers, a fourth number, and a
  // major beyond 2^64-1.
  for (const char* text : {"", "v", "1.", ".1", "1..2", "1.2.3.4", "a.b", "1.-2", "01.2", "1.2.3-",
                           "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2", "1.2 ", "99999999999999999999.0"}) {
    auto v = SemVer::Parse(text);
    EXPECT_FALSE(v.has_value()) << '"' << text << '"';
    if (!v) {
      EXPECT_TRUE(Is(v.error(), kInvalidVersion));
    }
  }
}

TEST(SemVerTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;  // sign of a compared with b
  };
  // "1.10" against "1.2" shows that parts compare as numbers, not as text.
  const Case cases[] = {
      {"1.10", "1.2", 1},
      {"1.2", "1.2.0", 0},
      {"v1.2", "1.2", 0},
      {"0.7", "1.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0+a", "1.0.0+b", 0},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = SemVer::Parse(c.a);
    auto b = SemVer::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
    // Checking b against a as well shows Compare is antisymmetric.
    EXPECT_EQ(b->Compare(*a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarn::tarnbus::tarnsensors
