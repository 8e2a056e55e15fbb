// UpdateError, the one error type of the updater, with its display texts, both made from the
// one list below.
//
// Every failure of a check, a download, the signature check or an install is one of these
// kinds; `detail` says more where there is more to say (a status, the HTTP library's or the
// archive library's text, the name of a missing field) and never holds a key or a package's
// bytes. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_text.h"

#define ZELK_UPDATE_ERRORS(X)                                                                \
  /* a URL that is not https */                                                              \
  X(InsecureUrl, "update URL is not an https URL")                                           \
  /* the request failed (connection, TLS, certificate, cut short, out of time) */            \
  X(Network, "update download failed")                                                       \
  /* an answer other than 200 */                                                             \
  X(HttpStatus, "update server answered with status")                                        \
  /* more bytes than the updater accepts for this download */                                \
  X(TooLarge, "update download is too large")                                                \
  /* not JSON, a field missing or of the wrong type */                                       \
  X(ManifestInvalid, "release manifest is invalid")                                          \
  /* "platforms" without an entry for this platform */                                       \
  X(NoPackageForPlatform, "release manifest has no package for this platform")               \
  /* a version text that is not a semantic version */                                        \
  X(VersionInvalid, "version is not a semantic version")                                     \
  /* the configured public key cannot be read */                                             \
  X(PublicKeyInvalid, "update public key is invalid")                                        \
  /* the signature text cannot be read */                                                    \
  X(SignatureInvalid, "update signature is malformed")                                       \
  /* signed with a key of another id */                                                      \
  X(KeyMismatch, "update was signed with another key")                                       \
  /* the signature does not verify over the package */                                       \
  X(PackageSignatureInvalid, "update package does not match its signature")                  \
  /* the trusted comment's global signature does not verify */                               \
  X(TrustedCommentInvalid, "update signature's trusted comment does not verify")             \
  /* the package cannot be unpacked or lacks the program */                                  \
  X(PackageInvalid, "update package cannot be installed")                                    \
  /* an entry that would land outside the folder, a device, ... */                           \
  X(PackageUnsafe, "update package holds an unsafe entry")                                   \
  /* the running program's folder is not a self-updating install */                          \
  X(NotSelfUpdating, "this installation does not update itself")                             \
  /* the install folder's parent cannot be written */                                        \
  X(FolderNotWritable, "install folder cannot be written")                                   \
  /* a file-system step of the install failed */                                             \
  X(InstallFailed, "installing the update failed")                                           \
  /* the updated program could not be started, or failed its start check (install undone) */ \
  X(StartFailed, "the updated program could not be started")                                 \
  /* the trusted comment lacks the file name or the version, or repeats one */               \
  X(SignedReleaseUnnamed, "update signature does not name its file and version")             \
  /* the signed version is not the one the manifest offers */                                \
  X(SignedVersionMismatch, "update package was signed for another version than offered")     \
  /* the signed version is the running one or older */                                       \
  X(SignedVersionNotNewer, "update package is not newer than the running program")           \
  /* the signed file name is not this platform's package of that version */                  \
  X(SignedForOtherPackage, "update package was signed for another platform or package")      \
  /* the download brings less than its speed floor (detail: the floor) */                    \
  X(TooSlow, "update download is too slow")

namespace zelk::updater {

enum class UpdateErrorKind : std::uint8_t { ZELK_UPDATE_ERRORS(ZELK_ERROR_KIND) };

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Network;
  std::string detail;

  // The kind's fixed text, then ": " and the detail when there is one.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// The fixed text of a kind: "update download failed", ...
[[nodiscard]] std::string_view update_error_kind_text(UpdateErrorKind kind);

}  // namespace zelk::updater
