/*
 * Packs a prekey bundle into 64 bytes and back, and makes and checks the tag tying an Olm message
 * to an invite. Checking recomputes the tag through invite_mac, so sealing and opening hash the
 * same input.
 */
#include "session/invite_mac.h"

#include <algorithm>

#include "base/hash.h"
#include "base/wipe.h"

namespace zelk::session {

std::array<std::uint8_t, 64> bundle_to_bytes(const PrekeyBundle& bundle) {
  std::array<std::uint8_t, 64> out{};
  std::copy(bundle.identity_key.bytes.begin(), bundle.identity_key.bytes.end(), out.begin());
  std::copy(bundle.one_time_key.bytes.begin(), bundle.one_time_key.bytes.end(), out.begin() + 32);
  return out;
}

std::optional<PrekeyBundle> bundle_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 64) return std::nullopt;
  PrekeyBundle b;
  std::copy(bytes.begin(), bytes.begin() + 32, b.identity_key.bytes.begin());
  std::copy(bytes.begin() + 32, bytes.end(), b.one_time_key.bytes.begin());
  return b;
}

InviteTag invite_mac(const InviteSecret& secret, const Id16& invite_id,
                     std::span<const std::uint8_t> olm_bytes) {
  // The id goes in before the message bytes; changing this order would make tags from other
  // devices fail.
  return blake2b_256_keyed(secret, {invite_id.bytes, olm_bytes});
}

bool verify_invite_mac(const InviteSecret& secret, const Id16& invite_id,
                       std::span<const std::uint8_t> olm_bytes, std::span<const std::uint8_t> tag) {
  if (tag.size() != 32) return false;
  InviteTag expected = invite_mac(secret, invite_id, olm_bytes);
  bool ok = equal_constant_time(expected, tag);
  // The expected tag would authenticate these bytes, so it does not stay behind on the stack.
  wipe(expected.data(), expected.size());
  return ok;
}

}  // namespace zelk::session
