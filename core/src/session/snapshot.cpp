/*
 * Converts a live conversation to a plain record and back, and both that record and the bare state
 * machine to JSON. Saving takes a snapshot and then serializes it; loading deserializes and then
 * restores.
 */
#include "session/snapshot.h"

namespace zelk::session {

ConversationSnapshot snapshot_conversation(const Conversation& c) {
  // Values are matched by position, so swapping n_send and n_recv would still compile.
  return {c.id, c.fsm, c.n_send, c.n_recv, c.highest_acked, c.session.state()};
}

Conversation restore_conversation(const ConversationSnapshot& s) {
  return {s.id, s.fsm, s.n_send, s.n_recv, s.highest_acked, olm::Session::from_state(s.session)};
}

SecretText serialize_conversation_snapshot(const ConversationSnapshot& s) {
  return SecretText(codec::encode(s, codec::Sensitivity::Secret));
}

std::expected<ConversationSnapshot, codec::JsonError> deserialize_conversation_snapshot(
    std::string_view json) {
  return codec::decode<ConversationSnapshot>(json);
}

std::string serialize_conversation_fsm(const ConversationFsm& fsm) {
  return codec::encode(fsm);
}

std::expected<ConversationFsm, codec::JsonError> deserialize_conversation_fsm(
    std::string_view json) {
  return codec::decode<ConversationFsm>(json);
}

}  // namespace zelk::session
