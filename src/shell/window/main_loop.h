// Handing work to the GTK main loop from any thread: the answers of the command worker and of
// the updater's thread travel this way, so every GTK and WebKit call stays on the main thread.
#pragma once

#include <functional>

namespace zelk::shell {

// Runs `task` on the main loop, after the events already waiting; callable from any thread.
// Tasks still waiting when the loop ends never run (they are destroyed with the process).
void post_to_main(std::move_only_function<void()> task);

}  // namespace zelk::shell
