/*
 * Converts the note of a redeemed invite to and from JSON, holding the invite's digest, not its
 * secret.
 */
#include "records/redeemed_invite.h"

namespace zelk::records {

std::string serialize_redeemed_invite(const RedeemedInvite& redeemed) {
  return codec::encode(redeemed);
}

std::expected<RedeemedInvite, codec::JsonError> deserialize_redeemed_invite(std::string_view json) {
  return codec::decode<RedeemedInvite>(json);
}

}  // namespace zelk::records
