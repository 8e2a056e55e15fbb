// Threads as the user sees them (one-to-one conversations, groups, channels, space member
// threads, the self thread), their members and their messages, with their stored JSON forms.
//
// Plain values without behaviour: the engine builds and changes them under the App lock, the
// store writes each Thread as one sealed record under "threads", and the command layer hands
// MessageDto values to the page in the very JSON form written here. The readers are strict:
// a record that does not read fails whole, nothing is taken over in part.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "codec/json_codec.h"

namespace zelk::records {

// One other participant of a thread.
struct Member {
  Key32 identity;  // device key and inbox address
  std::string nickname;
  Id16 leg;  // the pairwise conversation with this member; may name no conversation
  std::uint32_t epoch = 0;
  // Kept with the member only; what the user sees as verified comes from the conversation.
  bool verified = false;
  friend bool operator==(const Member&, const Member&) = default;
};

// An introduction this device was told to expect in a group: a roster from `introducer` named
// `identity`, whose invite the other side makes and `introducer` relays. Only a relayed link
// that answers one of these may add a member. Both all zero: an introduction any current
// member may relay, kept for a group stored before these were (see adopt_stored_group).
struct ExpectedMember {
  Key32 identity;
  Key32 introducer;
  friend bool operator==(const ExpectedMember&, const ExpectedMember&) = default;
};

// Where one outgoing message went: the frame sealed for one member over the member's leg, in the
// epoch of that conversation. `ciphertext` (the Olm message with its type byte, in standard
// base64) is kept from before the first post until the relay took the frame, so that a post
// that failed is made again with the very same frame; `acknowledged` once an acknowledgement of
// that conversation and epoch covers `n`.
struct SentFrame {
  Key32 to;
  Id16 leg;
  std::uint32_t epoch = 0;
  std::uint64_t n = 0;
  bool acknowledged = false;
  std::optional<std::string> ciphertext;
  friend bool operator==(const SentFrame&, const SentFrame&) = default;
};

// One message of a thread, also the page's message record. Its JSON keys are the page's
// camelCase ones (recvTs, inviteLink, spaceId, spaceName), inside stored threads too.
struct MessageDto {
  std::uint64_t n = 0;    // counter of the frame that carried it; 0 for mirrored copies
  std::string direction;  // "in" or "out"
  std::string text;
  std::string kind = "text";  // "text", "system", "group_invite", "space_channel_invite", ...
  std::uint64_t ts = 0;       // the sender's clock, milliseconds
  std::uint64_t recv_ts = 0;  // when this device stored it; 0 for messages sent from here
  bool delivered = false;     // outgoing: acknowledged; every other message is stored true
  std::optional<std::string> invite_link;
  std::optional<std::string> sender;    // nickname of a group message's sender
  std::optional<std::string> space_id;  // 32 lowercase hex digits
  std::optional<std::string> space_name;
  // Outgoing messages only, one per member it was sealed for, in member order, until the message
  // is delivered; absent in records written before they were kept (such a message is ticked as
  // it was then). Stored, never shown: the page's form leaves it out.
  std::optional<std::vector<SentFrame>> frames{};
  friend bool operator==(const MessageDto&, const MessageDto&) = default;
};

struct Thread {
  Id16 id;  // also the store id; for an invite's one-to-one thread, the conversation id
  std::string name;
  bool is_group = false;             // everything but a one-to-one conversation
  bool is_self = false;              // the user's own other devices
  std::uint32_t max_seats = 2;       // the user included
  std::vector<Member> members;       // in the order they were added
  std::vector<MessageDto> messages;  // in the order they were appended
  std::uint32_t unread = 0;
  std::string last_preview;
  std::uint64_t created_at = 0;
  std::string relay_host;  // from the group link the user joined through; empty when local
  std::optional<Id16> space_id;
  std::optional<std::string> space_name;
  bool is_space_root = false;  // the member thread of its space
  // Open introductions of a group: a group made or read today keeps the list, empty when
  // nothing is expected, so that a group record without it shows it was written before they
  // were kept. Absent in every other thread, whose record reads and writes as it did.
  std::optional<std::vector<ExpectedMember>> expected;
  friend bool operator==(const Thread&, const Thread&) = default;
};

// The writers never fail. The readers return the record, or the JSON reader's error naming
// what is wrong and where (its text() is what the store shows inside its serialization error).
[[nodiscard]] std::string serialize_thread(const Thread& thread);
[[nodiscard]] std::expected<Thread, codec::JsonError> deserialize_thread(std::string_view json);
[[nodiscard]] std::string serialize_member(const Member& member);
[[nodiscard]] std::expected<Member, codec::JsonError> deserialize_member(std::string_view json);
[[nodiscard]] std::string serialize_message_dto(const MessageDto& message);
[[nodiscard]] std::expected<MessageDto, codec::JsonError> deserialize_message_dto(
    std::string_view json);

// The JSON forms, for records of other modules that embed these.
constexpr auto json_record(codec::Tag<Member>) {
  using namespace codec;
  return record<Member>("Member", required("identity", &Member::identity),
                        required("nickname", &Member::nickname), required("leg", &Member::leg),
                        defaulted("epoch", &Member::epoch),
                        defaulted("verified", &Member::verified));
}

constexpr auto json_record(codec::Tag<ExpectedMember>) {
  using namespace codec;
  return record<ExpectedMember>("ExpectedMember", required("identity", &ExpectedMember::identity),
                                required("introducer", &ExpectedMember::introducer));
}

constexpr auto json_record(codec::Tag<SentFrame>) {
  using namespace codec;
  return record<SentFrame>("SentFrame", required("to", &SentFrame::to),
                           required("leg", &SentFrame::leg), defaulted("epoch", &SentFrame::epoch),
                           required("n", &SentFrame::n),
                           defaulted("acknowledged", &SentFrame::acknowledged),
                           optional_field("ciphertext", &SentFrame::ciphertext, Absent::OmitKey));
}

constexpr auto json_record(codec::Tag<MessageDto>) {
  using namespace codec;
  return record<MessageDto>(
      "MessageDto", required("n", &MessageDto::n), required("direction", &MessageDto::direction),
      required("text", &MessageDto::text), defaulted("kind", &MessageDto::kind),
      required("ts", &MessageDto::ts), defaulted("recvTs", &MessageDto::recv_ts),
      required("delivered", &MessageDto::delivered),
      optional_field("inviteLink", &MessageDto::invite_link, Absent::OmitKey),
      optional_field("sender", &MessageDto::sender, Absent::OmitKey),
      optional_field("spaceId", &MessageDto::space_id, Absent::OmitKey),
      optional_field("spaceName", &MessageDto::space_name, Absent::OmitKey),
      optional_field("frames", &MessageDto::frames, Absent::OmitKey));
}

constexpr auto json_record(codec::Tag<Thread>) {
  using namespace codec;
  return record<Thread>(
      "Thread", required("id", &Thread::id), required("name", &Thread::name),
      defaulted("is_group", &Thread::is_group), defaulted("is_self", &Thread::is_self),
      defaulted("max_seats", &Thread::max_seats), defaulted("members", &Thread::members),
      defaulted("messages", &Thread::messages), defaulted("unread", &Thread::unread),
      defaulted("last_preview", &Thread::last_preview),
      defaulted("created_at", &Thread::created_at), defaulted("relay_host", &Thread::relay_host),
      optional_field("space_id", &Thread::space_id, Absent::OmitKey),
      optional_field("space_name", &Thread::space_name, Absent::OmitKey),
      defaulted("is_space_root", &Thread::is_space_root),
      optional_field("expected", &Thread::expected, Absent::OmitKey));
}

}  // namespace zelk::records
