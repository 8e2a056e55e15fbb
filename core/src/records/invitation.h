// An open invitation as stored: what the inviter needs to answer its first contact after a
// restart (the pending entry's secret and conversation id) and what it is for (a one-to-one
// invite as the page lists it, or a ticket into a thread), with its strict JSON form.
//
// Plain values; the store keeps each one as the sealed record "invitations"/<invite id hex>,
// built, written and read only under the App lock. Holds the invite secret and a link that
// carries it: both are wiped when the value goes away. The reader is strict and fails whole.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/secret_text.h"
#include "base/wipe.h"
#include "codec/json_codec.h"

namespace zelk::records {

// A one-to-one invite as the page lists it (the invite id is the record's own).
struct ListedInvite {
  SecretText link;  // carries the invite secret
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string label;
  std::string status;
  friend bool operator==(const ListedInvite&, const ListedInvite&) = default;
};

// Where the redeemer of a group, channel, device or introduction invite goes.
struct InvitationTicket {
  Id16 thread_id;
  std::string label;
  // Only this identity may redeem the invite (introductions, a contact's devices); the pair
  // (thread, identity) also stays offered while the invite is open.
  std::optional<Key32> identity;
  // For a contact's device: that contact, under whose name the device joins.
  std::optional<Key32> device_of;
  // For an introduction: the member whose roster named the redeemer. A ticket with `identity`
  // and neither this nor `device_of` was written by an earlier release.
  std::optional<Key32> introducer;
  friend bool operator==(const InvitationTicket&, const InvitationTicket&) = default;
};

struct OpenInvitation {
  Id16 invite_id;  // also the store id
  Id16 conversation_id;
  FixedBytes<32> invite_secret;
  // One of the two, as the invite was made; a record with neither opens nothing.
  std::optional<ListedInvite> listed;
  std::optional<InvitationTicket> ticket;

  OpenInvitation() = default;
  OpenInvitation(const OpenInvitation&) = default;
  OpenInvitation(OpenInvitation&&) = default;
  OpenInvitation& operator=(const OpenInvitation&) = default;
  OpenInvitation& operator=(OpenInvitation&&) = default;
  ~OpenInvitation() { wipe(invite_secret.data(), invite_secret.size()); }
  friend bool operator==(const OpenInvitation&, const OpenInvitation&) = default;
};

// The writer never fails and gives a self-wiping text. The reader returns the record, or the
// JSON reader's error naming what is wrong and where (never the values it read).
[[nodiscard]] SecretText serialize_open_invitation(const OpenInvitation& invitation);
[[nodiscard]] std::expected<OpenInvitation, codec::JsonError> deserialize_open_invitation(
    std::string_view json);

// A link is written as a JSON string and read into a SecretText.
struct SecretTextJson {
  static void write(codec::Writer& w, const SecretText& text) { w.string(text.view()); }
  [[nodiscard]] static codec::Status read(codec::Reader& r, SecretText& out) {
    std::string text;
    codec::Status read = r.read_string(text);
    out = SecretText(std::string_view(text));
    wipe(text);
    return read;
  }
};

constexpr auto json_record(codec::Tag<ListedInvite>) {
  using namespace codec;
  using L = ListedInvite;
  return record<L>("ListedInvite", required("link", &L::link).via<SecretTextJson>(),
                   required("created_at", &L::created_at), required("expires_at", &L::expires_at),
                   required("label", &L::label), required("status", &L::status));
}

constexpr auto json_record(codec::Tag<InvitationTicket>) {
  using namespace codec;
  using T = InvitationTicket;
  return record<T>("InvitationTicket", required("thread_id", &T::thread_id),
                   required("label", &T::label),
                   optional_field("identity", &T::identity, Absent::OmitKey),
                   optional_field("device_of", &T::device_of, Absent::OmitKey),
                   optional_field("introducer", &T::introducer, Absent::OmitKey));
}

constexpr auto json_record(codec::Tag<OpenInvitation>) {
  using namespace codec;
  using O = OpenInvitation;
  return record<O>("OpenInvitation", required("invite_id", &O::invite_id),
                   required("conversation_id", &O::conversation_id),
                   required("invite_secret", &O::invite_secret),
                   optional_field("listed", &O::listed, Absent::OmitKey),
                   optional_field("ticket", &O::ticket, Absent::OmitKey));
}

}  // namespace zelk::records
