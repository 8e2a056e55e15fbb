// zelk-pagehost: the page in a plain browser against the real native side. Runs the setup step
// on its own data folder, then serves the page's built files and the bridge on loopback until
// SIGTERM or SIGINT. Several hosts, each with its own folder, on one relay play several users.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "pagehost/bridge.h"
#include "pagehost/host_updater.h"
#include "pagehost/http_server.h"
#include "setup/setup.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

// Printed to standard output by --help, with status 0, and to standard error after the reason for
// a usage error, with status 2.
constexpr std::string_view kUsage =
    "usage: zelk-pagehost --data-dir DIR --ui-dir PATH_TO_ui/dist [--port N (0 = any)]\n"
    "                     [--update-endpoint URL] [--update-pubkey-file F] [--update-ca-file F]\n"
    "                     [--version V] [--test-hooks]\n"
    "Without --update-endpoint no update is ever offered. --test-hooks admits the browser\n"
    "tests' own commands (a contact's body sent as given).\n";

// Filled by main from the command line. data_dir and ui_dir have no usable default, so main
// insists on both; the other fields may stay as they are.
struct Options {
  fs::path data_dir;
  fs::path ui_dir;
  // With 0 the kernel picks a free port, and the line main prints once it listens tells which.
  std::uint16_t port = 0;
  // Empty unless given: the page host never asks the real release server.
  std::string update_endpoint;
  std::string update_public_key{config::kUpdate.public_key};
  std::optional<fs::path> update_ca_file;
  std::string version{config::kIdentity.version};
  bool test_hooks = false;
};

// Hands back the exit status, so main can return the call itself. 2 is kept for the command line;
// a failed bind ends with 1 and a failed setup with 101.
int usage_error(std::string_view why) {
  std::cerr << "zelk-pagehost: " << why << "\n" << kUsage;
  return 2;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Set once the server exists; the signal handler only writes to its wake-up pipe.
std::atomic<const pagehost::HttpServer*> g_server{nullptr};
// Remembers a signal that arrives while g_server is still null, when the handler has nothing to
// stop.
std::atomic<bool> g_stop_requested{false};

// The flag is set before the pointer is read, while main stores the pointer before it reads the
// flag. Whichever way the two interleave, at least one side sees the other's write and calls
// stop().
extern "C" void on_stop_signal(int) {
  g_stop_requested.store(true);
  if (const pagehost::HttpServer* server = g_server.load(); server != nullptr) server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool have_data = false, have_ui = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--test-hooks") {
      options.test_hooks = true;
      continue;
    }
    // From here on a flag takes a value, so an unknown flag in last place is reported as lacking
    // one rather than as unknown.
    if (i + 1 >= args.size()) return usage_error(std::string(flag) + " needs a value");
    const std::string value(args[++i]);
    if (flag == "--data-dir") {
      options.data_dir = value;
      have_data = true;
    } else if (flag == "--ui-dir") {
      options.ui_dir = value;
      have_ui = true;
    } else if (flag == "--port") {
      // Length and digits are checked first, so std::stoul cannot throw: "x" fails the digit test,
      // while 70000 is converted and fails the range.
      if (value.empty() || value.size() > 5 ||
          value.find_first_not_of("0123456789") != value.npos || std::stoul(value) > 65535)
        return usage_error("--port needs a number from 0 to 65535");
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--update-endpoint") {
      options.update_endpoint = value;
    } else if (flag == "--update-pubkey-file") {
      auto key = read_text(value);
      // Read while parsing, so an unreadable key file ends the run before setup touches the data
      // folder. The text is kept whole, line ends included.
      if (!key) return usage_error("cannot read the update key file " + value);
      options.update_public_key = std::move(*key);
    } else if (flag == "--update-ca-file") {
      options.update_ca_file = fs::path(value);
    } else if (flag == "--version") {
      if (value.empty()) return usage_error("--version needs a version text");
      options.version = value;
    } else {
      return usage_error("unknown option " + std::string(flag));
    }
  }
  if (!have_data) return usage_error("--data-dir is required");
  if (!have_ui) return usage_error("--ui-dir is required");
  if (!fs::is_regular_file(options.ui_dir / "index.html")) {
    return usage_error("--ui-dir " + options.ui_dir.string() + " holds no index.html");
  }
  options.ui_dir = fs::absolute(options.ui_dir);

  ::signal(SIGPIPE, SIG_IGN);
  // The empty braces leave sa_flags at zero, so SA_RESTART is off and a blocking call that a
  // signal interrupts can return with EINTR.
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  // Bound before setup, so a failed bind leaves the data folder untouched.
  auto server = pagehost::HttpServer::bind_loopback(options.port);
  if (!server) {
    std::cerr << "zelk-pagehost: " << server.error() << "\n";
    return 1;
  }
  g_server.store(&*server);
  // Catches a signal that came before the line above, when the handler still found a null pointer.
  if (g_stop_requested.load()) server->stop();

  auto state = setup::setup_app(setup::SetupOptions{.data_dir = options.data_dir});
  if (!state) {
    std::cerr << state.error() << "\n";
    return 101;
  }

  {
    // The inner block ends the host before the state it refers to and before the server, both
    // declared earlier.
    pagehost::PageHost host(
        pagehost::PageHostOptions{options.ui_dir, options.version, server->port(),
                                  options.test_hooks},
        **state,
        pagehost::make_host_updater({options.update_endpoint, options.update_public_key,
                                     options.update_ca_file, options.version}));
    // The port comes from the server, since options.port may be 0. std::endl flushes, so a parent
    // reading through a pipe gets the line at once.
    std::cout << "listening on http://127.0.0.1:" << server->port() << "/" << std::endl;
    server->run([&host](const pagehost::HttpRequest& r) { return host.handle(r); },
                [&host] { host.stop_commands(); });
  }
  // Cleared before the server is destroyed on return, so a late signal merely sets the flag.
  g_server.store(nullptr);
  return 0;
}
