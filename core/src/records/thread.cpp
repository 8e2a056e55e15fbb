/*
 * Converts threads, and members or messages on their own, to and from JSON.
 */
#include "records/thread.h"

namespace zelk::records {

// Members and messages are nested in the thread's text, so a change to one message means encoding
// the whole thread again.
std::string serialize_thread(const Thread& thread) {
  return codec::encode(thread);
}

std::expected<Thread, codec::JsonError> deserialize_thread(std::string_view json) {
  return codec::decode<Thread>(json);
}

std::string serialize_member(const Member& member) {
  return codec::encode(member);
}

std::expected<Member, codec::JsonError> deserialize_member(std::string_view json) {
  return codec::decode<Member>(json);
}

std::string serialize_message_dto(const MessageDto& message) {
  return codec::encode(message);
}

std::expected<MessageDto, codec::JsonError> deserialize_message_dto(std::string_view json) {
  return codec::decode<MessageDto>(json);
}

}  // namespace zelk::records
