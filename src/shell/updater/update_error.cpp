#include "updater/update_error.h"

#include <array>
#include <utility>

namespace zelk::updater {
namespace {

struct Entry {
  UpdateErrorKind kind;
  std::string_view text;
};

constexpr std::array kTexts{
    Entry{UpdateErrorKind::InsecureUrl, "update URL is not an https URL"},
    Entry{UpdateErrorKind::Network, "update download failed"},
    Entry{UpdateErrorKind::HttpStatus, "update server answered with status"},
    Entry{UpdateErrorKind::TooLarge, "update download is too large"},
    Entry{UpdateErrorKind::ManifestInvalid, "release manifest is invalid"},
    Entry{UpdateErrorKind::NoPackageForPlatform,
          "release manifest has no package for this platform"},
    Entry{UpdateErrorKind::VersionInvalid, "version is not a semantic version"},
    Entry{UpdateErrorKind::PublicKeyInvalid, "update public key is invalid"},
    Entry{UpdateErrorKind::SignatureInvalid, "update signature is malformed"},
    Entry{UpdateErrorKind::KeyMismatch, "update was signed with another key"},
    Entry{UpdateErrorKind::PackageSignatureInvalid, "update package does not match its signature"},
    Entry{UpdateErrorKind::TrustedCommentInvalid,
          "update signature's trusted comment does not verify"},
    Entry{UpdateErrorKind::PackageInvalid, "update package cannot be installed"},
    Entry{UpdateErrorKind::PackageUnsafe, "update package holds an unsafe entry"},
    Entry{UpdateErrorKind::NotSelfUpdating, "this installation does not update itself"},
    Entry{UpdateErrorKind::FolderNotWritable, "install folder cannot be written"},
    Entry{UpdateErrorKind::InstallFailed, "installing the update failed"},
    Entry{UpdateErrorKind::StartFailed, "the updated program could not be started"},
};

constexpr bool table_complete() {
  for (std::size_t i = 0; i < kTexts.size(); ++i)
    if (std::to_underlying(kTexts[i].kind) != i) return false;
  return true;
}
static_assert(table_complete(), "one text per UpdateErrorKind, in declaration order");
static_assert(kTexts.size() == std::to_underlying(UpdateErrorKind::StartFailed) + 1);

}  // namespace

std::string_view update_error_kind_text(UpdateErrorKind kind) {
  const auto i = static_cast<std::size_t>(std::to_underlying(kind));
  return i < kTexts.size() ? kTexts[i].text : std::string_view("unknown update error");
}

std::string UpdateError::text() const {
  std::string out(update_error_kind_text(kind));
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace zelk::updater
