// The updater's plug-in. Each command runs on the updater's own thread (the manifest, the
// package and the install folder are network and disk work) and is answered on the main loop.
// What a check offered and what a download verified are kept, on the main thread, for the
// commands that follow: download takes the offered release, install the verified package.
// An install that has put the new program in place ends the process as closing the window does.
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/app_config.h"
#include "shell/window/command_worker.h"
#include "shell/window/main_loop.h"
#include "shell/window/plugin.h"
#include "shell/window/shell_error.h"
#include "updater/updater.h"

namespace zelk::shell {

namespace {

struct UpdaterState {
  updater::UpdaterConfig config;
  // Main thread only.
  std::optional<updater::Release> offered;
  std::shared_ptr<const updater::VerifiedPackage> downloaded;
  std::optional<CommandWorker> worker;  // started by the first command
};

using Shared = std::shared_ptr<UpdaterState>;

commands::Answer failure(const updater::UpdateError& e) {
  return {false, e.text()};
}

// Runs `work` on the updater's thread, then `done` with its result on the main loop.
template <class Work, class Done>
void off_main(const Shared& state, Work work, Done done) {
  if (!state->worker) state->worker.emplace();
  state->worker->post([work = std::move(work), done = std::move(done)]() mutable {
    post_to_main([done = std::move(done), result = work()]() mutable { done(std::move(result)); });
  });
}

void check(const Shared& state, Bridge::Reply reply) {
  off_main(
      state, [config = state->config] { return updater::check(config, config::kIdentity.version); },
      [state, reply = std::move(reply)](auto result) mutable {
        if (!result) return reply(failure(result.error()));
        state->offered = *result;
        state->downloaded.reset();
        reply({true, updater::offer_json(*result)});
      });
}

void download(const Shared& state, Bridge::Reply reply) {
  if (!state->offered)
    return reply({false, std::string(shell_failure_text(ShellFailure::NothingOffered))});
  off_main(
      state,
      [config = state->config, release = *state->offered]()
          -> std::expected<updater::VerifiedPackage, updater::UpdateError> {
        // The package goes to a file beside the install folder, where it is unpacked.
        const auto target = updater::InstallTarget::of_running_program();
        if (!target) return std::unexpected(target.error());
        const auto work_folder = target->work_folder();
        if (!work_folder) return std::unexpected(work_folder.error());
        return updater::download(config, release, config::kIdentity.version, *work_folder);
      },
      [state, reply = std::move(reply)](auto result) mutable {
        if (!result) return reply(failure(result.error()));
        state->downloaded = std::make_shared<const updater::VerifiedPackage>(std::move(*result));
        reply({true, "null"});
      });
}

// The end of the process once an update is in place, on the updater's thread. The main loop
// quits as when the window is closed (shell.cpp): the command running on the worker finishes
// (a message already posted to the relay is also stored), the waiting ones are dropped, and the
// process ends with status 0. This thread waits for that end: the updated program's start gate
// must stay shut until then.
[[noreturn]] void end_after_running_command() {
  post_to_main([] { gtk_main_quit(); });
  for (;;) ::pause();
}

std::expected<updater::InstallTarget, updater::UpdateError> install_target() {
  auto target = updater::InstallTarget::of_running_program();
  if (target) target->end_process = end_after_running_command;
  return target;
}

// On success the updated program is in place and this process ends: the answer is never seen.
void install(const Shared& state, Bridge::Reply reply) {
  if (!state->downloaded)
    return reply({false, std::string(shell_failure_text(ShellFailure::NothingDownloaded))});
  off_main(
      state,
      [package = state->downloaded]() -> std::expected<void, updater::UpdateError> {
        auto target = install_target();
        if (!target) return std::unexpected(target.error());
        return updater::install(*package, *target);
      },
      [reply = std::move(reply)](auto result) mutable {
        reply(result ? commands::Answer{true, "null"} : failure(result.error()));
      });
}

void download_and_install(const Shared& state, Bridge::Reply reply) {
  if (!state->offered)
    return reply({false, std::string(shell_failure_text(ShellFailure::NothingOffered))});
  off_main(
      state,
      [config = state->config,
       release = *state->offered]() -> std::expected<void, updater::UpdateError> {
        auto target = install_target();
        if (!target) return std::unexpected(target.error());
        return updater::download_and_install(config, release, config::kIdentity.version, *target);
      },
      [reply = std::move(reply)](auto result) mutable {
        reply(result ? commands::Answer{true, "null"} : failure(result.error()));
      });
}

}  // namespace

Plugin updater_plugin(updater::UpdaterConfig config) {
  auto state = std::make_shared<UpdaterState>();
  state->config = std::move(config);
  return Plugin{
      .group = "updater",
      .call =
          [state](std::string_view name, std::string_view /*args*/, Bridge::Reply& reply) {
            if (name == "updater:check") {
              check(state, std::move(reply));
            } else if (name == "updater:download") {
              download(state, std::move(reply));
            } else if (name == "updater:install") {
              install(state, std::move(reply));
            } else if (name == "updater:download_and_install") {
              download_and_install(state, std::move(reply));
            } else {
              return false;
            }
            return true;
          },
  };
}

}  // namespace zelk::shell
