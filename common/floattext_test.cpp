/*
 * Checks the float and double text functions against fixed cases for shortest, plain and
 * non-finite output. It then round-trips 20000 random float bit patterns through FormatFloat, and
 * through nlohmann::json fed the result of FloatAsJSONDouble.
 */
#include "common/floattext.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace tarn {
namespace {

TEST(FloatText, ShortestFloatTexts) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {0.1f, "0.1"},
      {21.5f, "21.5"},
      {-3.25f, "-3.25"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {100000.0f, "100000"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {1e-6f, "0.000001"},
      {1.5e-7f, "1.5e-7"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {123.456f, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(FloatText, PlainNotationNeverUsesAnExponent) {
  struct Case {
    float v;
    const char* want;
  } cases[] = {
      {21.5f, "21.5"},
      {0.0001f, "0.0001"},
      {-3.0f, "-3"},
      {1e21f, "1000000000000000000000"},
      {1.5e-7f, "0.00000015"},
      {std::nanf(""), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatPlain(c.v), c.want) << c.want;
}

TEST(FloatText, ShortestDoubleTexts) {
  EXPECT_EQ(FormatDouble(0.1), "0.1");
  // Widening 0.1f to double first keeps the float's exact value, and as a double that value needs
  // 17 digits.
  EXPECT_EQ(FormatDouble(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatDouble(1e100), "1e+100");
  EXPECT_EQ(FormatDouble(5e-324), "5e-324");
}

TEST(FloatText, NonFiniteValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(FormatFloat(nan), "NaN");
  EXPECT_EQ(FormatFloat(inf), "+Inf");
  EXPECT_EQ(FormatFloat(-inf), "-Inf");
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::infinity()), "-Inf");
  for (float v : {nan, inf, -inf}) {
    EXPECT_FALSE(FormatFloatJSON(v).has_value());
    EXPECT_FALSE(FloatAsJSONDouble(v).has_value());
    EXPECT_FALSE(FormatDoubleJSON(static_cast<double>(v)).has_value());
  }
  EXPECT_EQ(FormatFloatJSON(2.5f).value(), "2.5");
}

// Random bit patterns: the text must read back as the very same float, and a JSON writer fed the
// helper's double must write a number that reads back as that float too.
TEST(FloatText, RandomFloatsRoundTrip) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Bit patterns with an all-ones exponent are NaN or infinity and have no round-trip text, so
    // they are skipped.
    if (!std::isfinite(v)) continue;
    const std::string s = FormatFloat(v);
    float back = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(res.ptr, s.data() + s.size()) << s;
    // Compares bytes rather than values, so -0 and +0 count as different.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;

    const std::string js = nlohmann::json(*FloatAsJSONDouble(v)).dump();
    double d = 0;
    std::from_chars(js.data(), js.data() + js.size(), d);
    // The JSON number, read back as a double and narrowed, must give the same float.
    EXPECT_EQ(static_cast<float>(d), v) << js;
  }
  EXPECT_EQ(nlohmann::json(*FloatAsJSONDouble(0.1f)).dump(), "0.1");
}

}  // namespace
}  // namespace tarn
