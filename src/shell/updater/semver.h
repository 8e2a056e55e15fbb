// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-", optional build
// metadata after "+") and their precedence, by which the updater decides whether an offered
// release is newer than the running program. Pure functions and plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::string build;                     // kept as read; no part of the precedence
};

// std::nullopt for anything but the strict form: no "v" prefix, no leading zeros in numeric
// parts, identifiers of [0-9A-Za-z-] only and never empty, numbers that fit 64 bits.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: major, minor, patch numerically; a pre-release is lower than the release;
// pre-release identifiers in order, numeric ones numerically and below alphanumeric ones,
// which compare in ASCII order; a shorter list of equal identifiers is lower. Build metadata
// is ignored, so "1.0.0+a" and "1.0.0+b" are equal.
[[nodiscard]] std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace zelk::updater
