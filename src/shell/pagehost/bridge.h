// The bridge of the page host: POST /__bridge bodies {"cmd": NAME, "args": {...}} read into a
// command request, answered as {"ok":true,"value":...} or {"ok":false,"error":"..."}. Page
// commands go to the command layer on one worker thread, one at a time in arrival order;
// the shell's built-in commands pass the grant first and are answered on the caller's thread
// (none of them touches the App). Thread rules are given per class.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatch.h"
#include "pagehost/host_updater.h"
#include "pagehost/http_server.h"

namespace zelk::pagehost {

struct BridgeMessage {
  std::string cmd;
  std::string args_json;  // the raw text of "args"; "{}" when the message has none
};

// Reads one bridge body: a JSON object with the string "cmd" and any value as "args"; other
// keys are ignored, a repeated "cmd" or "args" is refused. The failure text says what is wrong
// and never quotes the body.
[[nodiscard]] std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view body);

// The answer as the injected script reads it.
[[nodiscard]] std::string encode_answer(const commands::Answer& answer);

// One thread serving page commands in the order they were submitted, one at a time. submit may
// be called from any thread; the future is always satisfied (with the command's answer, the
// not-found text, or the stopping text after close).
class CommandWorker {
 public:
  explicit CommandWorker(commands::SharedState& state);
  ~CommandWorker();  // close(), then waits for the command in progress
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  [[nodiscard]] std::future<commands::Answer> submit(std::string name, std::string args_json);
  // Queued commands that have not started are answered with "the page host is stopping";
  // later submissions too.
  void close();
  // close(), then waits until the command in progress (if any) has answered and the thread
  // has ended. For the end of the process; not from a command.
  void finish();

 private:
  struct Job {
    std::string name;
    std::string args_json;
    std::promise<commands::Answer> answer;
  };
  void loop();

  commands::SharedState& state_;
  std::mutex mutex_;  // guards queue_ and closed_
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool closed_ = false;
  std::once_flag joined_;  // the thread is joined once, by finish() or the destructor
  std::thread thread_;     // last: starts once the members above exist
};

struct PageHostOptions {
  std::filesystem::path ui_dir;
  std::string version;      // what app:version answers
  std::uint16_t port = 0;   // the port served, for the Host and Origin checks
  bool test_hooks = false;  // admits the browser tests' own commands (test_hooks.h)
};

// The request handler of the page host. handle may be called from several threads at once.
class PageHost {
 public:
  PageHost(PageHostOptions options, commands::SharedState& state,
           std::unique_ptr<HostUpdater> updater);

  [[nodiscard]] HttpResponse handle(const HttpRequest& request);
  // Cuts short the commands still queued (see CommandWorker::close).
  void stop_commands() { worker_.close(); }
  // The same, then waits for the command in progress (see CommandWorker::finish).
  void finish_commands() { worker_.finish(); }

  // One bridge request as the page sends it; the answer the page gets. Exposed for tests.
  [[nodiscard]] commands::Answer serve(const BridgeMessage& message);

 private:
  [[nodiscard]] bool own_host(const std::string* host) const;
  [[nodiscard]] bool own_origin(const std::string* origin) const;
  [[nodiscard]] commands::Answer serve_builtin(const BridgeMessage& message);

  PageHostOptions options_;
  std::unique_ptr<HostUpdater> updater_;  // its own calls are serialised inside it
  commands::SharedState& state_;          // for the test hooks, which take the App lock themselves
  CommandWorker worker_;
};

}  // namespace zelk::pagehost
