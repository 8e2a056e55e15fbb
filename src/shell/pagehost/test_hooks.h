// Commands of the page host that only the browser tests use, admitted when the host was started
// with --test-hooks (never in the program itself). "test:send_body" posts a body exactly as given
// to the one member of a one-to-one conversation, so that a test can play a contact whose client
// sends what the engine would never write (times past any date, malformed links). Called from any
// thread: the body runs under the App lock like a command.
#pragma once

#include <optional>
#include <string_view>

#include "commands/dispatch.h"

namespace zelk::pagehost {

// Whether `cmd` names a test hook.
[[nodiscard]] bool is_test_hook(std::string_view cmd);

// Runs the hook. Answers null once the body was posted; fails with a short text for arguments
// that do not read, a thread that has no member, or the engine's failure of the post.
[[nodiscard]] commands::Answer serve_test_hook(std::string_view cmd, std::string_view args_json,
                                               commands::SharedState& state);

}  // namespace zelk::pagehost
