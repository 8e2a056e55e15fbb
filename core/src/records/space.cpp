/*
 * Converts spaces and single channel references to and from JSON, and derives the substitute store
 * key for a space whose id is taken.
 */
#include "records/space.h"

#include "base/hash.h"

namespace zelk::records {

Id16 derived_space_key(const Key32& owner, const Id16& space_id) {
  // The owner is hashed in, so equal ids under two owners give different keys.
  return blake2b_128({text_bytes("zelk-space"), ByteView(owner.bytes), ByteView(space_id.bytes)});
}

std::string serialize_space(const Space& space) {
  return codec::encode(space);
}

std::expected<Space, codec::JsonError> deserialize_space(std::string_view json) {
  return codec::decode<Space>(json);
}

std::string serialize_channel_ref(const ChannelRef& channel) {
  return codec::encode(channel);
}

std::expected<ChannelRef, codec::JsonError> deserialize_channel_ref(std::string_view json) {
  return codec::decode<ChannelRef>(json);
}

}  // namespace zelk::records
