// A conversation as stored: id, state machine, counters and the pickle of its Olm session, in
// the record "conversations" under the conversation id. Written by the engine's save of a
// conversation, read back at start-up. The session pickle holds secret keys: the JSON text of
// a snapshot is written with a wiping writer. Pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/secret_text.h"
#include "codec/json_codec.h"
#include "olm/pickle.h"
#include "session/conversation.h"
#include "session/state_json.h"

namespace zelk::session {

struct ConversationSnapshot {
  Id16 id;
  ConversationFsm fsm;
  std::uint64_t n_send = 0;
  std::uint64_t n_recv = 0;
  std::optional<std::uint64_t> highest_acked;  // written as null when absent
  olm::SessionState session;
  friend bool operator==(const ConversationSnapshot&, const ConversationSnapshot&) = default;
};

constexpr auto json_record(codec::Tag<ConversationFsm>) {
  return codec::record<ConversationFsm>("ConversationFsm",
                                        codec::required("state", &ConversationFsm::state));
}

constexpr auto json_record(codec::Tag<ConversationSnapshot>) {
  using S = ConversationSnapshot;
  return codec::record<S>(
      "ConversationSnapshot", codec::required("id", &S::id), codec::required("fsm", &S::fsm),
      codec::required("n_send", &S::n_send), codec::required("n_recv", &S::n_recv),
      codec::optional_field("highest_acked", &S::highest_acked, codec::Absent::WriteNull)
          .required_in_array(),
      codec::required("session", &S::session));
}

// Copies the conversation's fields and pickles its live session; the conversation is unchanged.
[[nodiscard]] ConversationSnapshot snapshot_conversation(const Conversation& conversation);
// The live conversation again, its session restored from the pickle.
[[nodiscard]] Conversation restore_conversation(const ConversationSnapshot& snapshot);

[[nodiscard]] SecretText serialize_conversation_snapshot(const ConversationSnapshot& s);
[[nodiscard]] std::expected<ConversationSnapshot, codec::JsonError>
deserialize_conversation_snapshot(std::string_view json);
[[nodiscard]] std::string serialize_conversation_fsm(const ConversationFsm& fsm);
[[nodiscard]] std::expected<ConversationFsm, codec::JsonError> deserialize_conversation_fsm(
    std::string_view json);

}  // namespace zelk::session
