// What a device keeps of an invite or group link it redeemed: which invite made the
// conversation, and the thread the redemption made. With it the same link redeemed again
// answers that thread, while another link that reuses the conversation's id is still refused.
// A plain value; the store keeps it as the sealed record "redeemed"/<the conversation id's 32
// lowercase hex digits>, written once by redeem_invite and read only by it. Used under the App
// lock only. The reader is strict and fails whole on any fault.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "codec/json_codec.h"

namespace zelk::records {

struct RedeemedInvite {
  // blake2b_128 over a label, the invite id and the invite secret: names the invite without
  // keeping its secret.
  Id16 invite;
  // The conversation's own id for an invite link, the group's for a group link.
  Id16 thread_id;
  friend bool operator==(const RedeemedInvite&, const RedeemedInvite&) = default;
};

[[nodiscard]] std::string serialize_redeemed_invite(const RedeemedInvite& redeemed);
// The record, or the JSON reader's error naming what is wrong and where.
[[nodiscard]] std::expected<RedeemedInvite, codec::JsonError> deserialize_redeemed_invite(
    std::string_view json);

constexpr auto json_record(codec::Tag<RedeemedInvite>) {
  using namespace codec;
  return record<RedeemedInvite>("RedeemedInvite", required("invite", &RedeemedInvite::invite),
                                required("thread_id", &RedeemedInvite::thread_id));
}

}  // namespace zelk::records
