// The page host's updater in a build without the updater library: no release is ever offered.
#include "pagehost/host_updater.h"

namespace zelk::pagehost {
namespace {

constexpr std::string_view kNoUpdate = "updater: no update has been offered";

class NoUpdater final : public HostUpdater {
 public:
  commands::Answer check() override { return {true, "null"}; }
  commands::Answer download() override { return {false, std::string(kNoUpdate)}; }
  commands::Answer install() override { return {false, std::string(kNoUpdate)}; }
  commands::Answer download_and_install() override { return {false, std::string(kNoUpdate)}; }
};

}  // namespace

std::unique_ptr<HostUpdater> make_host_updater(HostUpdaterSettings) {
  return std::make_unique<NoUpdater>();
}

}  // namespace zelk::pagehost
