/*
 * Wraps each task in a one-shot GLib source that owns it: the task is moved to the heap and
 * deleted by the source's destroy callback.
 */
#include "shell/window/main_loop.h"

#include <glib.h>

#include <utility>

namespace zelk::shell {

void post_to_main(std::move_only_function<void()> task) {
  using Task = std::move_only_function<void()>;
  // Default priority puts the task level with ordinary events, ahead of the usual idle work.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace zelk::shell
