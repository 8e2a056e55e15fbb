#include "app/trust/verification.h"

#include <optional>

#include "app/members.h"
#include "app/persistence.h"
#include "records/trust.h"
#include "session/safety_number.h"

namespace zelk::app {
namespace {

std::unexpected<CoreError> fail(CoreErrorKind kind) {
  return std::unexpected(CoreError(kind));
}

// Steps the conversation under `leg` with the comparison and writes it.
std::expected<void, CoreError> record_check(App& app, const Id16& leg, bool matched) {
  session::step(app.conversations.at(leg).fsm.state,
                session::FsmEvent::safety_number_checked(matched));
  return save_conversation(app, leg);
}

}  // namespace

std::expected<std::string, CoreError> safety_number(const App& app, std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || thread->second.members.empty()) {
    return fail(CoreErrorKind::NoSuchConversation);
  }
  return session::compute_safety_number(app.own_identity(),
                                        thread->second.members.front().identity);
}

std::expected<session::TrustState, CoreError> verify_member(App& app, std::string_view id,
                                                            std::string_view member, bool matched) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<Key32> identity = hex_decode_32(member);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end()) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<records::Member> found =
      member_by_identity(thread->second.members, *identity);
  if (!found || !app.conversations.contains(found->leg)) {
    return fail(CoreErrorKind::NoSuchConversation);
  }
  if (auto saved = record_check(app, found->leg, matched); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return session::trust_of_state(app.conversations.at(found->leg).fsm.state);
}

std::expected<session::TrustState, CoreError> verify_safety_number(App& app, std::string_view id,
                                                                   bool matched) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  auto thread = app.threads.find(*thread_id);
  if (thread == app.threads.end() || thread->second.members.empty()) {
    return fail(CoreErrorKind::NoSuchConversation);
  }
  const Id16 leg = thread->second.members.front().leg;
  if (!app.conversations.contains(leg)) return fail(CoreErrorKind::NoSuchConversation);
  if (auto saved = record_check(app, leg, matched); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return records::aggregate_trust(app.conversations, app.threads.at(*thread_id).members);
}

}  // namespace zelk::app
