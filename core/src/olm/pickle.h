// The stored JSON of the account and session pickles, on the strict record codec: compact, keys
// in stored order, one-time key ids as decimal strings in ascending order, absent values null.
// Readers skip unknown keys, refuse repeated and missing required ones, take `key_id` for
// `next_key_id` and enforce the state's bounds. Json<SessionState> and Json<AccountState> let a
// record (the conversation snapshot) embed a pickle object in place. Pure functions.
#pragma once

#include <expected>
#include <string_view>

#include "codec/json_codec.h"
#include "olm/account.h"
#include "olm/ratchet.h"
#include "olm/secret.h"

namespace zelk::codec {

// A secret is written like any fixed byte array: exactly N numbers 0..255.
template <std::size_t N>
struct Json<olm::Secret<N>> {
  static void write(Writer& w, const olm::Secret<N>& v) { detail::write_byte_array(w, v.span()); }
  [[nodiscard]] static Status read(Reader& r, olm::Secret<N>& out) {
    return detail::read_byte_array(r, out.span());
  }
};

template <>
struct Json<olm::SessionState> {
  static void write(Writer& w, const olm::SessionState& v);
  [[nodiscard]] static Status read(Reader& r, olm::SessionState& out);
};

template <>
struct Json<olm::AccountState> {
  static void write(Writer& w, const olm::AccountState& v);
  [[nodiscard]] static Status read(Reader& r, olm::AccountState& out);
};

}  // namespace zelk::codec

namespace zelk::olm {

[[nodiscard]] SecretText write_session_pickle(const SessionState& state);
[[nodiscard]] std::expected<SessionState, codec::JsonError> read_session_pickle(
    std::string_view json);

[[nodiscard]] SecretText write_account_pickle(const AccountState& state);
[[nodiscard]] std::expected<AccountState, codec::JsonError> read_account_pickle(
    std::string_view json);

}  // namespace zelk::olm
