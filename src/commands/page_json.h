// The JSON forms of the page's records and of every other answer: ProfileDto, ConversationDto,
// InviteDto, MemberDto, SpaceDto with its ChannelDto entries, GroupCreatedDto, the shared
// MessageDto (in exactly the form a stored thread holds it), lists of them, texts, trust
// values, counts and null. Objects carry the page's camelCase keys in a fixed order; an
// optional field without a value is left out, key and all, never written as null. Written
// through the strict codec's compact writer. Pure; the command runner calls them after it has
// released the App lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto.h"
#include "codec/json_codec.h"
#include "records/thread.h"
#include "session/state_machine.h"

namespace zelk::commands {

void write_json(codec::Writer& w, const app::ProfileDto& profile);
void write_json(codec::Writer& w, const app::ConversationDto& conversation);
void write_json(codec::Writer& w, const app::InviteDto& invite);
void write_json(codec::Writer& w, const app::MemberDto& member);
void write_json(codec::Writer& w, const app::ChannelDto& channel);
void write_json(codec::Writer& w, const app::SpaceDto& space);
void write_json(codec::Writer& w, const app::GroupCreatedDto& group);
void write_json(codec::Writer& w, const records::MessageDto& message);
void write_json(codec::Writer& w, const std::string& text);
void write_json(codec::Writer& w, session::TrustState trust);
void write_json(codec::Writer& w, std::uint64_t count);

template <class T>
void write_json(codec::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_json(w, item);
  w.end_array();
}

// Answers made to hand over a link, and so an invite secret (a new invite, the open invites,
// a group's tickets, a device-link code or group link): their text is built in a writer that
// wipes every buffer it leaves behind. Messages are not among them: an invitation's link stays
// in its thread, stored and shown, for as long as the message does.
template <class T>
inline constexpr bool kCarriesLinks = false;
template <>
inline constexpr bool kCarriesLinks<app::InviteDto> = true;
template <>
inline constexpr bool kCarriesLinks<app::GroupCreatedDto> = true;
template <>
inline constexpr bool kCarriesLinks<std::string> = true;
template <class T>
inline constexpr bool kCarriesLinks<std::vector<T>> = kCarriesLinks<T>;

// The whole answer text of one result.
template <class T>
[[nodiscard]] std::string answer_json(const T& result) {
  codec::Writer w(kCarriesLinks<T> ? codec::Sensitivity::Secret : codec::Sensitivity::Public);
  write_json(w, result);
  return w.take();
}

// The answer of a command without a result.
inline constexpr std::string_view kNullAnswer = "null";

}  // namespace zelk::commands
