// The updater as the page host offers it to the page: the built-in updater commands answered
// as the page reads them. With an endpoint (and the updater library in the build) they are the
// library's; without one the check finds no update and the other commands fail. Calls may come from
// several threads and are served one at a time; each blocks for as long as its network work takes.
// An install that succeeds ends the process (status 0) after `finish_commands` has returned.
#pragma once

#include <filesystem>
#include <functional>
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
  // Once the update is in place these call `finish_commands`, which lets the running page
  // command finish and takes no new one, then end the process: they answer only on failure.
  [[nodiscard]] virtual commands::Answer install(const std::function<void()>& finish_commands) = 0;
  [[nodiscard]] virtual commands::Answer download_and_install(
      const std::function<void()>& finish_commands) = 0;
};

[[nodiscard]] std::unique_ptr<HostUpdater> make_host_updater(HostUpdaterSettings settings);

}  // namespace zelk::pagehost
