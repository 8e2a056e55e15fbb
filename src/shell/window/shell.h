// Program entry and the shell around the window. `run` registers, in this order, the link
// opener, the updater, the setup hook `setup_app` and the command handler `dispatch_command`;
// builds the compiled-in context; builds the shell (the toolkit, the bridge); and gives the main
// thread to the GTK main loop for good. On the loop's first event the window `main` is made and
// starts loading the page, then setup runs on the command worker thread, so the window paints
// and the web view starts meanwhile; the page's files and commands are served after it.
//
// Exit: closing the window ends the process with status 0 once the command that is running (if
// any) has finished; a start-up failure ends it with status 101 after its text has gone to the
// standard error stream and, once the toolkit is up, into a message dialog. Main thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "shell/assets/asset_table.h"
#include "shell/window/plugin.h"
#include "shell/window/shell_observer.h"
#include "updater/updater.h"

namespace zelk::shell {

// What the shell is built from besides its registrations: the compiled-in configuration
// (config/app_config.h and config/grant.h, constant data) and the page's asset table.
struct AppContext {
  const assets::AssetTable& assets;
};

[[nodiscard]] AppContext build_app_context(const assets::AssetTable& assets);

using SetupHook =
    std::function<std::expected<std::unique_ptr<commands::SharedState>, std::string>()>;
using CommandHandler = bool (*)(std::string_view name, std::string_view args,
                                commands::Responder respond, commands::SharedState& state);

class ShellBuilder {
 public:
  ShellBuilder& plugin(Plugin plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(CommandHandler handler);

  // Builds the shell and runs its main loop; ends the process. A shell that cannot be built
  // (no display) ends it with "error while running Zelkora" and status 101.
  [[noreturn]] void run(const AppContext& context, ShellObserver* observer) &&;

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  CommandHandler handler_ = nullptr;
};

struct RunOptions {
  ShellObserver* observer = nullptr;  // the test build's hooks; the program passes none
  // The test build's update server; the program always uses the compiled-in settings.
  std::optional<updater::UpdaterConfig> updater;
};

[[noreturn]] void run(const RunOptions& options = {});

}  // namespace zelk::shell
