// One-to-one invites: creating an invite (pending entry, bootstrap blob, empty thread, listed
// InviteDto), cancelling it, and redeeming an invite or group link through the first contact of
// pairwise/first_contact.h. Links carry invite secrets: nothing here logs or copies one beyond
// the records that wipe it. Called by the commands under the App lock; relay requests block the
// caller.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"
#include "base/ids.h"

namespace zelk::app {

// An invite lives 14 days from its creation (expires_at = created_at + this).
inline constexpr std::uint64_t kInviteLifetimeMs = 1'209'600'000;

// A fresh conversation id and pending invite, the bundle uploaded under the invite id, an empty
// one-to-one thread named `label` under the conversation id (registered), and the InviteDto,
// kept in `app.invites` and returned. A failed upload returns the transport error with only the
// pending entry made; a failed registration returns the store error with the thread kept in
// memory and nothing listed.
[[nodiscard]] std::expected<InviteDto, CoreError> create_invite(App& app, const std::string& label,
                                                                std::string_view relay_host);

// For an id of 32 hex digits in either case: drops the pending invite, deletes its bootstrap
// blob (a failure is ignored) and unlists it. Any text that is exactly a listed key is unlisted
// too. Never fails; the invite's thread stays.
void cancel_invite(App& app, std::string_view id);

// A group link makes its group thread with the inviter as member; any other text is taken as an
// invite link and makes a one-to-one thread named `label` with the inviter as its one member.
// Returns the new thread's id as 32 lowercase hex digits. A link this device redeemed before
// (the same invite id and secret), whose conversation and thread are still here, answers that
// thread's id again without any request and changes nothing; what it redeemed is kept in the
// record "redeemed"/<conversation id>. Errors: those of accept_first_contact (so another link
// that reuses a conversation id of this device gives MalformedData); for a group link
// MalformedData, before any request, when this device already has a thread of the link's id
// that the link did not make, and before anything is posted when the fetched bundle is not the
// link's inviter's; the store error of reading or keeping what was redeemed and of registering
// the thread; for invite links the error of announcing the user's devices.
[[nodiscard]] std::expected<std::string, CoreError> redeem_invite(App& app, std::string_view link,
                                                                  const std::string& label);

}  // namespace zelk::app
