#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\tline\r\n", "line"},
      {"inner\t \nspace", "inner\t \nspace"},
      {"\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0"},    // a UTF-8 no-break space is not ASCII space
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // nor is NUL
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "input: \"" << c.in << '"';
}

}  // namespace
}  // namespace tarn
