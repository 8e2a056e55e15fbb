// The page's records that the engine fills: the profile, a conversation in the lists, an open
// one-to-one invite, the result of creating a group, a space with its channels, and a member or
// linked device. Plain values built afresh for each answer (an InviteDto is also kept in the
// App's map `invites`); the command layer writes them as JSON with camelCase keys in field
// order. Used under the App lock only. InviteDto and GroupCreatedDto hold links that carry
// invite secrets, as SecretText, which wipes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret_text.h"

namespace zelk::app {

struct ProfileDto {
  bool ready = false;
  std::string nickname;
  friend bool operator==(const ProfileDto&, const ProfileDto&) = default;
};

struct ConversationDto {
  std::string id;  // 32 lowercase hex digits
  std::string name;
  bool is_group = false;
  std::vector<std::string> members;  // nicknames, in member order
  std::string trust;                 // a TrustState text, the lowest over the members
  std::string last_preview;
  std::uint32_t unread = 0;
  std::uint32_t max_seats = 0;
  std::uint64_t last_ts = 0;
  // Left out of the JSON object when absent, never written as null.
  std::optional<std::string> space_id;  // 32 lowercase hex digits
  std::optional<std::string> space_name;
  friend bool operator==(const ConversationDto&, const ConversationDto&) = default;
};

struct InviteDto {
  std::string id;   // 32 lowercase hex digits, also the key in the App's map
  SecretText link;  // "zelk://invite/...", carries the invite secret
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;  // created_at plus 14 days; shown only, never compared
  std::string label;
  std::string status;  // "pending"
  friend bool operator==(const InviteDto&, const InviteDto&) = default;
};

struct GroupCreatedDto {
  ConversationDto conversation;
  std::vector<SecretText> tickets;  // group links, one per invited name, in order of the names
  friend bool operator==(const GroupCreatedDto&, const GroupCreatedDto&) = default;
};

struct ChannelDto {
  std::string id;  // the channel thread's id, 32 lowercase hex digits
  std::string name;
  friend bool operator==(const ChannelDto&, const ChannelDto&) = default;
};

struct SpaceDto {
  std::string id;  // 32 lowercase hex digits
  std::string name;
  std::string my_role;               // "owner", "admin" or "member"
  std::vector<ChannelDto> channels;  // in the space's channel order
  std::string owner;                 // 64 lowercase hex digits
  std::vector<std::string> admins;   // 64 lowercase hex digits each, in list order
  friend bool operator==(const SpaceDto&, const SpaceDto&) = default;
};

struct MemberDto {
  std::string id;  // the member's identity key, 64 lowercase hex digits
  std::string name;
  std::string safety_number;  // 12 groups of 5 digits separated by single spaces
  std::string trust;          // a TrustState text
  bool verified = false;
  friend bool operator==(const MemberDto&, const MemberDto&) = default;
};

}  // namespace zelk::app
