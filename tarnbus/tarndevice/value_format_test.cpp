/*
 * Tests the three formatting functions with tables of cases: which templates are accepted, how the
 * general form is laid out across exponent ranges and for non-finite values, and what FormatValue
 * gives. Accepted templates should give printf's output, and all other templates the general form.
 * Each EXPECT streams the template or the expected text, so a failing row names itself.
 */
#include "tarnbus/tarndevice/value_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarn::tarnbus::tarndevice {
namespace {

TEST(ValueFormatTest, RecognisesOnlyTheDisplayShapes) {
  struct Case {
    const char* tmpl;
    bool ok;
  };
  // "%.2f" fails because the shape requires "%0.". "%0.2F" and "%G" fail because only lowercase f,
  // e and g are taken. "%0.999999f" is rejected by its length before its precision is read.
  const Case cases[] = {
      {"%g", true},      {"%0.2f", true},   {"%0.0f", true},        {"%0.3e", true},     {"%0.5g", true},
      {"%0.17f", true},  {"%0.18f", false}, {"%0.999999f", false},  {"%999999f", false}, {"%s", false},
      {"%n", false},     {"%d", false},     {"%x", false},          {"%0.2f%s", false},  {"%0.2f%n", false},
      {"%0.2", false},   {"%0.f", false},   {"%0.2F", false},       {"%0.2ff", false},   {"", false},
      {"%%", false},     {"abc", false},    {"%0.2f extra", false}, {" %0.2f", false},   {"%0.-2f", false},
      {"%0.2lf", false}, {"%*.*f", false},  {"%G", false},          {"%.2f", false},     {"%0.2a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValueTemplate(c.tmpl), c.ok) << c.tmpl;
}

TEST(ValueFormatTest, GeneralForm) {
  struct Case {
    float v;
    const char* want;
  };
  // The rows straddle both exponent limits: 0.0001 (exp -4) stays fixed while 0.00001 (exp -5)
  // switches to exponent form, and 123456 (exp 5) stays fixed while 1234567 (exp 6) switches.
  const Case cases[] = {
      {0.25f, "0.25"},
      {1.25e6f, "1.25e+06"},
      {0.0f, "0"},
      {-0.5f, "-0.5"},
      {21.53f, "21.53"},
      {0.1f, "0.1"},
      {123456.0f, "123456"},
      {1234567.0f, "1.234567e+06"},
      {1e6f, "1e+06"},
      {0.0001f, "0.0001"},
      {0.00001f, "1e-05"},
      {1.5e-7f, "1.5e-07"},
      {100.0f, "100"},
      {3.4028235e38f, "3.4028235e+38"},
      {-1.25e-10f, "-1.25e-10"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneral(c.v), c.want) << c.want;
}

TEST(ValueFormatTest, FormatsWithTemplatesAndFallsBackOnHostileOnes) {
  struct Case {
    const char* tmpl;
    float v;
    const char* want;
  };
  // "%0.2f" with NaN falls back because the value is not finite, even though the template is
  // accepted. "%g" gives all shortest digits rather than printf's six significant ones.
  const Case cases[] = {
      {"%0.2f", 21.5f, "21.50"},
      {"%0.0f", 612.4f, "612"},
      {"%0.3e", 1234.56f, "1.235e+03"},
      {"%0.5g", 0.000123456f, "0.00012346"},
      {"%0.3g", 123456.0f, "1.23e+05"},
      {"%g", 1234567.0f, "1.234567e+06"},  // shortest digits, not printf's six
      {"%0.17f", 3.4028235e38f, "340282346638528859811704183484516925440.00000000000000000"},
      {"%0.2f", std::numeric_limits<float>::quiet_NaN(), "NaN"},
      // Templates that must never reach printf: the general form instead.
      {"%s", 0.25f, "0.25"},
      {"%n", 0.25f, "0.25"},
      {"%999999f", 0.25f, "0.25"},
      {"%0.2f%s", 0.25f, "0.25"},
      {"%d", 0.25f, "0.25"},
      {"", 0.25f, "0.25"},
      {"no conversion", 1.25e6f, "1.25e+06"},
  };
  // Every rejected template here, including the empty one and text with no conversion, yields the
  // same string as FormatGeneral.
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.tmpl, c.v), c.want) << c.tmpl;
}

}  // namespace
}  // namespace tarn::tarnbus::tarndevice
