/*
 * Turns version text into a SemVer and ranks two of them. parse_semver cuts the text from the
 * back, build metadata first, then the pre-release, and what remains must be three numbers.
 * compare_precedence leans on the checks made there: pre-release identifiers stay as text, and
 * their numeric ranking holds only because leading zeros were refused.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

namespace zelk::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow arrives through ec: 18446744073709551615 is accepted, one more is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, so "1..2" gives three parts and "" gives one empty part, which the
// callers' own checks then refuse.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Both hold no leading zero (checked when read), so the longer one is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Digit strings of equal length sort as text just as they do as numbers: 9 is below 10 by
    // size, 10 below 11 here, with no conversion that could overflow.
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata goes before the search for a dash, since it may hold one itself: in "1.0.0+a-b"
  // the dash starts no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    for (std::string_view id : split_dots(build))
      if (!is_identifier(id)) return std::nullopt;
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates; "1.0.0-x-y" gives the single identifier "x-y".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(core.substr(dash + 1))) {
      if (!is_identifier(id)) return std::nullopt;
      // Numeric identifiers may be of any length, but carry no leading zero.
      if (is_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  const auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same version.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // Reached when the shared identifiers tie: for "1.0.0-a" against "1.0.0-a.1" the sizes 1 and 2
  // decide, so the first is lower.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace zelk::updater
