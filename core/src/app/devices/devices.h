// The user's own devices: the self thread "My devices", whose members are the user's other
// devices and whose id every device of the user derives from the shared user id, making and
// redeeming device-link codes, and the device list with its verification, names and unlinking.
// The members of the self thread are what every other part of the engine takes as the user's
// own devices. Called by the commands (and by poll's events) under the App lock; relay requests
// block the caller. Device-link codes carry invite secrets: nothing here logs them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"
#include "base/ids.h"
#include "session/state_machine.h"

namespace zelk::app {

inline constexpr std::string_view kSelfThreadName = "My devices";
inline constexpr std::uint32_t kSelfThreadSeats = 64;

// blake2b_128("zelk-self" || user_id), computed afresh from the current user id each time.
[[nodiscard]] Id16 self_thread_id(const App& app);

// True when `identity` is a member of the self thread (false when there is none).
[[nodiscard]] bool is_own_device(const App& app, const Key32& identity);

// The self thread's id; when no thread has it, an empty self thread is put into `threads`
// (not listed: the callers register it). A thread already there is kept as is.
[[nodiscard]] Id16 ensure_self_thread(App& app);

// A code for a new device, whose first contact adds it to the self thread under `label`.
// The transport error of the upload (the self thread and the pending invite stay in memory,
// no ticket); the store error of registering the self thread (the ticket stays).
[[nodiscard]] std::expected<std::string, CoreError> create_device_link(App& app,
                                                                       const std::string& label,
                                                                       std::string_view relay_host);

// Runs the first contact of the code's invite, then takes over the code's user id and adds the
// inviting device to the (new) self thread under `label`; answers its identity key as 64 hex
// digits. MalformedInviteLink for a code that does not parse; NotAuthorized, changing nothing,
// for a code this device made itself; a code that has already linked this device answers the
// device it linked to again, with no request; any failure of the first contact
// leaves the user id and the self thread as they were; a failed registration is returned with
// the new user id and member kept in memory.
[[nodiscard]] std::expected<std::string, CoreError> redeem_device_link(App& app,
                                                                       std::string_view code,
                                                                       const std::string& label);

// The members of the self thread as the page shows them; empty when there is none.
[[nodiscard]] std::vector<MemberDto> list_devices(const App& app);

// verify_member on the self thread; nothing is created. Its result and errors.
[[nodiscard]] std::expected<session::TrustState, CoreError> verify_device(App& app,
                                                                          std::string_view device,
                                                                          bool matched);

// rename_member on the self thread, whose name stays. Its errors.
[[nodiscard]] std::expected<void, CoreError> rename_device(App& app, std::string_view device,
                                                           std::string_view name);

// Drops the conversation with the device (and its record) and every self-thread member on that
// leg, then writes the self thread. Local only: nothing is sent, the user id stays. MalformedData
// for a malformed id; NoSuchConversation without a self thread or without that device in it; a
// failed write is returned with the removals kept in memory.
[[nodiscard]] std::expected<void, CoreError> unlink_device(App& app, std::string_view device);

}  // namespace zelk::app
