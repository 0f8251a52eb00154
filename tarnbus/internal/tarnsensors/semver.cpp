/*
 * Parses version text into SemVer fields and orders versions by precedence. Parse takes the text
 * apart from the right. It first removes build metadata after the first '+', then pre-release
 * identifiers after the first '-', then reads up to three dot-separated numbers. Any failed check
 * fails the whole parse with kInvalidVersion. Compare walks major, minor, patch, then the
 * pre-release list, and ignores build metadata.
 */
#include "tarnbus/internal/tarnsensors/semver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <iterator>

namespace tarn::tarnbus::tarnsensors {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A numeric version part: digits only, no leading zero unless it is "0", fits in 64 bits.
bool ParseNumber(std::string_view s, uint64_t& out) {
  if (!IsDigits(s)) return false;
  // A leading zero is refused: "01" fails, "0" passes.
  if (s.size() > 1 && s[0] == '0') return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports overflow past 2^64-1, so "99999999999999999999" fails.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Empty pieces are kept: "1..2" yields "1", "", "2", and "1." yields "1", "". Callers reject the
// empty pieces as numbers or identifiers.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

int CompareIdentifier(const std::string& a, const std::string& b) {
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) {
    // Numeric identifiers have no leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths, text order matches numeric order: "11" > "02" never arises because
    // leading zeros are refused.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  int c = a.compare(b);
  // Non-numeric identifiers compare in ASCII order: "alpha" < "beta", and upper case sorts before
  // lower case.
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  auto invalid = [&]() {
    return Fail(Error(kInvalidVersion, fmt::format("invalid semantic version: \"{}\"", text)));
  };
  std::string_view rest = text;
  // One leading v or V is dropped. A bare "v" leaves "", which then fails as a number.
  if (!rest.empty() && (rest[0] == 'v' || rest[0] == 'V')) rest.remove_prefix(1);

  SemVer v;
  // '+' is looked for first, so a '-' inside build metadata, as in "1.0+a-b", stays part of the
  // build.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : Split(build, '.')) {
      if (!IsIdentifier(id)) return invalid();
    }
    v.build_ = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    for (auto id : Split(pre, '.')) {
      if (!IsIdentifier(id)) return invalid();
      // Numeric pre-release identifiers may not have leading zeros, so "1.2.3-01" fails. Build
      // identifiers carry no such rule.
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return invalid();
      v.prerelease_.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto numbers = Split(rest, '.');
  if (numbers.size() > 3) return invalid();
  uint64_t* fields[] = {&v.major_, &v.minor_, &v.patch_};
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (!ParseNumber(numbers[i], *fields[i])) return invalid();
  }
  return v;
}

std::string SemVer::String() const {
  std::string s = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!prerelease_.empty()) fmt::format_to(std::back_inserter(s), "-{}", fmt::join(prerelease_, "."));
  if (!build_.empty()) fmt::format_to(std::back_inserter(s), "+{}", build_);
  return s;
}

int SemVer::Compare(const SemVer& o) const {
  const uint64_t a[] = {major_, minor_, patch_};
  const uint64_t b[] = {o.major_, o.minor_, o.patch_};
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // When exactly one side has no pre-release, that side ranks higher: 1.0.0 > 1.0.0-alpha.
  if (prerelease_.empty() || o.prerelease_.empty()) {
    if (prerelease_.empty() == o.prerelease_.empty()) return 0;
    return prerelease_.empty() ? 1 : -1;
  }
  size_t n = std::min(prerelease_.size(), o.prerelease_.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifier(prerelease_[i], o.prerelease_[i]); c != 0) return c;
  }
  // When all shared identifiers agree, the longer list ranks higher: alpha < alpha.1.
  if (prerelease_.size() == o.prerelease_.size()) return 0;
  return prerelease_.size() < o.prerelease_.size() ? -1 : 1;
}

}  // namespace tarn::tarnbus::tarnsensors
