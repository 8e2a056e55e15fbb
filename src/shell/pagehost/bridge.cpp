/*
 * Answers the page's HTTP requests: page files for GET and HEAD, and commands posted as JSON to
 * /__bridge. A posted message is parsed into a command name and raw argument text, then goes to a
 * test hook, a built-in command or the worker, and its answer is wrapped as JSON. The worker runs
 * page commands one at a time on its own thread, sharing a locked queue with the request threads.
 * Once it is closed it takes no more jobs, but each submitted job still gets an answer.
 */
#include "pagehost/bridge.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "codec/json_codec.h"
#include "config/grant.h"
#include "pagehost/page_files.h"
#include "pagehost/test_hooks.h"

namespace zelk::pagehost {
namespace {

// The values index kFailureTexts, so a new one needs its text at the same position. The size check
// names the last value and must follow if another is added after it.
enum class BridgeFailure : std::uint8_t {
  NotJson,
  NotAnObject,
  NoCommand,
  CommandNotText,
  Repeated,
  Stopping,
  OpenerArgs,
  OpenerScope,
  NoWindow,
};

// Indexed by BridgeFailure; "{}" takes the detail.
constexpr std::array<std::string_view, 9> kFailureTexts = {
    "bridge: the message is not JSON: {}",
    "bridge: the message is not a JSON object",
    "bridge: the message names no command (\"cmd\")",
    "bridge: \"cmd\" must be a string",
    "bridge: the message repeats {}",
    "the page host is stopping",
    "invalid args for command opener:open_url: {}",
    "opener: the URL is outside the opener's scope",
    "{} needs a window, and the page host has none",
};
static_assert(kFailureTexts.size() == std::to_underlying(BridgeFailure::NoWindow) + 1,
              "one text per BridgeFailure, in declaration order");

std::string failure(BridgeFailure f, std::string_view detail = {}) {
  std::string text(kFailureTexts[std::to_underlying(f)]);
  // Texts without a placeholder ignore the detail.
  if (const std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

// Scanning a text already known to be valid JSON.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The character after a backslash is passed over, so in "a\"b" the inner quote does not end the
// string. The result is the index just past the closing quote.
std::size_t skip_string(std::string_view s, std::size_t i) {  // at the opening quote
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Both bracket kinds share one depth count, which is enough because valid JSON pairs them
// correctly. Strings are skipped whole, so the brace inside {"a":"}"} is not counted.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  // A number, true, false or null runs up to the next separator, bracket or space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

// A JSON string literal, decoded. The literal is valid, so this cannot fail.
std::string decode_string(std::string_view literal) {
  return nlohmann::json::parse(literal).get<std::string>();
}

struct OpenUrlArgs {
  std::string url;
};
constexpr auto json_record(codec::Tag<OpenUrlArgs>) {
  return codec::record<OpenUrlArgs>("opener:open_url arguments",
                                    codec::required("url", &OpenUrlArgs::url))
      .object_only();
}

}  // namespace

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view body) {
  // The whole body is validated first because the scan below indexes without bounds checks and
  // trusts that quotes, colons and brackets are in place.
  if (auto checked = codec::Reader::parse(body); !checked) {
    return std::unexpected(failure(BridgeFailure::NotJson, checked.error().text()));
  }
  std::size_t i = skip_space(body, 0);
  if (body[i] != '{') return std::unexpected(failure(BridgeFailure::NotAnObject));
  std::optional<std::string> cmd;
  std::optional<std::string> args;
  i = skip_space(body, i + 1);
  while (body[i] != '}') {
    const std::size_t key_end = skip_string(body, i);
    const std::string key = decode_string(body.substr(i, key_end - i));
    i = skip_space(body, skip_space(body, key_end) + 1);  // past the colon
    const std::size_t value_end = skip_value(body, i);
    const std::string_view value = body.substr(i, value_end - i);
    if (key == "cmd" || key == "args") {
      std::optional<std::string>& slot = key == "cmd" ? cmd : args;
      // Only these two keys are checked for repeats; other keys are skipped with their values.
      if (slot) return std::unexpected(failure(BridgeFailure::Repeated, "\"" + key + "\""));
      if (key == "cmd" && value.front() != '"') {
        return std::unexpected(failure(BridgeFailure::CommandNotText));
      }
      // The arguments stay as the page wrote them, to be decoded later by whoever handles the
      // command.
      slot = key == "cmd" ? decode_string(value) : std::string(value);
    }
    i = skip_space(body, value_end);
    if (body[i] == ',') i = skip_space(body, i + 1);
  }
  if (!cmd) return std::unexpected(failure(BridgeFailure::NoCommand));
  // A command sent without arguments gets an empty object, as a page that passes no arguments
  // means it.
  return BridgeMessage{std::move(*cmd), args ? std::move(*args) : std::string("{}")};
}

// A successful answer's text is already JSON and is copied in as it stands, while an error is
// plain text and gets quoted and escaped.
std::string encode_answer(const commands::Answer& answer) {
  codec::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(answer.ok);
  if (answer.ok) {
    w.key("value");
    w.raw_value(answer.text);
  } else {
    w.key("error");
    w.string(answer.text);
  }
  w.end_object();
  return w.take();
}

// ----- CommandWorker ---------------------------------------------------------------------------

CommandWorker::CommandWorker(commands::SharedState& state)
    : state_(state), thread_([this] { loop(); }) {}

CommandWorker::~CommandWorker() {
  finish();
}

std::future<commands::Answer> CommandWorker::submit(std::string name, std::string args_json) {
  Job job{std::move(name), std::move(args_json), {}};
  std::future<commands::Answer> answer = job.answer.get_future();
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      // The job is moved only when the queue is open, so on the closed path it is still whole and
      // can be answered below.
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return answer;
    }
  }
  job.answer.set_value({false, failure(BridgeFailure::Stopping)});
  return answer;
}

// Jobs still waiting are answered as stopping, after the lock is released; a job already running
// is left to finish.
void CommandWorker::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    wake_.notify_one();
  }
  for (Job& job : dropped) job.answer.set_value({false, failure(BridgeFailure::Stopping)});
}

void CommandWorker::finish() {
  close();
  // An install and the destructor can both get here, and a thread may be joined only once. This
  // must not run on the worker thread itself, which cannot join itself.
  std::call_once(joined_, [this] { thread_.join(); });
}

void CommandWorker::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      // The wait ends with an empty queue only after close.
      if (queue_.empty()) return;  // closed
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // The callback writes to this local, so it has to run before dispatch_command returns; if no
    // answer is there by then, the command is reported as not found.
    std::optional<commands::Answer> answer;
    const bool handled = commands::dispatch_command(
        job.name, job.args_json, [&answer](commands::Answer a) { answer = std::move(a); }, state_);
    if (!handled || !answer) {
      answer =
          commands::Answer{false, config::shell_error_text(config::ShellError::NotFound, job.name)};
    }
    job.answer.set_value(std::move(*answer));
  }
}

// ----- PageHost --------------------------------------------------------------------------------

PageHost::PageHost(PageHostOptions options, commands::SharedState& state,
                   std::unique_ptr<HostUpdater> updater)
    : options_(std::move(options)), updater_(std::move(updater)), state_(state), worker_(state) {}

bool PageHost::own_host(const std::string* host) const {
  if (host == nullptr) return false;
  const std::string port = ":" + std::to_string(options_.port);
  return *host == "127.0.0.1" + port || *host == "localhost" + port;
}

bool PageHost::own_origin(const std::string* origin) const {
  // Browsers send Origin with every POST; a client without one is a local program, which
  // could reach the loopback port anyway.
  if (origin == nullptr) return true;
  const std::string port = ":" + std::to_string(options_.port);
  return *origin == "http://127.0.0.1" + port || *origin == "http://localhost" + port;
}

commands::Answer PageHost::serve_builtin(const BridgeMessage& message) {
  // The page host stands for the window `main`, and only the page it serves gets this far.
  if (auto admitted =
          config::admit_builtin(message.cmd, config::kMainWindowLabel, config::CallOrigin::Local);
      !admitted) {
    return {false, std::move(admitted.error())};
  }
  const std::string_view cmd = message.cmd;
  if (cmd == "app:version") {
    codec::Writer w;
    w.string(options_.version);
    return {true, w.take()};
  }
  if (cmd == "updater:check") return updater_->check();
  if (cmd == "updater:download") return updater_->download();
  // The running page command finishes before an install ends the process: one already posted
  // to the relay is then also stored.
  const std::function<void()> finish_commands = [this] { worker_.finish(); };
  if (cmd == "updater:install") return updater_->install(finish_commands);
  if (cmd == "updater:download_and_install") return updater_->download_and_install(finish_commands);
  if (cmd == "opener:open_url") {
    auto args = codec::decode<OpenUrlArgs>(message.args_json);
    if (!args) return {false, failure(BridgeFailure::OpenerArgs, args.error().text())};
    if (!config::in_opener_scope(args->url)) return {false, failure(BridgeFailure::OpenerScope)};
  }
  // Reached by the admitted window commands, and by opener:open_url once its URL has passed the
  // scope.
  return {false, failure(BridgeFailure::NoWindow, cmd)};
}

// Hooks come first when enabled, then a colon in the name selects the built-in path, and
// everything else is a page command.
commands::Answer PageHost::serve(const BridgeMessage& message) {
  if (options_.test_hooks && is_test_hook(message.cmd)) {
    return serve_test_hook(message.cmd, message.args_json, state_);
  }
  if (config::is_builtin_name(message.cmd)) return serve_builtin(message);
  // Blocks the calling thread until the worker answers, which it also does when the host is
  // stopping.
  return worker_.submit(message.cmd, message.args_json).get();
}

HttpResponse PageHost::handle(const HttpRequest& request) {
  // A page of another site, or a name that merely resolves here, gets nothing.
  if (!own_host(request.header("host"))) return {421, "text/plain; charset=utf-8", "wrong host\n"};
  // Without a "?" find gives npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/__bridge") {
    if (request.method != "POST") return {405, "text/plain; charset=utf-8", "POST only\n"};
    if (!own_origin(request.header("origin"))) {
      return {403, "text/plain; charset=utf-8", "foreign origin\n"};
    }
    auto message = parse_bridge_message(request.body);
    if (!message) return {400, "application/json", encode_answer({false, message.error()})};
    // A refused or failed command is still a 200, with "ok" false in the body; 400 is kept for
    // messages that could not be parsed.
    return {200, "application/json", encode_answer(serve(*message))};
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "GET only\n"};
  }
  auto file = load_page_file(options_.ui_dir, request.target);
  // A browser asks for the site's icon on every load; the page has none (the program's icon is
  // the window's), and "nothing" is the answer rather than a failed load in the page's console.
  if (!file && path == "/favicon.ico") return {204, "text/plain; charset=utf-8", ""};
  if (!file) return {404, "text/plain; charset=utf-8", "not found\n"};
  return {200, std::move(file->content_type), std::move(file->body)};
}

}  // namespace zelk::pagehost
