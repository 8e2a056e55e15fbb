// Spaces: channels under one owner, with admins, the local user's own role and the space's
// root thread, with their stored JSON forms.
//
// Plain values owned by the App's map `spaces`; the store keeps each Space as the sealed record
// "spaces"/<key hex>, the key being the id, or derived_space_key for a second owner's space
// with an id already taken on the device. Built, changed, written and read only under the App lock.
// The reader is strict and fails whole on any fault.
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

// The local user's role in a space. Stored as "Owner", "Admin", "Member"; the page shows it
// in lower case.
enum class Role : std::uint8_t { Owner, Admin, Member };

struct ChannelRef {
  Id16 thread_id;
  std::string name;
  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

struct Space {
  Id16 id;  // the id peers name it by; also the store id unless another owner's space has it
  std::string name;
  Key32 owner;
  std::vector<Key32> admins;         // in the order given
  std::vector<ChannelRef> channels;  // in the order given
  Role my_role = Role::Member;
  // The thread whose members are the space's members; absent until this device learns it.
  std::optional<Id16> root_thread_id;
  friend bool operator==(const Space&, const Space&) = default;
};

// The key of a space of `owner` whose id another owner's space holds on this device already:
// a space is its owner's, so two owners' spaces with one id are kept apart (app/spaces).
[[nodiscard]] Id16 derived_space_key(const Key32& owner, const Id16& space_id);

// The writers never fail. The readers return the record, or the JSON reader's error naming
// what is wrong and where.
[[nodiscard]] std::string serialize_space(const Space& space);
[[nodiscard]] std::expected<Space, codec::JsonError> deserialize_space(std::string_view json);
[[nodiscard]] std::string serialize_channel_ref(const ChannelRef& channel);
[[nodiscard]] std::expected<ChannelRef, codec::JsonError> deserialize_channel_ref(
    std::string_view json);

constexpr auto json_enum(codec::Tag<Role>) {
  return codec::enumeration<Role>("Role", {"Owner", "Admin", "Member"});
}

constexpr auto json_record(codec::Tag<ChannelRef>) {
  using namespace codec;
  return record<ChannelRef>("ChannelRef", required("thread_id", &ChannelRef::thread_id),
                            required("name", &ChannelRef::name));
}

constexpr auto json_record(codec::Tag<Space>) {
  using namespace codec;
  // Unlike the optional fields of threads and messages, an absent root thread is written as
  // null rather than left out.
  return record<Space>("Space", required("id", &Space::id), required("name", &Space::name),
                       required("owner", &Space::owner), defaulted("admins", &Space::admins),
                       defaulted("channels", &Space::channels),
                       required("my_role", &Space::my_role),
                       optional_field("root_thread_id", &Space::root_thread_id, Absent::WriteNull));
}

}  // namespace zelk::records
