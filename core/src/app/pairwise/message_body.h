// Message bodies: the JSON object inside every application frame, its encoder, its tolerant
// decoder, the readers and writers of the lists inside bodies, and how a body is shown.
// The engine calls encode_body when it sends and decode_body / render_body when poll applies
// what arrived. Received bodies are untrusted: decode_body never fails and never throws, and it
// bounds nesting depth and the number of JSON values it builds, so memory stays linear in the
// input. Pure functions (only the one-argument decode_body reads the clock); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/hash.h"
#include "base/ids.h"

namespace zelk::app {

// One member of a roster or a mirrored thread. JSON {"id": 64 hex, "name": string}.
struct MemberEntry {
  Key32 id;
  std::string name;
  friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

// One channel of a space. JSON {"id": 32 hex, "name": string}.
struct ChannelEntry {
  Id16 id;
  std::string name;
  friend bool operator==(const ChannelEntry&, const ChannelEntry&) = default;
};

// The body of one application message. The variants keep the order of their wire "type"
// table; every id and key field travels as lowercase hex.
struct MessageBody {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Leave {
    friend bool operator==(const Leave&, const Leave&) = default;
  };
  struct Roster {
    std::vector<MemberEntry> members;
    friend bool operator==(const Roster&, const Roster&) = default;
  };
  struct MeshOffer {
    Key32 to;
    std::string link;
    friend bool operator==(const MeshOffer&, const MeshOffer&) = default;
  };
  struct MeshLink {
    Key32 from;
    std::string from_name;
    std::string link;
    friend bool operator==(const MeshLink&, const MeshLink&) = default;
  };
  struct GroupInvite {
    std::string link;
    std::string name;
    friend bool operator==(const GroupInvite&, const GroupInvite&) = default;
  };
  // Made only by the decoder, for a "type" it does not know; sent on as an empty text body.
  struct Unsupported {
    std::string type;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct SelfSync {
    Id16 origin_thread;
    bool is_group = false;
    std::string thread_name;
    std::uint32_t max_seats = 0;
    std::vector<MemberEntry> members;
    std::string direction;  // "in" or "out"
    std::string text;
    std::string kind;          // display kind of the mirrored message
    std::uint64_t msg_ts = 0;  // time of the mirrored message
    std::optional<std::string> sender;
    friend bool operator==(const SelfSync&, const SelfSync&) = default;
  };
  struct DeviceAnnounce {
    std::vector<Key32> devices;
    friend bool operator==(const DeviceAnnounce&, const DeviceAnnounce&) = default;
  };
  struct DeviceInvite {
    Id16 origin_thread;
    Key32 target_device;
    std::string link;
    friend bool operator==(const DeviceInvite&, const DeviceInvite&) = default;
  };
  struct DeviceLink {
    Id16 origin_thread;
    Key32 from;
    std::string from_name;
    std::string link;
    friend bool operator==(const DeviceLink&, const DeviceLink&) = default;
  };
  struct SpaceChannelInvite {
    Id16 space_id;
    std::string space_name;
    std::string channel_name;
    Key32 owner;
    std::vector<Key32> admins;
    std::string link;
    friend bool operator==(const SpaceChannelInvite&, const SpaceChannelInvite&) = default;
  };
  struct SpaceRoleUpdate {
    Id16 space_id;
    std::string space_name;
    bool is_admin = false;  // the recipient is an admin
    Key32 owner;
    std::vector<Key32> admins;
    std::vector<ChannelEntry> channels;
    friend bool operator==(const SpaceRoleUpdate&, const SpaceRoleUpdate&) = default;
  };
  struct Kick {
    Key32 identity;
    friend bool operator==(const Kick&, const Kick&) = default;
  };
  struct ChannelDeleted {
    friend bool operator==(const ChannelDeleted&, const ChannelDeleted&) = default;
  };

  using Variant = std::variant<Text, Leave, Roster, MeshOffer, MeshLink, GroupInvite, Unsupported,
                               SelfSync, DeviceAnnounce, DeviceInvite, DeviceLink,
                               SpaceChannelInvite, SpaceRoleUpdate, Kick, ChannelDeleted>;
  Variant value;
  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

// A received body with the sender's time of encoding, which travels beside the body.
struct DecodedBody {
  std::uint64_t ts = 0;
  MessageBody body;
  friend bool operator==(const DecodedBody&, const DecodedBody&) = default;
};

// What the page shows of a body: the message text and its display kind.
struct RenderedBody {
  std::string text;
  std::string kind;
  friend bool operator==(const RenderedBody&, const RenderedBody&) = default;
};

// Arrays and objects nested deeper than this (the outermost counting as one) are not JSON to
// the decoder.
inline constexpr std::size_t kMaxBodyDepth = 127;
// Cap on the JSON values (scalars, arrays, objects) one body may hold. The largest real bodies
// (rosters and mirrored threads) hold a few hundred; a long text is one value however long.
// A payload above the cap is shown as text, like any other payload that is not a body.
inline constexpr std::size_t kMaxBodyValues = 100'000;

// Compact JSON with the keys in ascending byte order, "v" 1 and "ts" included. Never fails:
// text that is not UTF-8 (which no caller should hand in) is written with U+FFFD in its place.
[[nodiscard]] Bytes encode_body(std::uint64_t ts, const MessageBody& body);

// Never fails. A payload that is not one JSON object (or that nests too deep or holds too many
// values) becomes a Text of the payload itself, invalid UTF-8 replaced by U+FFFD, with ts =
// `now`; an unknown "type" becomes Unsupported; a missing or mistyped field takes its default,
// bad hex gives all-zero ids and keys, and bad list elements are dropped.
[[nodiscard]] DecodedBody decode_body(ByteView plaintext, std::uint64_t now);
// The same with `now` read from the clock.
[[nodiscard]] DecodedBody decode_body(ByteView plaintext);

// Text and kind of the message the page shows; "control" with an empty text for bodies that
// are applied as events rather than shown.
[[nodiscard]] RenderedBody render_body(const MessageBody& body);

// The list readers take the elements of a JSON array (any other value gives an empty list),
// keep order and duplicates, and skip elements that do not read.
[[nodiscard]] std::vector<MemberEntry> parse_member_entries(const nlohmann::json& elements);
[[nodiscard]] std::vector<ChannelEntry> parse_channel_entries(const nlohmann::json& elements);
[[nodiscard]] std::vector<Key32> parse_key_list(const nlohmann::json& elements);

[[nodiscard]] nlohmann::json member_entries_json(std::span<const MemberEntry> entries);
[[nodiscard]] nlohmann::json channel_entries_json(std::span<const ChannelEntry> entries);

// The kind a stored message takes when its "kind" is missing: "text".
[[nodiscard]] std::string default_message_kind();

}  // namespace zelk::app
