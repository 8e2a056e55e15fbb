/*
 * Sorts requests by name: a built-in is checked and answered from within request(), while any
 * other name becomes a Pending that is parked in before_setup_ or posted to worker_.
 * serve_page_commands() ends the parking, and it needs the worker_ that start() creates.
 */
#include "shell/window/bridge.h"

#include <utility>

namespace zelk::shell {

Bridge::Bridge(PostToMain post_to_main, BuiltinHandler builtins)
    : post_to_main_(std::move(post_to_main)), builtins_(std::move(builtins)) {}

Bridge::~Bridge() {
  shut_down();
}

void Bridge::start(std::move_only_function<void()> setup) {
  worker_.emplace();
  worker_->post(std::move(setup));
}

void Bridge::serve_page_commands(PageHandler handler) {
  page_handler_ = std::make_shared<PageHandler>(std::move(handler));
  // page_handler_ has to be set by now, because post_page_command copies it into each job.
  for (Pending& p : std::exchange(before_setup_, {})) post_page_command(std::move(p));
}

void Bridge::request(std::string name, std::string args_json, std::string_view window,
                     config::CallOrigin origin, Reply reply) {
  if (config::is_builtin_name(name)) {
    if (auto admitted = config::admit_builtin(name, window, origin); !admitted) {
      reply(commands::Answer{false, std::move(admitted.error())});
      return;
    }
    builtins_(name, args_json, std::move(reply));
    return;
  }
  Pending pending{std::move(name), std::move(args_json), std::move(reply)};
  if (!page_handler_) {
    before_setup_.push_back(std::move(pending));
    return;
  }
  post_page_command(std::move(pending));
}

void Bridge::post_page_command(Pending pending) {
  // The job and each copy of answer_on_main share one Pending, so the responder can be copied
  // although the reply inside is move-only, and the views of name and args given to the handler
  // stay valid while it runs.
  worker_->post([handler = page_handler_, post = post_to_main_,
                 p = std::make_shared<Pending>(std::move(pending))]() mutable {
    // Runs on the worker thread. The answer travels back with the reply to the main loop.
    auto answer_on_main = [post, p](commands::Answer answer) {
      post([p, answer = std::move(answer)]() mutable { p->reply(std::move(answer)); });
    };
    const bool handled = (*handler)(p->name, p->args, answer_on_main);
    if (!handled)
      answer_on_main({false, config::shell_error_text(config::ShellError::NotFound, p->name)});
  });
}

void Bridge::shut_down() {
  if (worker_) worker_->shut_down();
  before_setup_.clear();
}

}  // namespace zelk::shell
