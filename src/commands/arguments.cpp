/*
 * Indexes the keys of a JSON payload in one pass, then decodes values on demand. The constructor
 * saves a checkpoint at the first value of a wanted key and skips over the values themselves; seek
 * puts the reader back at a checkpoint, and a read_argument overload decodes from there. The slots
 * hold one reader, so a value must be read before the next seek moves it.
 */
#include "commands/arguments.h"

namespace zelk::commands {

ArgumentSlots::ArgumentSlots(std::string_view payload, std::span<const std::string_view> keys)
    : keys_(keys) {
  auto parsed = codec::Reader::parse(payload);
  if (!parsed) {
    payload_error_ = std::move(parsed.error());
    return;
  }
  reader_.emplace(std::move(*parsed));
  codec::Reader& r = *reader_;
  if (auto object = r.begin_object("an object of arguments"); !object) {
    payload_error_ = std::move(object.error());
    return;
  }
  std::string_view key;
  while (r.next_key(key)) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != key) continue;
      Slot& slot = slots_[i];
      if (++slot.count == 1) {
        slot.checkpoint = r.checkpoint();
      } else if (slot.count == 2) {
        std::string detail = "`";
        detail += key;
        detail += '`';
        // Built while the second occurrence is the last thing read; a third only raises the count.
        slot.repeated = r.error_at_last(codec::JsonErrorKind::DuplicateField, std::move(detail));
      }
      break;
    }
    r.skip_value();
  }
}

std::expected<codec::Reader*, ArgumentError> ArgumentSlots::seek(std::size_t index) {
  const std::string_view key = keys_[index];
  if (payload_error_) return std::unexpected(ArgumentError{key, payload_error_});
  const Slot& slot = slots_[index];
  // The absent cause is what makes the runner answer MissingArgument instead of InvalidArgument.
  if (slot.count == 0) return std::unexpected(ArgumentError{key, std::nullopt});
  if (slot.repeated) return std::unexpected(ArgumentError{key, slot.repeated});
  reader_->restore(slot.checkpoint);
  return &*reader_;
}

codec::Status read_argument(codec::Reader& r, std::string& out) {
  return r.read_string(out);
}

codec::Status read_argument(codec::Reader& r, bool& out) {
  return r.read_bool(out);
}

codec::Status read_argument(codec::Reader& r, std::vector<std::string>& out) {
  if (auto st = r.begin_array("a list of texts"); !st) return st;
  while (r.next_element()) {
    std::string text;
    if (auto st = r.read_string(text); !st) return st;
    out.push_back(std::move(text));
  }
  return {};
}

}  // namespace zelk::commands
