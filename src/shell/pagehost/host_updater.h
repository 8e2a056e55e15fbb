// The updater as the page host offers it to the page: the built-in updater commands answered
// as the page reads them. With an endpoint (and the updater library in the build) they are the
// library's; without one the check finds no update and the other commands fail. Calls may come from
// several threads and are served one at a time; each blocks for as long as its network work takes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatch.h"

namespace zelk::pagehost {

struct HostUpdaterSettings {
  std::string endpoint;    // https URL of the release manifest; empty: no updates at all
  std::string public_key;  // minisign public key text (or its base64)
  std::optional<std::filesystem::path> ca_file;
  std::string running_version;
};

class HostUpdater {
 public:
  virtual ~HostUpdater() = default;
  // null when there is no newer release, else {"version","notes","pubDate"}.
  [[nodiscard]] virtual commands::Answer check() = 0;
  // null on success. Each needs an offer from an earlier check.
  [[nodiscard]] virtual commands::Answer download() = 0;
  [[nodiscard]] virtual commands::Answer install() = 0;
  [[nodiscard]] virtual commands::Answer download_and_install() = 0;
};

[[nodiscard]] std::unique_ptr<HostUpdater> make_host_updater(HostUpdaterSettings settings);

}  // namespace zelk::pagehost
