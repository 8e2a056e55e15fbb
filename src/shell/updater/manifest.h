// The release manifest that the update endpoint serves, and the release it offers.
//
// A JSON object with "version" (a semantic version), optional "notes" and "pub_date" texts,
// and either "platforms" (an object keyed by platform, each value holding "url" and
// "signature") or "url" and "signature" at the top level. Read strictly: a repeated key, a
// wrong type, a missing field, a version that is not a semantic version or a package URL that
// is not https refuses the whole manifest. Pure functions and plain values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/update_error.h"

namespace zelk::updater {

// The key of this build's platform under "platforms".
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif

// The largest manifest read; a longer answer is refused.
inline constexpr std::size_t kManifestCap = 1024 * 1024;

struct Release {
  std::string version;    // a semantic version, as the manifest gives it
  std::string notes;      // "" when the manifest has none
  std::string pub_date;   // "" when the manifest has none
  std::string url;        // https URL of the package
  std::string signature;  // the package's minisign signature file in standard base64
  friend bool operator==(const Release&, const Release&) = default;
};

// The release for this platform: its entry under "platforms" when the manifest has that
// object (NoPackageForPlatform when it lacks the entry), else the top-level "url" and
// "signature". A text over kManifestCap is TooLarge; every other failure is ManifestInvalid,
// its detail naming the fault and where it is.
[[nodiscard]] std::expected<Release, UpdateError> parse_manifest(std::string_view text);

}  // namespace zelk::updater
