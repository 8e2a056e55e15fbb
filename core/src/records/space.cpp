#include "records/space.h"

namespace zelk::records {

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
