// Verification: the safety number of a thread's first member, and recording whether the user
// found a peer's safety number to match. The answer is fed to the conversation's state machine
// (matched on an established conversation verifies it; a mismatch requires a re-key) and the
// conversation is written. What the page shows as verified always comes from that state.
// Called by the commands under the App lock; nothing here talks to the relay.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "session/state_machine.h"

namespace zelk::app {

// The safety number of the own identity key and the thread's first member's: 12 groups of 5
// digits. NoSuchConversation for a malformed id, an unknown thread or one without members.
[[nodiscard]] std::expected<std::string, CoreError> safety_number(const App& app,
                                                                  std::string_view id);

// Records the comparison for the first member of the thread with the identity `member` (64 hex
// digits) and returns that conversation's trust afterwards. Checks in this order: a malformed
// id gives NoSuchConversation, a malformed member MalformedData, then an unknown thread, member
// or conversation NoSuchConversation. A failed write is returned; the new state stays in memory.
[[nodiscard]] std::expected<session::TrustState, CoreError> verify_member(App& app,
                                                                          std::string_view id,
                                                                          std::string_view member,
                                                                          bool matched);

// The same for the thread's first member, returning the trust of the whole thread.
// NoSuchConversation for a malformed id, an unknown thread, one without members, or a first
// member without a conversation; a failed write is returned.
[[nodiscard]] std::expected<session::TrustState, CoreError> verify_safety_number(
    App& app, std::string_view id, bool matched);

}  // namespace zelk::app
