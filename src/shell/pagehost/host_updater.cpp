// The page host's updater. With an endpoint, and in a build with the updater library, the
// library does the work: the offer of the last check is kept for the download and install that
// follow, as the window keeps it. Installing replaces the running program only where it is a
// self-updating install (a copy of the page host at bin/zelkora of such a folder, in tests);
// elsewhere the install fails with the updater's own text and nothing is touched. Without an
// endpoint no update is ever offered, and nothing leaves the machine.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "pagehost/host_updater.h"
#ifdef ZELK_PAGEHOST_WITH_UPDATER
#include "updater/updater.h"
#endif

namespace zelk::pagehost {
namespace {

constexpr std::string_view kNoOffer = "updater: no update has been offered";
constexpr std::string_view kNothingDownloaded = "updater: no update has been downloaded";

class NoUpdater final : public HostUpdater {
 public:
  commands::Answer check() override { return {true, "null"}; }
  commands::Answer download() override { return {false, std::string(kNoOffer)}; }
  commands::Answer install(const std::function<void()>&) override {
    return {false, std::string(kNothingDownloaded)};
  }
  commands::Answer download_and_install(const std::function<void()>&) override {
    return {false, std::string(kNoOffer)};
  }
};

#ifdef ZELK_PAGEHOST_WITH_UPDATER

// The install folder of the running program, ended once the page commands are done. Never
// returns from the ending: the updated program starts only once this process has ended.
std::expected<updater::InstallTarget, updater::UpdateError> install_target(
    const std::function<void()>& finish_commands) {
  auto target = updater::InstallTarget::of_running_program();
  if (target) {
    target->end_process = [&finish_commands] {
      finish_commands();
      std::fflush(nullptr);
      ::_exit(0);
    };
  }
  return target;
}

class LibraryUpdater final : public HostUpdater {
 public:
  explicit LibraryUpdater(HostUpdaterSettings settings)
      : config_{std::move(settings.endpoint), std::move(settings.public_key),
                std::move(settings.ca_file)},
        running_version_(std::move(settings.running_version)) {}

  commands::Answer check() override {
    std::lock_guard lock(mutex_);
    auto release = updater::check(config_, running_version_);
    if (!release) return {false, release.error().text()};
    offer_ = std::move(*release);
    return {true, updater::offer_json(offer_)};
  }

  commands::Answer download() override {
    std::lock_guard lock(mutex_);
    if (!offer_) return {false, std::string(kNoOffer)};
    // The package goes to a file beside the install folder, where it is unpacked.
    const auto target = updater::InstallTarget::of_running_program();
    if (!target) return {false, target.error().text()};
    const auto work_folder = target->work_folder();
    if (!work_folder) return {false, work_folder.error().text()};
    auto package = updater::download(config_, *offer_, running_version_, *work_folder);
    if (!package) return {false, package.error().text()};
    package_.emplace(std::move(*package));
    return {true, "null"};
  }

  commands::Answer install(const std::function<void()>& finish_commands) override {
    std::lock_guard lock(mutex_);
    if (!package_) return {false, std::string(kNothingDownloaded)};
    auto target = install_target(finish_commands);
    if (!target) return {false, target.error().text()};
    if (auto installed = updater::install(*package_, *target); !installed) {
      return {false, installed.error().text()};
    }
    return {true, "null"};
  }

  commands::Answer download_and_install(const std::function<void()>& finish_commands) override {
    std::lock_guard lock(mutex_);
    if (!offer_) return {false, std::string(kNoOffer)};
    auto target = install_target(finish_commands);
    if (!target) return {false, target.error().text()};
    if (auto installed = updater::download_and_install(config_, *offer_, running_version_, *target);
        !installed) {
      return {false, installed.error().text()};
    }
    return {true, "null"};
  }

 private:
  std::mutex mutex_;  // one updater call at a time; guards offer_ and package_
  const updater::UpdaterConfig config_;
  const std::string running_version_;
  std::optional<updater::Release> offer_;
  std::optional<updater::VerifiedPackage> package_;
};

#endif  // ZELK_PAGEHOST_WITH_UPDATER

}  // namespace

std::unique_ptr<HostUpdater> make_host_updater(HostUpdaterSettings settings) {
#ifdef ZELK_PAGEHOST_WITH_UPDATER
  if (!settings.endpoint.empty()) return std::make_unique<LibraryUpdater>(std::move(settings));
#endif
  return std::make_unique<NoUpdater>();
}

}  // namespace zelk::pagehost
