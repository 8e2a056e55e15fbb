/*
 * Converts an open invitation to and from its stored JSON.
 */
#include "records/invitation.h"

namespace zelk::records {

SecretText serialize_open_invitation(const OpenInvitation& invitation) {
  // Encoded as Secret because the text contains the invite secret.
  return SecretText(codec::encode(invitation, codec::Sensitivity::Secret));
}

std::expected<OpenInvitation, codec::JsonError> deserialize_open_invitation(std::string_view json) {
  return codec::decode<OpenInvitation>(json);
}

}  // namespace zelk::records
