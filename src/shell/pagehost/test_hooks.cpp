/*
 * Serves the one command that posts a raw body to a conversation's peer. serve_test_hook decodes
 * the arguments and the id first, then takes the App lock to find the thread and send to its first
 * member. Failures come back as an Answer with ok false and a text, whichever step they arise in.
 */
#include "pagehost/test_hooks.h"

#include <string>

#include "app/core_error.h"
#include "app/pairwise/sending.h"
#include "base/ids.h"
#include "codec/json_codec.h"
#include "commands/shared_state.h"

namespace zelk::pagehost {

namespace {

constexpr std::string_view kSendBody = "test:send_body";

struct SendBodyArgs {
  std::string id;    // the thread, 32 hex digits
  std::string body;  // the payload's text, sent byte for byte
};
// Both keys are required, so incomplete arguments are refused before the lock is taken.
constexpr auto json_record(codec::Tag<SendBodyArgs>) {
  return codec::record<SendBodyArgs>("test:send_body arguments",
                                     codec::required("id", &SendBodyArgs::id),
                                     codec::required("body", &SendBodyArgs::body))
      .object_only();
}

}  // namespace

bool is_test_hook(std::string_view cmd) {
  return cmd == kSendBody;
}

commands::Answer serve_test_hook(std::string_view cmd, std::string_view args_json,
                                 commands::SharedState& state) {
  if (cmd != kSendBody) return {false, "no such test hook"};
  auto args = codec::decode<SendBodyArgs>(args_json);
  if (!args) return {false, args.error().text()};
  const std::optional<Id16> id = hex_decode_16(args->id);
  if (!id) return {false, "test:send_body: the id is not 32 hex digits"};
  // Two results are nested: an empty `done` means the body itself broke off, while the Answer
  // inside carries the outcome of the lookup and the post.
  auto done = state.app_lock().with_app([&](app::App& app) -> commands::Answer {
    const records::Thread* thread = app.threads.find(*id);
    if (thread == nullptr || thread->members.empty()) {
      return {false, "test:send_body: no member to send to"};
    }
    const records::Member& member = thread->members.front();
    const app::Recipient to{member.identity, member.leg, member.epoch};
    const Bytes payload(args->body.begin(), args->body.end());
    if (auto sent = app::send_frame(app, to, payload, app::MessageFlag::Set); !sent) {
      return {false, app::display_core_error(sent.error())};
    }
    // The text of a successful answer is JSON, here the value null.
    return {true, "null"};
  });
  if (!done) return {false, "test:send_body: the body failed abnormally"};
  return *done;
}

}  // namespace zelk::pagehost
