// The command layer's entry points: make_shared_state, called once by the last step of setup,
// and dispatch_command, called by the shell (or the page's test host) for every request of the
// page whose name is not one of the shell's own. A handled request is decoded, run under the
// App lock and answered through its responder exactly once, before dispatch_command returns,
// on the calling thread. Any thread may call dispatch_command; requests are served one at a
// time in the order they get the lock.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "commands/shared_state.h"

namespace zelk::commands {

// ok: the result's JSON text; !ok: the failure text (plain, not JSON-quoted).
struct Answer {
  bool ok;
  std::string text;
};
// Called exactly once per handled request.
using Responder = std::move_only_function<void(Answer)>;
// The App lock (guarded App + abandoned flag) and the relay host name (shared_state.h).
class SharedState;

// Made by the last step of setup. Refuses a relay host that would make links that do not parse
// back: empty, holding "|", "/", a scheme or white space (the relay_host_error_text texts).
std::expected<std::unique_ptr<SharedState>, std::string> make_shared_state(app::App app,
                                                                           std::string relay_host);

// One page request: name, the raw argument payload (a JSON object's text, or anything else),
// responder. Returns false (touching nothing, answering nothing) for a name that is not one of
// the 46, matched byte for byte. Otherwise the answer is one of: the result's JSON; the
// engine's failure text; an argument error naming the command and the key (given before the
// lock is taken); or, for a body that failed abnormally, the FailedAbnormally text.
bool dispatch_command(std::string_view name, std::string_view args_json, Responder respond,
                      SharedState& state);

}  // namespace zelk::commands
