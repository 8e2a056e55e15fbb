// The invite MAC that authenticates a first contact: keyed BLAKE2b-256 under the 32-byte
// invite secret over the invite id and the Olm message bytes. Only a holder of the invite link
// knows the secret. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/ids.h"

namespace zelk::session {

using InviteSecret = std::array<std::uint8_t, 32>;
using InviteTag = std::array<std::uint8_t, 32>;

// 64 bytes: the publisher's identity key, then one of its one-time keys.
struct PrekeyBundle {
  Key32 identity_key;
  Key32 one_time_key;
  friend bool operator==(const PrekeyBundle&, const PrekeyBundle&) = default;
};

std::array<std::uint8_t, 64> bundle_to_bytes(const PrekeyBundle& bundle);
// None unless the input is exactly 64 bytes.
std::optional<PrekeyBundle> bundle_from_slice(std::span<const std::uint8_t> bytes);

InviteTag invite_mac(const InviteSecret& secret, const Id16& invite_id,
                     std::span<const std::uint8_t> olm_bytes);
// Constant time over all 32 bytes; a tag of any other length is refused without hashing.
bool verify_invite_mac(const InviteSecret& secret, const Id16& invite_id,
                       std::span<const std::uint8_t> olm_bytes, std::span<const std::uint8_t> tag);

}  // namespace zelk::session
