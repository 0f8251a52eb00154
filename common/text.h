// common/text: small helpers for text that comes from files, settings and the pages.
#pragma once

#include <string_view>

namespace tarn {

// Whether c is ASCII white space: space, tab, line feed, carriage return, vertical tab or form feed.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without the ASCII white space at either end; other bytes (UTF-8 spaces among them) are kept.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tarn
