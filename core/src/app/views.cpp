#include "app/views.h"

#include <algorithm>
#include <cstdint>

#include "app/persistence.h"
#include "records/trust.h"
#include "session/safety_number.h"

namespace zelk::app {
namespace {

// How far a sender's clock may run ahead of this device's before its times are not believed
// for ordering: five minutes, more than clocks that are set by the network drift apart.
constexpr std::uint64_t kClockSkewAllowanceMs = 5 * 60 * 1000;

}  // namespace

ConversationDto thread_summary(const App& app, const records::Thread& thread) {
  ConversationDto dto;
  dto.id = id_to_hex(thread.id);
  dto.name = thread.name;
  dto.is_group = thread.is_group;
  for (const auto& m : thread.members) dto.members.push_back(m.nickname);
  dto.trust = std::string(
      session::trust_text(records::aggregate_trust(app.conversations.all(), thread.members)));
  dto.last_preview = thread.last_preview;
  dto.unread = thread.unread;
  dto.max_seats = thread.max_seats;
  if (thread.messages.empty()) {
    dto.last_ts = thread.created_at;
  } else {
    const auto& last = thread.messages.back();
    dto.last_ts = std::max(last.ts, last.recv_ts);
    // A received message's own time is the sender's clock; one that lay further ahead of its
    // arrival than clocks drift apart would keep the conversation on top for good, so its
    // arrival time stands in for it.
    if (last.recv_ts != 0 && last.ts > last.recv_ts &&
        last.ts - last.recv_ts > kClockSkewAllowanceMs) {
      dto.last_ts = last.recv_ts;
    }
  }
  if (thread.space_id) dto.space_id = id_to_hex(*thread.space_id);
  if (thread.space_name) dto.space_name = *thread.space_name;
  return dto;
}

std::vector<ConversationDto> list_conversations(const App& app) {
  std::vector<ConversationDto> out;
  for (const auto& [id, thread] : app.threads) {
    if (thread.is_self || thread.is_space_root) continue;
    if (!thread.is_group && thread.members.empty() && thread.messages.empty()) continue;
    out.push_back(thread_summary(app, thread));
  }
  std::stable_sort(out.begin(), out.end(), [](const ConversationDto& a, const ConversationDto& b) {
    return a.last_ts > b.last_ts;
  });
  return out;
}

std::vector<records::MessageDto> get_messages(const App& app, std::string_view id) {
  auto thread_id = hex_decode_16(id);
  if (!thread_id) return {};
  const records::Thread* thread = app.threads.find(*thread_id);
  if (thread == nullptr) return {};
  return thread->messages;
}

std::expected<void, CoreError> mark_read(App& app, std::string_view id) {
  auto thread_id = hex_decode_16(id);
  if (!thread_id) return {};
  if (records::Thread* thread = app.threads.edit(*thread_id)) thread->unread = 0;
  return save_thread(app, *thread_id);
}

MemberDto member_to_dto(const App& app, const Key32& own_identity, const records::Member& member) {
  MemberDto dto;
  dto.id = hex_encode_32(member.identity);
  dto.name = member.nickname;
  dto.safety_number = session::compute_safety_number(own_identity, member.identity);
  dto.trust =
      std::string(session::trust_text(records::member_trust(app.conversations.all(), member)));
  const session::Conversation* conversation = app.conversations.find(member.leg);
  dto.verified = conversation != nullptr &&
                 conversation->fsm.state.kind == session::StateKind::EstablishedVerified;
  return dto;
}

}  // namespace zelk::app
