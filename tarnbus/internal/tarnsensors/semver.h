// Semantic versions of firmware builds: parsing and precedence. Short forms ("0.7", "2") read the missing
// parts as 0 and a leading "v" is accepted, because the catalogue writes firmware versions that way.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarn::tarnbus::tarnsensors {

inline constexpr ErrorKind kInvalidVersion{"invalid semantic version"};

class SemVer {
 public:
  SemVer() = default;
  SemVer(uint64_t major, uint64_t minor, uint64_t patch) : major_(major), minor_(minor), patch_(patch) {}

  // Parses "[v]MAJOR[.MINOR[.PATCH]][-PRERELEASE][+BUILD]".
  static Result<SemVer> Parse(std::string_view text);

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }
  uint64_t Patch() const { return patch_; }
  const std::vector<std::string>& Prerelease() const { return prerelease_; }
  const std::string& Build() const { return build_; }

  // The canonical text, "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]".
  std::string String() const;

  // Precedence: numbers first, a version with a pre-release ranks below the same version without one,
  // pre-release identifiers compare numerically when both are numeric; build metadata is ignored.
  int Compare(const SemVer& other) const;
  friend bool operator==(const SemVer& a, const SemVer& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return a.Compare(b) <=> 0; }

 private:
  uint64_t major_ = 0;
  uint64_t minor_ = 0;
  uint64_t patch_ = 0;
  std::vector<std::string> prerelease_;
  std::string build_;
};

}  // namespace tarn::tarnbus::tarnsensors
