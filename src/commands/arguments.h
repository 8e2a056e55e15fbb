// Decoding a request's arguments. A command declares its arguments as the parameter types of
// its body, in order: Text<"id"> (a JSON string), Flag<"matched"> (true or false) and
// Texts<"members"> (an array of strings, empty allowed); each accepts that one JSON form and
// nothing else, null included. decode_arguments reads them one at a time in declared order by
// their key and stops at the first that is missing or ill-formed. A payload that is not one
// JSON object fails at the first argument; keys the command does not name are ignored. A key
// named twice is refused as a duplicate rather than resolved: the request is ambiguous, and
// the page never sends one. Pure; used by the command runner before it takes the App lock.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/wipe.h"
#include "codec/json_codec.h"

namespace zelk::commands {

// The camelCase key of an argument, as a template argument.
template <std::size_t N>
struct ArgKey {
  char chars[N]{};
  constexpr ArgKey(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A text argument, passed on unchanged. Wiped when dropped: links and codes carry invite
// secrets.
template <ArgKey K>
struct Text {
  static constexpr std::string_view kKey = K.view();
  Text() = default;
  Text(const Text&) = default;
  Text(Text&&) noexcept = default;
  Text& operator=(const Text&) = default;
  Text& operator=(Text&&) noexcept = default;
  ~Text() { wipe(value); }
  std::string value;
};

template <ArgKey K>
struct Flag {
  static constexpr std::string_view kKey = K.view();
  bool value = false;
};

// A list of texts, in the given order. Wiped when dropped, as Text.
template <ArgKey K>
struct Texts {
  static constexpr std::string_view kKey = K.view();
  Texts() = default;
  Texts(const Texts&) = default;
  Texts(Texts&&) noexcept = default;
  Texts& operator=(const Texts&) = default;
  Texts& operator=(Texts&&) noexcept = default;
  ~Texts() {
    for (std::string& text : value) wipe(text);
  }
  std::vector<std::string> value;
};

// The first argument that could not be decoded: its key, and the decoder's error when its
// value was there but ill-formed (none when the key is missing).
struct ArgumentError {
  std::string_view key;
  std::optional<codec::JsonError> cause;
};

// The most arguments any command takes.
inline constexpr std::size_t kMaxArguments = 4;

// The parsed payload and where each wanted key's value starts in it.
class ArgumentSlots {
 public:
  // Parses `payload` (which must outlive the slots) and finds `keys` among the object's own
  // keys, without looking into nested values.
  ArgumentSlots(std::string_view payload, std::span<const std::string_view> keys);

  // Places the reader at the value of argument `index`, or answers why there is none.
  [[nodiscard]] std::expected<codec::Reader*, ArgumentError> seek(std::size_t index);

 private:
  struct Slot {
    codec::Reader::Checkpoint checkpoint{};
    std::size_t count = 0;
    std::optional<codec::JsonError> repeated;  // at the second occurrence of the key
  };
  std::span<const std::string_view> keys_;
  std::optional<codec::Reader> reader_;
  std::optional<codec::JsonError> payload_error_;
  std::array<Slot, kMaxArguments> slots_{};
};

// Reads one argument of its kind at the reader's position.
[[nodiscard]] codec::Status read_argument(codec::Reader& r, std::string& out);
[[nodiscard]] codec::Status read_argument(codec::Reader& r, bool& out);
[[nodiscard]] codec::Status read_argument(codec::Reader& r, std::vector<std::string>& out);

template <class A>
concept Argument = requires(A a) {
  { A::kKey } -> std::convertible_to<std::string_view>;
  a.value;
};

// Decodes the arguments A... from `payload`, in order. A command without arguments does not
// look at the payload at all.
template <Argument... A>
[[nodiscard]] std::expected<std::tuple<A...>, ArgumentError> decode_arguments(
    std::string_view payload) {
  static_assert(sizeof...(A) <= kMaxArguments, "raise kMaxArguments");
  std::tuple<A...> args;
  if constexpr (sizeof...(A) == 0) {
    (void)payload;
    return args;
  } else {
    static constexpr std::array<std::string_view, sizeof...(A)> kKeys{A::kKey...};
    ArgumentSlots slots(payload, kKeys);
    std::optional<ArgumentError> error;
    const auto decode_one = [&](std::size_t index, auto& arg) {
      auto reader = slots.seek(index);
      if (!reader) {
        error = std::move(reader.error());
        return false;
      }
      if (auto read = read_argument(**reader, arg.value); !read) {
        error = ArgumentError{kKeys[index], std::move(read.error())};
        return false;
      }
      return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (decode_one(I, std::get<I>(args)) && ...);
    }
    (std::index_sequence_for<A...>{});
    if (error) return std::unexpected(std::move(*error));
    return args;
  }
}

}  // namespace zelk::commands
