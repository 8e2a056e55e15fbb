// The updater's error texts, which the page shows as they stand: pinned kind by kind.
#include "updater/update_error.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace zelk::updater {
namespace {

using K = UpdateErrorKind;

struct TextCase {
  K kind;
  std::string_view text;
};

// Entries must stand in the order of the enum, because the test compares each position with the
// number of its kind. A new kind needs its entry at the same place here; the array takes its
// length from the list.
constexpr std::array kTextCases{
    TextCase{K::InsecureUrl, "update URL is not an https URL"},
    TextCase{K::Network, "update download failed"},
    TextCase{K::HttpStatus, "update server answered with status"},
    TextCase{K::TooLarge, "update download is too large"},
    TextCase{K::ManifestInvalid, "release manifest is invalid"},
    TextCase{K::NoPackageForPlatform, "release manifest has no package for this platform"},
    TextCase{K::VersionInvalid, "version is not a semantic version"},
    TextCase{K::PublicKeyInvalid, "update public key is invalid"},
    TextCase{K::SignatureInvalid, "update signature is malformed"},
    TextCase{K::KeyMismatch, "update was signed with another key"},
    TextCase{K::PackageSignatureInvalid, "update package does not match its signature"},
    TextCase{K::TrustedCommentInvalid, "update signature's trusted comment does not verify"},
    TextCase{K::PackageInvalid, "update package cannot be installed"},
    TextCase{K::PackageUnsafe, "update package holds an unsafe entry"},
    TextCase{K::NotSelfUpdating, "this installation does not update itself"},
    TextCase{K::FolderNotWritable, "install folder cannot be written"},
    TextCase{K::InstallFailed, "installing the update failed"},
    TextCase{K::StartFailed, "the updated program could not be started"},
    TextCase{K::SignedReleaseUnnamed, "update signature does not name its file and version"},
    TextCase{K::SignedVersionMismatch,
             "update package was signed for another version than offered"},
    TextCase{K::SignedVersionNotNewer, "update package is not newer than the running program"},
    TextCase{K::SignedForOtherPackage, "update package was signed for another platform or package"},
    TextCase{K::TooSlow, "update download is too slow"},
};

// The table's length doubles as the first number that is no kind. With 23 entries the numbers run
// from 0 to 22, and 23 must give the fallback text. A kind added to the end of the enum with a
// text of its own, but not here, takes number 23 and fails that last check.
TEST(UpdateError, EveryKindHasItsText) {
  for (std::size_t i = 0; i < kTextCases.size(); ++i) {
    const TextCase& c = kTextCases[i];
    SCOPED_TRACE(c.text);
    // Catches a missing, doubled or swapped entry: from that point on, position and number no
    // longer agree.
    EXPECT_EQ(static_cast<std::size_t>(std::to_underlying(c.kind)), i) << "one case per kind";
    EXPECT_EQ(update_error_kind_text(c.kind), c.text);
    // With an empty detail the text is the bare kind text, without a trailing colon.
    EXPECT_EQ((UpdateError{c.kind, {}}).text(), c.text);
    // A detail is joined with a colon and a space, so HttpStatus reads "update server answered
    // with status: 404".
    EXPECT_EQ((UpdateError{c.kind, "404"}).text(), std::string(c.text) + ": 404");
  }
  // A number outside the list.
  EXPECT_EQ(update_error_kind_text(static_cast<K>(kTextCases.size())), "unknown update error");
}

}  // namespace
}  // namespace zelk::updater
