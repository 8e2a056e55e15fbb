// Share links: the one-to-one invite link "zelk://invite/...", the group link
// "zelk://group/..." and the device-link code "zelk://link/...", their parsed records, the
// formatters the engine uses when it makes an invite and the parsers it uses when it redeems
// one. Every link carries an invite secret: never log a link, and the records below wipe what
// they hold of it. Every refusal is LinkError::Malformed, which the engine reports as its
// MalformedInviteLink ("malformed invite link"). Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"

namespace zelk::app {

enum class LinkError : std::uint8_t {
  Malformed,
};

// "malformed invite link".
[[nodiscard]] std::string_view display_link_error(LinkError e);

// The 32-byte key of the invite MAC. Wiped when destroyed.
struct LinkSecret {
  LinkSecret() = default;
  explicit LinkSecret(std::span<const std::uint8_t, 32> bytes);
  LinkSecret(const LinkSecret&) = default;
  LinkSecret& operator=(const LinkSecret&) = default;
  ~LinkSecret();

  std::array<std::uint8_t, 32> bytes{};
};

// A parsed one-to-one invite link, and what the formatters take of a pending invite.
// Holds the invite secret.
struct InviteLink {
  std::string relay_host;  // written by the inviter, passed on unchecked
  Id16 conversation_id;
  Id16 invite_id;  // key of the bootstrap blob, route of the first-contact message
  LinkSecret invite_secret;
};

// A parsed group link (groups and space channels). `invite_link` is the embedded one-to-one
// invite link, reassembled but not validated; it holds the invite secret and is wiped when the
// record is destroyed.
struct GroupLink {
  GroupLink() = default;
  GroupLink(const GroupLink&) = default;
  GroupLink& operator=(const GroupLink&) = default;
  ~GroupLink();

  Id16 thread_id;
  std::uint32_t seat = 0;
  std::uint32_t seat_count = 0;
  Key32 inviter;
  std::string name;  // valid UTF-8
  std::string invite_link;
};

// A parsed device-link code. `invite_link` as in GroupLink, wiped likewise.
struct DeviceLinkCode {
  DeviceLinkCode() = default;
  DeviceLinkCode(const DeviceLinkCode&) = default;
  DeviceLinkCode& operator=(const DeviceLinkCode&) = default;
  ~DeviceLinkCode();

  std::array<std::uint8_t, 32> user_id{};
  std::string invite_link;
};

// "zelk://invite/" host|conversation id|invite id|secret, hex in lower case. The host is
// written unchanged; the caller makes sure it holds no "|".
[[nodiscard]] std::string format_invite_link(const InviteLink& invite);
// "zelk://group/" thread id|seat|seat count|inviter|hex of the name's UTF-8 bytes|, then the
// four fields of `invite`.
[[nodiscard]] std::string format_group_link(std::string_view group_name, const Id16& thread_id,
                                            std::uint32_t seat, std::uint32_t seat_count,
                                            const Key32& inviter, const InviteLink& invite);
// "zelk://link/" user id|, then the four fields of `invite`.
[[nodiscard]] std::string format_device_link(std::span<const std::uint8_t, 32> user_id,
                                             const InviteLink& invite);

// Refusals say nothing about why. Fields after the fourth of an invite link are ignored.
[[nodiscard]] std::expected<InviteLink, LinkError> parse_invite_link(std::string_view text);
// Exactly nine fields; the embedded invite link (the last four) is left for its redeemer to
// validate.
[[nodiscard]] std::expected<GroupLink, LinkError> parse_group_link(std::string_view text);
// Exactly five fields; the embedded invite link is not validated here.
[[nodiscard]] std::expected<DeviceLinkCode, LinkError> parse_device_link(std::string_view text);

// The text after a prefix cut at every "|", empty pieces included; a text without "|" is one
// field. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_link_fields(std::string_view text);

}  // namespace zelk::app
