// zelkora-testbed: the desktop program with the test build's control channel attached, for the
// tests of the real window and for the start-up benchmark, and with its updater pointed at a
// test server when the environment names one. Everything else is the program's.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "shell/window/shell.h"
#include "shell/window/testing/control_channel.h"

namespace {

class Observer : public zelk::shell::ShellObserver {
 public:
  void window_created(GtkWindow* window, WebKitWebView* view) override {
    channel_.attach(window, view);
  }
  void navigation_decided(zelk::shell::NavigationVerdict verdict) override {
    using zelk::shell::NavigationVerdict;
    channel_.navigation(verdict == NavigationVerdict::Allow            ? "allow"
                        : verdict == NavigationVerdict::OpenExternally ? "open-externally"
                                                                       : "refuse");
  }
  void failure_dialog(GtkDialog* dialog, std::string_view text) override {
    channel_.dialog(dialog, text);
  }

  void setup_step(zelk::setup::SetupStep step) override {
    steps_[static_cast<std::size_t>(step)].store(g_get_monotonic_time());
  }
  void setup_done(std::int64_t started_us, std::int64_t ended_us) override {
    static constexpr const char* kNames[] = {"folder", "settings", "key",
                                             "store",  "relay",    "loaded"};
    nlohmann::json steps = nlohmann::json::object();
    for (std::size_t i = 0; i < steps_.size(); ++i)
      if (const std::int64_t at = steps_[i].load(); at != 0) steps[kNames[i]] = at;
    channel_.trace("setup", {{"started_us", started_us}, {"ended_us", ended_us}, {"steps", steps}});
  }
  void file_served(std::string_view path, std::int64_t requested_us) override {
    channel_.trace("file", {{"path", path}, {"requested_us", requested_us}});
  }
  void command_answered(std::string_view name, std::int64_t requested_us) override {
    channel_.trace("command", {{"name", name}, {"requested_us", requested_us}});
  }

 private:
  zelk::shell::testing::ControlChannel channel_;
  // Written on setup's thread, read once its result has reached the main loop.
  std::array<std::atomic<std::int64_t>, 6> steps_{};
};

// ZELK_TESTBED_UPDATE_ENDPOINT, _KEY_FILE and _CA_FILE point the updater at a test server.
std::optional<zelk::updater::UpdaterConfig> test_update_server() {
  const char* endpoint = std::getenv("ZELK_TESTBED_UPDATE_ENDPOINT");
  const char* key_file = std::getenv("ZELK_TESTBED_UPDATE_KEY_FILE");
  const char* ca_file = std::getenv("ZELK_TESTBED_UPDATE_CA_FILE");
  if (endpoint == nullptr || key_file == nullptr || ca_file == nullptr) return std::nullopt;
  std::ifstream in(key_file);
  const std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return zelk::updater::UpdaterConfig{endpoint, key, std::filesystem::path(ca_file)};
}

}  // namespace

int main() {
  static Observer observer;
  zelk::shell::run({.observer = &observer, .updater = test_update_server()});
}
