// The updater of the desktop program: `check` reads the release manifest and offers a newer
// release; `download` fetches its package into a file, verifies the minisign signature over it
// against the configured public key and holds the signed file name and version to the offer;
// `install` unpacks a verified package beside the install folder, has the new program show
// that it starts, swaps it in with one rename, arranges for it to start and ends this process.
//
// Nothing is unpacked or run before its signature has verified: `install` takes only a
// VerifiedPackage, which `download` alone makes. A failed install leaves the installed program
// as it was. Every call blocks (network and disk): run them off the GUI thread. The functions
// share no state; one install at a time per install folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/package_file.h"
#include "updater/update_error.h"

namespace zelk::updater {

// How long a whole fetch may take, redirects included, beside the HTTP client's stall limit;
// a server that trickles its answer cannot hold the updater longer. A package of the size
// releases have gets through at well under 1 Mbit/s. Beside the deadlines, a fetch that brings
// fewer than `floor_bytes_per_second` × `floor_window` bytes within `floor_window` fails as
// TooSlow: far below any real connection, such a download would otherwise hold the install
// until its deadline.
struct FetchDeadlines {
  std::chrono::milliseconds manifest{30'000};
  std::chrono::milliseconds package{15 * 60'000};
  std::size_t floor_bytes_per_second = 1024;
  std::chrono::milliseconds floor_window{30'000};
};

struct UpdaterConfig {
  std::string endpoint;    // https URL of the release manifest
  std::string public_key;  // minisign public key: its .pub file, or that file in base64
  // Tests only: trust the CAs in this file instead of the system's trust store.
  std::optional<std::filesystem::path> ca_file;
  FetchDeadlines deadlines{};  // tests shorten them
};

// The compiled-in configuration's update settings (build settings ZELK_UPDATE_ENDPOINT and
// ZELK_UPDATE_PUBKEY), no CA file.
[[nodiscard]] UpdaterConfig default_config();

// The offer as the page reads it: `null`, or {"version","notes","pubDate"} (all strings).
[[nodiscard]] std::string offer_json(const std::optional<Release>& release);

// A package whose signature has verified against the configured key, and whose signed file
// name and version are those of this platform's package of the offered, newer release: its
// `size` bytes are in the unnamed file `fd` (see package_file.h), read with pread only.
class VerifiedPackage {
 public:
  int fd() const { return file_.fd(); }
  std::uint64_t size() const { return size_; }
  const std::string& version() const { return version_; }

 private:
  friend std::expected<VerifiedPackage, UpdateError> download(const UpdaterConfig&, const Release&,
                                                              std::string_view,
                                                              const std::filesystem::path&);
  VerifiedPackage(PackageFile file, std::uint64_t size, std::string version)
      : file_(std::move(file)), size_(size), version_(std::move(version)) {}
  PackageFile file_;
  std::uint64_t size_ = 0;
  std::string version_;
};

// Where the program is installed: a folder holding `kProgramPath` and the `kSelfUpdateMarker`
// file that the tar.gz package carries (a folder without it, such as a system-wide install
// from the .deb package, is never replaced). Its parent folder takes the new folder while it
// is unpacked, so both must be writable.
inline constexpr std::string_view kProgramPath = "bin/zelkora";
inline constexpr std::string_view kSelfUpdateMarker = ".zelkora-self-update";

// The one argument with which the installed program only shows that it starts: it exits 0 at
// once, before it opens a window or touches the data folder. Internal to the updater, which
// runs the unpacked program so before it swaps it in; no user feature.
inline constexpr std::string_view kStartCheckArgument = "--zelkora-start-check";
// How long the start check may take before the new program counts as one that cannot start.
inline constexpr std::chrono::seconds kStartCheckLimit{30};

// This platform's package of `version`, as the build's cpack names it and scripts/sign-release
// signs it: "zelkora-0.3.0-linux-x86_64.tar.gz".
[[nodiscard]] std::string package_file_name(std::string_view version);

// Whether the signer vouched for the offered release as an update of the running program: the
// signed version is exactly `offered_version` (SignedVersionMismatch), the signed file is this
// platform's package of it (SignedForOtherPackage), and that version is newer than
// `running_version` (SignedVersionNotNewer; VersionInvalid when either is no semantic version).
// These keep an endpoint without the key from offering an older signed package as a newer one,
// or one made for another platform. Pure.
[[nodiscard]] std::expected<void, UpdateError> check_signed_release(
    const SignedRelease& signed_release, std::string_view offered_version,
    std::string_view running_version);

// Ends this process once the update is in place; the default exits at once with status 0,
// running no exit handlers. The programs pass one that first lets a running command finish;
// it must not return, since the updated program starts only once this process has ended.
// Tests pass one that returns, and `install` then returns success.
void end_this_process();

struct InstallTarget {
  std::filesystem::path folder;
  std::function<void()> end_process = end_this_process;
  std::chrono::milliseconds start_check_limit = kStartCheckLimit;  // tests shorten it

  // The folder of the running program, from /proc/self/exe: `folder`/bin/zelkora.
  // NotSelfUpdating when the program does not lie at such a path.
  [[nodiscard]] static std::expected<InstallTarget, UpdateError> of_running_program();

  // The folder beside which `folder` is replaced, where a download for it goes: its parent.
  // NotSelfUpdating when `folder` does not exist or is no self-updating install (no marker),
  // so that nothing is downloaded for a folder that is never replaced.
  [[nodiscard]] std::expected<std::filesystem::path, UpdateError> work_folder() const;
};

// The manifest's release when its version is newer than `running_version`, std::nullopt when
// it is not (the same, or older). VersionInvalid when `running_version` is not a semantic
// version; the errors of https_get and parse_manifest otherwise.
[[nodiscard]] std::expected<std::optional<Release>, UpdateError> check(
    const UpdaterConfig& config, std::string_view running_version);

// Fetches the package (at most kPackageCap bytes) into a PackageFile made in `work_folder`, as
// it arrives, so that memory stays small whatever the package's size, and verifies its
// signature over that file: the errors of PackageFile::create and https_get_to_file,
// PublicKeyInvalid, SignatureInvalid, KeyMismatch, PackageSignatureInvalid,
// TrustedCommentInvalid; then what the trusted comment vouches for: the errors of
// parse_signed_release and check_signed_release against `running_version`. `work_folder` is
// the install folder's parent, where the package is unpacked later (InstallTarget::work_folder);
// nothing is left in it, whatever the outcome.
inline constexpr std::size_t kPackageCap = 512 * 1024 * 1024;
[[nodiscard]] std::expected<VerifiedPackage, UpdateError> download(
    const UpdaterConfig& config, const Release& release, std::string_view running_version,
    const std::filesystem::path& work_folder);

// Installs the package into `target.folder`:
//  1. NotSelfUpdating unless the folder holds the marker; FolderNotWritable unless it and its
//     parent can be written. Leftovers of an interrupted earlier install are removed.
//  2. Unpacks the package into a new hidden folder beside it (the errors of unpack_package);
//     PackageInvalid unless the result holds the marker and an executable kProgramPath.
//  3. Runs the unpacked program with kStartCheckArgument: StartFailed unless it exits 0
//     within `target.start_check_limit`.
//  4. Swaps the two folders with one rename, then arranges for the updated program to start
//     as soon as this process has ended (StartFailed, with the swap undone, when it cannot).
//  5. Removes the old folder and calls `target.end_process`.
// On any failure the install folder is left as it was and the unpacked folder is removed.
[[nodiscard]] std::expected<void, UpdateError> install(const VerifiedPackage& package,
                                                       const InstallTarget& target);

// `download` into the target's work folder, then `install`.
[[nodiscard]] std::expected<void, UpdateError> download_and_install(
    const UpdaterConfig& config, const Release& release, std::string_view running_version,
    const InstallTarget& target);

}  // namespace zelk::updater
