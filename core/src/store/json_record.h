// Typed reads and writes of one JSON record: put_json writes the record's JSON text sealed under
// (prefix, id), get_json reads it back. Both take the record type's writer and reader; the
// record types of the program have theirs named once in record_codecs.h, so that
// put_json(store, prefix, id, record) and get_json<T>(store, prefix, id) need no more.
// The JSON text is a secret for some records (the Olm account): it is wiped after use.
// Same thread rules as the Store.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/wipe.h"
#include "store/store.h"

namespace zelk::store {

namespace json_detail {

template <typename X>
struct IsExpected : std::false_type {};
template <typename V, typename E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

// The text of a JSON reader's or writer's error, whatever form the codec gives it.
template <typename E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (requires {
                         { e.text() } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(e.text()));
  } else if constexpr (requires {
                         { e.what() } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(e.what()));
  } else if constexpr (requires {
                         { e.message } -> std::convertible_to<std::string_view>;
                       }) {
    return std::string(std::string_view(e.message));
  } else {
    static_assert(
        requires {
          { display(e) } -> std::convertible_to<std::string_view>;
        },
        "the codec's error needs a text: text(), what(), message or display()");
    return std::string(std::string_view(display(e)));
  }
}

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace json_detail

// Writes record as JSON with write (returning the text, or an expected of it), then stores the
// sealed text under (prefix, id) in one transaction, replacing any previous value. A writer
// failure is Serialization and nothing is written; a database failure is Backend and the row
// keeps its previous value.
template <typename T, typename Write>
requires std::invocable<Write&, const T&>
[[nodiscard]] std::expected<void, StoreError> put_json(Store& store, std::string_view prefix,
                                                       std::string_view id, const T& record,
                                                       Write&& write) {
  using Out = std::remove_cvref_t<std::invoke_result_t<Write&, const T&>>;
  std::string text;
  if constexpr (json_detail::IsExpected<Out>::value) {
    auto written = write(record);
    if (!written) {
      return std::unexpected(StoreError::serialization(json_detail::error_text(written.error())));
    }
    text = std::move(*written);
  } else {
    text = write(record);
  }
  auto result = put_blob(store, prefix, id, json_detail::bytes_of(text));
  wipe(text);
  return result;
}

// Reads the record under (prefix, id) with read, which takes the JSON text and returns an
// expected of the record. std::nullopt when there is no such row; Backend, TooShort, Decrypt as
// from get_blob; Serialization when read refuses the text.
template <typename T, typename Read>
requires std::invocable<Read&, std::string_view>
[[nodiscard]] std::expected<std::optional<T>, StoreError> get_json(Store& store,
                                                                   std::string_view prefix,
                                                                   std::string_view id,
                                                                   Read&& read) {
  // The record is moved once, from the reader's result into the one returned; the text is read
  // where it was unsealed, which read_blob wipes.
  std::expected<std::optional<T>, StoreError> result;
  auto found = read_blob(store, prefix, id, [&](ByteView plaintext) {
    auto parsed =
        read(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    if (parsed) {
      result->emplace(std::move(*parsed));
    } else {
      result = std::unexpected(StoreError::serialization(json_detail::error_text(parsed.error())));
    }
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return result;
}

// The writer and reader of a record type, named once per type in record_codecs.h:
//   template <>
//   struct RecordJson<Thread> : JsonCodec<&serialize_thread, &deserialize_thread> {};
template <typename T>
struct RecordJson;

template <auto Write, auto Read>
struct JsonCodec {
  template <typename T>
  static decltype(auto) write(const T& record) {
    return Write(record);
  }
  static decltype(auto) read(std::string_view text) { return Read(text); }
};

template <typename T>
concept StoredRecord = requires(const T& record, std::string_view text) {
  RecordJson<T>::write(record);
  RecordJson<T>::read(text);
};

template <StoredRecord T>
[[nodiscard]] std::expected<void, StoreError> put_json(Store& store, std::string_view prefix,
                                                       std::string_view id, const T& record) {
  return put_json(store, prefix, id, record,
                  [](const T& r) -> decltype(auto) { return RecordJson<T>::write(r); });
}

// The record's JSON text sealed into the batch under (prefix, id) (see write_batch); the text is
// wiped once sealed. A writer failure is Serialization and the batch is left as it was.
template <StoredRecord T>
[[nodiscard]] std::expected<void, StoreError> put_json(WriteBatch& batch, std::string_view prefix,
                                                       std::string_view id, const T& record) {
  using Out = std::remove_cvref_t<decltype(RecordJson<T>::write(record))>;
  std::string text;
  if constexpr (json_detail::IsExpected<Out>::value) {
    auto written = RecordJson<T>::write(record);
    if (!written) {
      return std::unexpected(StoreError::serialization(json_detail::error_text(written.error())));
    }
    text = std::move(*written);
  } else {
    text = RecordJson<T>::write(record);
  }
  batch.put(prefix, id, json_detail::bytes_of(text));
  wipe(text);
  return {};
}

template <StoredRecord T>
[[nodiscard]] std::expected<std::optional<T>, StoreError> get_json(Store& store,
                                                                   std::string_view prefix,
                                                                   std::string_view id) {
  return get_json<T>(store, prefix, id,
                     [](std::string_view text) { return RecordJson<T>::read(text); });
}

}  // namespace zelk::store
