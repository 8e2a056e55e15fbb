// The account's own record: nickname, readiness, and the threads and spaces to load at start.
//
// A plain value owned by the App; the store keeps it as the sealed record "account"/"meta".
// Built, changed, written and read only under the App lock. The reader is strict and fails
// whole on any fault.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "codec/json_codec.h"

namespace zelk::records {

struct AccountMeta {
  std::string nickname;  // empty until the identity is set up
  bool ready = false;    // create_identity has run
  // Thread and space ids as 32 lowercase hex digits (the only ids these records hold as text),
  // in registration order, each once.
  std::vector<std::string> threads;
  // Random, shared by all devices of the user; all zero means not yet drawn.
  FixedBytes<32> user_id;
  std::vector<std::string> spaces;
  friend bool operator==(const AccountMeta&, const AccountMeta&) = default;
};

[[nodiscard]] std::string serialize_account_meta(const AccountMeta& meta);
// The record, or the JSON reader's error naming what is wrong and where.
[[nodiscard]] std::expected<AccountMeta, codec::JsonError> deserialize_account_meta(
    std::string_view json);

constexpr auto json_record(codec::Tag<AccountMeta>) {
  using namespace codec;
  return record<AccountMeta>(
      "AccountMeta", required("nickname", &AccountMeta::nickname),
      defaulted("ready", &AccountMeta::ready), defaulted("threads", &AccountMeta::threads),
      defaulted("user_id", &AccountMeta::user_id), defaulted("spaces", &AccountMeta::spaces));
}

}  // namespace zelk::records
