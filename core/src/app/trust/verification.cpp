/*
 * Resolves a hex thread id to a thread and one of its members, then either derives the safety
 * number from the two identity keys or records the user's comparison of it. Both recording calls
 * go through one helper, which steps the state of the member's conversation and saves it. They
 * differ in how they pick the member and in whether they return that conversation's trust or the
 * whole thread's. Lookups come before the step, so a refused argument leaves the conversation's
 * state as it was.
 */
#include "app/trust/verification.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/members.h"
#include "app/persistence.h"
#include "records/trust.h"
#include "session/safety_number.h"

namespace zelk::app {
namespace {

// Steps the conversation under `leg` with the comparison, writes it and answers its trust
// afterwards. NoSuchConversation when there is no conversation under the leg.
std::expected<session::TrustState, CoreError> record_check(App& app, const Id16& leg,
                                                           bool matched) {
  session::Conversation* conversation = app.conversations.edit(leg);
  if (conversation == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  session::step(conversation->fsm.state, session::FsmEvent::safety_number_checked(matched));
  // Read after the step, so the caller gets the trust that this comparison led to.
  const session::TrustState trust = session::trust_of_state(conversation->fsm.state);
  if (auto saved = save_conversation(app, leg); !saved) return fail(std::move(saved.error()));
  return trust;
}

}  // namespace

std::expected<std::string, CoreError> safety_number(const App& app, std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  // The empty test must stay ahead of front(), which is undefined on an empty vector.
  if (thread == nullptr || thread->members.empty()) return fail(CoreErrorKind::NoSuchConversation);
  // Needs just the two keys, so a member without a conversation still gets a number here, though
  // recording a comparison for them fails.
  return session::compute_safety_number(app.own_identity(), thread->members.front().identity);
}

std::expected<session::TrustState, CoreError> verify_member(App& app, std::string_view id,
                                                            std::string_view member, bool matched) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<Key32> identity = hex_decode_32(member);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<records::Member> found = member_by_identity(thread->members, *identity);
  if (!found) return fail(CoreErrorKind::NoSuchConversation);
  return record_check(app, found->leg, matched);
}

std::expected<session::TrustState, CoreError> verify_safety_number(App& app, std::string_view id,
                                                                   bool matched) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr || thread->members.empty()) return fail(CoreErrorKind::NoSuchConversation);
  // A copy, so neither the leg passed below nor the final aggregate depends on the thread record
  // staying in place during the save.
  const std::vector<records::Member> members = thread->members;
  if (auto checked = record_check(app, members.front().leg, matched); !checked) {
    return fail(std::move(checked.error()));
  }
  // With three members, the step touched the first one's conversation alone; the other two count
  // with the trust they already had.
  return records::aggregate_trust(app.conversations.all(), members);
}

}  // namespace zelk::app
