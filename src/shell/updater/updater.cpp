/*
 * Carries an update from the release manifest to the restarted program. A check yields a release
 * only when it ranks above the running version; a download turns that release into a
 * VerifiedPackage, the only thing the install step accepts. The first failing step ends the chain
 * and its error travels back as a std::expected value. The package file, the freshly unpacked
 * folder and the displaced old one are all placed in the install folder's parent, and the Stage
 * object tracks whichever folder is to be deleted at the moment.
 */
#include "updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "codec/json_codec.h"
#include "config/app_config.h"
#include "updater/folder_swap.h"
#include "updater/https_fetch.h"
#include "updater/minisign.h"
#include "updater/package_unpack.h"
#include "updater/relaunch.h"
#include "updater/semver.h"

namespace zelk::updater {
namespace {

// remove_leftovers deletes whatever in the parent folder starts with one of these, so they must
// stay specific enough to match nothing else kept there.
constexpr std::string_view kStagePrefix = ".zelkora-update-";
constexpr std::string_view kAsidePrefix = ".zelkora-old-";

// Uses lstat, so a symbolic link does not count as a regular file, even when it points to one. The
// executable test looks at the owner's execute bit alone.
bool is_regular_file(const std::filesystem::path& p, bool executable) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & S_IXUSR) != 0;
}

// Removes what an earlier install left beside the folder when it was interrupted.
void remove_leftovers(const std::filesystem::path& parent) {
  // A parent that cannot be opened gives an empty loop, and an entry that cannot be removed is
  // passed over; neither stops the install.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kStagePrefix) || name.starts_with(kAsidePrefix) ||
        name.starts_with(kDownloadPrefix)) {
      std::error_code ignored;
      std::filesystem::remove_all(e.path(), ignored);
    }
  }
}

// Cap and deadline differ between manifest and package, while the speed floor is common to both.
// With the defaults, 1024 bytes per second over a 30 second window asks for 30,720 bytes per
// window.
FetchLimits fetch_limits(const UpdaterConfig& config, std::size_t cap,
                         std::chrono::milliseconds deadline) {
  FetchLimits limits;
  limits.cap = cap;
  limits.deadline = deadline;
  limits.floor_bytes_per_second = config.deadlines.floor_bytes_per_second;
  limits.floor_window = config.deadlines.floor_window;
  return limits;
}

// The unpacked folder until it has been swapped in; removed on every failure.
class Stage {
 public:
  explicit Stage(std::filesystem::path p) : path_(std::move(p)) {}
  ~Stage() {
    std::error_code ignored;
    // An empty path means there is nothing left to remove; install sets it once it has deleted the
    // old folder itself.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // After the swap the path holds the old folder, which goes the same way.
  void set_path(std::filesystem::path p) { path_ = std::move(p); }

 private:
  std::filesystem::path path_;
};

}  // namespace

UpdaterConfig default_config() {
  return {std::string(config::kUpdate.endpoint), std::string(config::kUpdate.public_key),
          std::nullopt};
}

std::string offer_json(const std::optional<Release>& release) {
  codec::Writer w;
  // No release becomes a bare null rather than an object with empty fields. For a release, its URL
  // and signature are left out of the object.
  if (!release) {
    w.null();
    return w.take();
  }
  w.begin_object();
  w.key("version");
  w.string(release->version);
  w.key("notes");
  w.string(release->notes);
  w.key("pubDate");
  w.string(release->pub_date);
  w.end_object();
  return w.take();
}

void end_this_process() {
  // _exit does not flush stdio buffers, so pending output would be lost without this call.
  std::fflush(nullptr);
  ::_exit(0);
}

std::string package_file_name(std::string_view version) {
  // check_signed_release compares this name with the signed one character for character, so a
  // change to any part here makes packages signed under the former naming fail.
  std::string name(config::kIdentity.package_name);
  name += '-';
  name += version;
  name += '-';
  name += kPlatformKey;
  name += ".tar.gz";
  return name;
}

std::expected<void, UpdateError> check_signed_release(const SignedRelease& signed_release,
                                                      std::string_view offered_version,
                                                      std::string_view running_version) {
  // The texts must be identical, not merely equal in rank: signed 1.2.0 against offered 1.2.0+7 is
  // refused, although build metadata does not count in semantic version precedence.
  if (signed_release.version != offered_version)
    return std::unexpected(UpdateError{
        UpdateErrorKind::SignedVersionMismatch,
        "signed " + signed_release.version + ", offered " + std::string(offered_version)});
  // Built from the signed version, which by now equals the offered one, so a mismatch can only
  // come from the package name, the platform or the ending.
  const std::string expected_file = package_file_name(signed_release.version);
  if (signed_release.file != expected_file)
    return std::unexpected(
        UpdateError{UpdateErrorKind::SignedForOtherPackage,
                    "signed " + signed_release.file + ", this platform's is " + expected_file});
  const auto running = parse_semver(running_version);
  if (!running)
    return std::unexpected(UpdateError{UpdateErrorKind::VersionInvalid, "the running version"});
  const auto signed_version = parse_semver(signed_release.version);
  if (!signed_version)
    return std::unexpected(UpdateError{UpdateErrorKind::VersionInvalid, "the signed version"});
  // Equal counts as not newer: with 0.3.0 running, a signed 0.3.0 or 0.2.9 stops here and 0.3.1
  // passes. The test is made here as well as in check because download accepts a Release from any
  // caller.
  if (compare_precedence(*signed_version, *running) <= 0)
    return std::unexpected(UpdateError{
        UpdateErrorKind::SignedVersionNotNewer,
        "signed " + signed_release.version + ", running " + std::string(running_version)});
  return {};
}

std::expected<InstallTarget, UpdateError> InstallTarget::of_running_program() {
  std::error_code ec;
  // The link names the real executable, so a program started through a symbolic link still finds
  // its own install folder.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, ec.message()});
  const std::filesystem::path program(kProgramPath);
  // Only the last two path parts are compared: /opt/zelkora/bin/zelkora passes and gives
  // /opt/zelkora as the folder. The marker file is not looked at here; work_folder and install do
  // that.
  if (exe.filename() != program.filename() || exe.parent_path().filename() != program.parent_path())
    return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, {}});
  InstallTarget target;
  target.folder = exe.parent_path().parent_path();
  return target;
}

std::expected<std::filesystem::path, UpdateError> InstallTarget::work_folder() const {
  std::error_code ec;
  // Links are resolved first, so the parent returned is the directory that really holds the
  // folder, the same one install works in.
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(canonical))
    return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, "no install folder"});
  if (!is_regular_file(canonical / kSelfUpdateMarker, false))
    return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, {}});
  return canonical.parent_path();
}

std::expected<std::optional<Release>, UpdateError> check(const UpdaterConfig& config,
                                                         std::string_view running_version) {
  // Parsed before the fetch, so an unusable running version costs no request.
  const auto running = parse_semver(running_version);
  if (!running)
    return std::unexpected(UpdateError{UpdateErrorKind::VersionInvalid, "the running version"});
  auto body =
      https_get(config.endpoint, fetch_limits(config, kManifestCap, config.deadlines.manifest),
                config.ca_file);
  if (!body) return std::unexpected(body.error());
  auto release =
      parse_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!release) return std::unexpected(release.error());
  // parse_manifest has checked the version's form.
  const auto offered = parse_semver(release->version);
  // Nothing newer is a success with an empty optional, not an error. With 0.4.0 running, an
  // offered 0.4.0-rc.1 also ends here, since a pre-release ranks below its release.
  if (compare_precedence(*offered, *running) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

std::expected<VerifiedPackage, UpdateError> download(const UpdaterConfig& config,
                                                     const Release& release,
                                                     std::string_view running_version,
                                                     const std::filesystem::path& work_folder) {
  // Both are read before anything is fetched, so a bad configuration or signature costs no
  // download.
  const auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  const auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto file = PackageFile::create(work_folder);
  if (!file) return std::unexpected(file.error());
  const auto size =
      https_get_to_file(release.url, fetch_limits(config, kPackageCap, config.deadlines.package),
                        config.ca_file, file->fd());
  if (!size) return std::unexpected(size.error());
  // Verification reads through the same descriptor that install later unpacks from, so the file is
  // not reopened by name in between.
  if (auto ok = verify_signature_of_file(file->fd(), *size, *signature, *key); !ok)
    return std::unexpected(ok.error());
  // A genuine signature says only that the key's owner signed these bytes once; the comment it
  // covers says for which release and platform, so an older signed package cannot come back
  // under a newer number.
  const auto signed_release = parse_signed_release(signature->trusted_comment);
  if (!signed_release) return std::unexpected(signed_release.error());
  if (auto ok = check_signed_release(*signed_release, release.version, running_version); !ok)
    return std::unexpected(ok.error());
  // The file moves into the result, which from here on holds the descriptor. The version stored is
  // the offered one, already proven equal to the signed one.
  return VerifiedPackage(std::move(*file), *size, release.version);
}

std::expected<void, UpdateError> install(const VerifiedPackage& package,
                                         const InstallTarget& target) {
  std::error_code ec;
  // Checked again although work_folder did so, since install can be called on its own and the
  // folder may have changed during the download. If the target is a symbolic link, the folder
  // behind it is replaced and the link stays.
  const auto folder = std::filesystem::canonical(target.folder, ec);
  if (ec || !std::filesystem::is_directory(folder))
    return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, "no install folder"});
  if (!is_regular_file(folder / kSelfUpdateMarker, false))
    return std::unexpected(UpdateError{UpdateErrorKind::NotSelfUpdating, {}});
  const auto parent = folder.parent_path();
  // The parent must be writable because folders are created and renamed in it. The || stops at the
  // first failing call, so errno belongs to that one.
  if (::access(parent.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::FolderNotWritable, std::strerror(errno)});
  // Has to run before the new stage folder is made, which carries one of the prefixes it deletes.
  // For the same reason, a second install running in this parent would lose its stage folder.
  remove_leftovers(parent);

  auto made = make_sibling_folder(parent, kStagePrefix);
  if (!made) return std::unexpected(made.error());
  // From here on, an early return deletes the folder that stage names.
  Stage stage(*made);
  // The new folder keeps the installed one's permissions (mkdtemp makes it 0700).
  struct stat installed {};
  // The mask keeps the permission and special bits and drops the file type: a mode of 040755
  // becomes 0755.
  if (::stat(folder.c_str(), &installed) != 0 ||
      ::chmod(stage.path().c_str(), installed.st_mode & 07777) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::InstallFailed, std::strerror(errno)});
  if (auto st = unpack_package_file(package.fd(), stage.path()); !st) return st;
  // A package without the marker would install once and then refuse every later update as
  // NotSelfUpdating.
  if (!is_regular_file(stage.path() / kSelfUpdateMarker, false) ||
      !is_regular_file(stage.path() / kProgramPath, true))
    return std::unexpected(
        UpdateError{UpdateErrorKind::PackageInvalid, "the package holds no self-updating program"});
  // The old program stays in place until the new one has shown that it runs here: a program
  // that cannot start would otherwise leave the user with none.
  if (auto started = check_program_starts(stage.path() / kProgramPath, kStartCheckArgument,
                                          target.start_check_limit);
      !started)
    return started;

  // After this, folder holds the new program and *old is where the previous one now lies, so stage
  // must switch to that path.
  auto old = replace_folder(folder, stage.path());
  if (!old) return std::unexpected(old.error());
  stage.set_path(*old);
  // Should the flush fail, a crash may still undo the rename, which leaves the old program:
  // no reason to stop here.
  (void)sync_folder_entries(parent);

  // Arranged while the old folder still exists, because undoing the swap needs it.
  auto gate = start_when_this_process_ends(folder / kProgramPath);
  if (!gate) {
    // Put the old program back; the new folder then lies at the old one's temporary path and
    // goes with it.
    if (auto back = replace_folder(folder, *old); back) stage.set_path(*back);
    return std::unexpected(gate.error());
  }
  {
    std::error_code ignored;
    // Deleted here rather than by the destructor, which does not run when end_process exits the
    // process. A failure is ignored, as the update is already in place.
    std::filesystem::remove_all(stage.path(), ignored);
    stage.set_path({});
  }
  target.end_process();
  // Only a test's end_process returns: let the updated program start now.
  gate->release();
  return {};
}

std::expected<void, UpdateError> download_and_install(const UpdaterConfig& config,
                                                      const Release& release,
                                                      std::string_view running_version,
                                                      const InstallTarget& target) {
  const auto work_folder = target.work_folder();
  if (!work_folder) return std::unexpected(work_folder.error());
  auto package = download(config, release, running_version, *work_folder);
  if (!package) return std::unexpected(package.error());
  // The package must outlive this call, since install reads through its descriptor. With the
  // default end_process, a successful install does not come back here.
  return install(*package, target);
}

}  // namespace zelk::updater
