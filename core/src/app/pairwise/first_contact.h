// The redeemer's side of first contact, which every redemption of the engine goes through (one-
// to-one invites, group and channel links, device-link codes, introductions): the invite's
// bundle is fetched, an outbound session opened to it and the first-contact message posted. The
// inviter's side, where poll opens the first contact, is in inbound/first_contacts.h. Links carry
// invite secrets: nothing here logs or keeps one. Called inside engine operations under the App
// lock; relay requests block the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "base/ids.h"

namespace zelk::app {

struct RedeemedInvite {
  Id16 conversation_id;
  Key32 inviter;  // the identity key of the bootstrap bundle
};

// Fetches the invite's bundle, opens an outbound session to it, and posts the first-contact
// message (first frame "hi") in a ctrl envelope on the invite id's route to the inviter. The new
// conversation is stored under the link's conversation id; no thread or member is made.
// MalformedInviteLink for a text the parser refuses; MalformedData when the conversation id
// already names a conversation or a thread of this device (checked before any request), when
// the relay has no blob or the blob is not 64 bytes; the transport error of the fetch or the
// post (nothing is kept, the link stays redeemable); the invite error of sealing; the store
// error of writing the conversation (which stays in memory).
// With OwnLinks::Refuse, a bundle this device published itself is refused with NotAuthorized
// before anything is sent, and nothing is kept.
enum class OwnLinks : std::uint8_t { Accept, Refuse };
[[nodiscard]] std::expected<RedeemedInvite, CoreError> accept_first_contact(
    App& app, std::string_view link, OwnLinks own_links = OwnLinks::Accept);

// accept_first_contact that also refuses, with MalformedData and before anything is sent, a
// bundle published by anyone but `expected_inviter`.
[[nodiscard]] std::expected<RedeemedInvite, CoreError> accept_first_contact_from(
    App& app, std::string_view link, const Key32& expected_inviter);

}  // namespace zelk::app
