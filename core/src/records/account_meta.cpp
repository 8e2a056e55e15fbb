/*
 * Converts the account record to and from JSON, both directions driven by the header's one field
 * list.
 */
#include "records/account_meta.h"

namespace zelk::records {

std::string serialize_account_meta(const AccountMeta& meta) {
  return codec::encode(meta);
}

std::expected<AccountMeta, codec::JsonError> deserialize_account_meta(std::string_view json) {
  return codec::decode<AccountMeta>(json);
}

}  // namespace zelk::records
