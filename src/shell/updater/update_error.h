// UpdateError, the one error type of the updater, with its display texts.
//
// Every failure of a check, a download, the signature check or an install is one of these
// kinds; `detail` says more where there is more to say (a status, the HTTP library's or the
// archive library's text, the name of a missing field) and never holds a key or a package's
// bytes. Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::updater {

enum class UpdateErrorKind : std::uint8_t {
  InsecureUrl,              // a URL that is not https
  Network,                  // the request failed (connection, TLS, certificate, cut short)
  HttpStatus,               // an answer other than 200
  TooLarge,                 // more bytes than the updater accepts for this download
  ManifestInvalid,          // not JSON, a field missing or of the wrong type
  NoPackageForPlatform,     // "platforms" without an entry for this platform
  VersionInvalid,           // a version text that is not a semantic version
  PublicKeyInvalid,         // the configured public key cannot be read
  SignatureInvalid,         // the signature text cannot be read
  KeyMismatch,              // signed with a key of another id
  PackageSignatureInvalid,  // the signature does not verify over the package
  TrustedCommentInvalid,    // the trusted comment's global signature does not verify
  PackageInvalid,           // the package cannot be unpacked or lacks the program
  PackageUnsafe,            // an entry that would land outside the folder, a device, ...
  NotSelfUpdating,          // the running program's folder is not a self-updating install
  FolderNotWritable,        // the install folder's parent cannot be written
  InstallFailed,            // a file-system step of the install failed
  StartFailed,              // the updated program could not be started (install undone)
};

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
