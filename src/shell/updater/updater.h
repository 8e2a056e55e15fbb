// The updater of the desktop program: `check` reads the release manifest and offers a newer
// release; `download` fetches its package and verifies the minisign signature against the
// configured public key; `install` unpacks a verified package beside the install folder,
// swaps it in with one rename, starts the updated program and ends this process.
//
// Nothing is unpacked or run before its signature has verified: `install` takes only a
// VerifiedPackage, which `download` alone makes. A failed install leaves the installed program
// as it was. Every call blocks (network and disk): run them off the GUI thread. The functions
// share no state; one install at a time per install folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest.h"
#include "updater/update_error.h"

namespace zelk::updater {

struct UpdaterConfig {
  std::string endpoint;    // https URL of the release manifest
  std::string public_key;  // minisign public key: its .pub file, or that file in base64
  // Tests only: trust the CAs in this file instead of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
};

// The compiled-in configuration's update settings (build settings ZELK_UPDATE_ENDPOINT and
// ZELK_UPDATE_PUBKEY), no CA file.
[[nodiscard]] UpdaterConfig default_config();

// The offer as the page reads it: `null`, or {"version","notes","pubDate"} (all strings).
[[nodiscard]] std::string offer_json(const std::optional<Release>& release);

// Bytes of a package whose signature has verified against the configured key.
class VerifiedPackage {
 public:
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::string& version() const { return version_; }

 private:
  friend std::expected<VerifiedPackage, UpdateError> download(const UpdaterConfig&, const Release&);
  VerifiedPackage(std::vector<std::uint8_t> bytes, std::string version)
      : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::vector<std::uint8_t> bytes_;
  std::string version_;
};

// Where the program is installed: a folder holding `kProgramPath` and the `kSelfUpdateMarker`
// file that the tar.gz package carries (a folder without it, such as a system-wide install
// from the .deb package, is never replaced). Its parent folder takes the new folder while it
// is unpacked, so both must be writable.
inline constexpr std::string_view kProgramPath = "bin/zelkora";
inline constexpr std::string_view kSelfUpdateMarker = ".zelkora-self-update";

// Ends this process once the update is in place; the default exits at once with status 0,
// running no exit handlers. Tests pass one that returns, and `install` then returns success.
void end_this_process();

struct InstallTarget {
  std::filesystem::path folder;
  std::function<void()> end_process = end_this_process;

  // The folder of the running program, from /proc/self/exe: `folder`/bin/zelkora.
  // NotSelfUpdating when the program does not lie at such a path.
  [[nodiscard]] static std::expected<InstallTarget, UpdateError> of_running_program();
};

// The manifest's release when its version is newer than `running_version`, std::nullopt when
// it is not (the same, or older). VersionInvalid when `running_version` is not a semantic
// version; the errors of https_get and parse_manifest otherwise.
[[nodiscard]] std::expected<std::optional<Release>, UpdateError> check(
    const UpdaterConfig& config, std::string_view running_version);

// Fetches the package (at most kPackageCap bytes) and verifies its signature: the errors of
// https_get, PublicKeyInvalid, SignatureInvalid, KeyMismatch, PackageSignatureInvalid,
// TrustedCommentInvalid. Writes nothing to disk.
inline constexpr std::size_t kPackageCap = 512 * 1024 * 1024;
[[nodiscard]] std::expected<VerifiedPackage, UpdateError> download(const UpdaterConfig& config,
                                                                   const Release& release);

// Installs the package into `target.folder`:
//  1. NotSelfUpdating unless the folder holds the marker; FolderNotWritable unless it and its
//     parent can be written. Leftovers of an interrupted earlier install are removed.
//  2. Unpacks the package into a new hidden folder beside it (the errors of unpack_package);
//     PackageInvalid unless the result holds the marker and an executable kProgramPath.
//  3. Swaps the two folders with one rename, then arranges for the updated program to start
//     as soon as this process has ended (StartFailed, with the swap undone, when it cannot).
//  4. Removes the old folder and calls `target.end_process`.
// On any failure the install folder is left as it was and the unpacked folder is removed.
[[nodiscard]] std::expected<void, UpdateError> install(const VerifiedPackage& package,
                                                       const InstallTarget& target);

// `download`, then `install`.
[[nodiscard]] std::expected<void, UpdateError> download_and_install(const UpdaterConfig& config,
                                                                    const Release& release,
                                                                    const InstallTarget& target);

}  // namespace zelk::updater
