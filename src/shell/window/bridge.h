// The native end of the page's command bridge: every request the page posts through the
// script message handler "zelk" is routed here by name. The shell's built-in commands
// ("group:command") run only when the grant of the window `main` admits them from the calling
// origin, and are answered by the built-in handler; every other name goes to the command layer.
//
// One worker thread first runs the setup step, then serves the page commands, one at a time in
// arrival order; results and answers are handed back to the main loop through `post_to_main`,
// so the window keeps painting while setup loads the store and while a command waits for the
// relay. Page commands that arrive before setup has finished wait for it. Every member is for
// the main thread; replies run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "config/grant.h"
#include "shell/window/command_worker.h"

namespace zelk::shell {

class Bridge {
 public:
  // Answers one request; runs on the main thread, exactly once per request.
  using Reply = std::move_only_function<void(commands::Answer)>;
  // Queues a task on the main loop; callable from any thread.
  using PostToMain = std::function<void(std::move_only_function<void()>)>;
  // The command layer, bound to the shared state: false for a name it does not know.
  using PageHandler = std::move_only_function<bool(std::string_view name, std::string_view args,
                                                   commands::Responder respond)>;
  // The shell's own commands, already admitted by the grant; main thread.
  using BuiltinHandler =
      std::function<void(std::string_view name, std::string_view args, Reply reply)>;

  Bridge(PostToMain post_to_main, BuiltinHandler builtins);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts the worker thread with `setup` as its first job. Throws std::system_error when the
  // thread cannot be started.
  void start(std::move_only_function<void()> setup);

  // Installs the command layer once setup has made the shared state, and serves the page
  // commands (those that arrived before first, in their order). After start().
  void serve_page_commands(PageHandler handler);

  // One request of the page. `window` is the label of the calling window; `origin` says
  // whether the calling document is the page's own.
  void request(std::string name, std::string args_json, std::string_view window,
               config::CallOrigin origin, Reply reply);

  // Lets the running page command finish and drops the waiting ones (their replies never
  // run). Blocks; for the end of the process.
  void shut_down();

 private:
  struct Pending {
    std::string name, args;
    Reply reply;
  };
  void post_page_command(Pending pending);

  PostToMain post_to_main_;
  BuiltinHandler builtins_;
  // Set once by serve_page_commands; the worker thread alone calls it afterwards.
  std::shared_ptr<PageHandler> page_handler_;
  std::vector<Pending> before_setup_;  // main thread only
  std::optional<CommandWorker> worker_;
};

}  // namespace zelk::shell
