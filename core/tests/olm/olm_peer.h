// The independent Olm peer of the tests: libolm behind a small RAII wrapper that speaks raw
// bytes (libolm itself takes and gives unpadded base64). Test-only; aborts the test on any
// libolm failure that the test did not ask for.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

// olm.h includes "olm/error.h", which our include path resolves to our own header of that name,
// so libolm's is taken first by its installed path.
#include "/usr/include/olm/error.h"

#include <olm/olm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/random.h"
#include "olm/message.h"

namespace zelk::olm::testing {

inline std::string b64(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  std::string out(
      sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline Bytes unb64(std::string_view text) {
  ensure_sodium();
  Bytes out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    ADD_FAILURE() << "bad base64 from libolm";
    return {};
  }
  out.resize(len);
  return out;
}

inline Key32 key_from_b64(std::string_view text) {
  Key32 k;
  const Bytes b = unb64(text);
  if (b.size() == 32)
    std::copy(b.begin(), b.end(), k.bytes.begin());
  else
    ADD_FAILURE() << "libolm key of " << b.size() << " bytes";
  return k;
}

// Reads "key":"value" out of libolm's small JSON outputs.
inline std::string json_field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 4;
  return json.substr(from, json.find('"', from) - from);
}

inline Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n != 0) random_fill(b);  // an empty vector's data() may be null, which libsodium must not get
  return b;
}

class PeerSession {
 public:
  PeerSession() : mem_(new std::uint8_t[olm_session_size()]), s_(olm_session(mem_.get())) {}
  PeerSession(PeerSession&& o) noexcept
      : mem_(std::move(o.mem_)), s_(std::exchange(o.s_, nullptr)) {}
  PeerSession& operator=(PeerSession&&) = delete;
  ~PeerSession() {
    if (s_) olm_clear_session(s_);
  }
  OlmSession* get() { return s_; }
  std::string error() { return olm_session_last_error(s_); }

  OlmMessage encrypt(std::string_view plaintext, Bytes random = {}) {
    if (random.empty()) random = random_bytes(olm_encrypt_random_length(s_));
    const std::size_t type = olm_encrypt_message_type(s_);
    std::string out(olm_encrypt_message_length(s_, plaintext.size()), '\0');
    const std::size_t n = olm_encrypt(s_, plaintext.data(), plaintext.size(), random.data(),
                                      random.size(), out.data(), out.size());
    EXPECT_NE(n, olm_error()) << error();
    out.resize(n);
    return OlmMessage{type == OLM_MESSAGE_TYPE_PRE_KEY ? MessageType::PreKey : MessageType::Normal,
                      unb64(out)};
  }

  // The plaintext, or none with the libolm error in last_error.
  std::optional<std::string> decrypt(const OlmMessage& m) {
    std::string text = b64(m.body);
    std::string copy = text;
    const std::size_t type = m.type == MessageType::PreKey ? 0 : 1;
    const std::size_t max = olm_decrypt_max_plaintext_length(s_, type, copy.data(), copy.size());
    if (max == olm_error()) {
      last_error = error();
      return std::nullopt;
    }
    std::string out(max, '\0');
    const std::size_t n = olm_decrypt(s_, type, text.data(), text.size(), out.data(), out.size());
    if (n == olm_error()) {
      last_error = error();
      return std::nullopt;
    }
    out.resize(n);
    return out;
  }

  // The session's libolm pickle under `key`, as an old copy of the peer's data would hold it.
  std::string pickle(std::string_view key) {
    std::string out(olm_pickle_session_length(s_), '\0');
    const std::size_t n = olm_pickle_session(s_, key.data(), key.size(), out.data(), out.size());
    EXPECT_NE(n, olm_error()) << error();
    out.resize(n);
    return out;
  }

  // A session put back from `pickled` (pickle's output under the same key).
  static std::unique_ptr<PeerSession> from_pickle(std::string_view key, std::string pickled) {
    auto s = std::make_unique<PeerSession>();
    EXPECT_NE(
        olm_unpickle_session(s->get(), key.data(), key.size(), pickled.data(), pickled.size()),
        olm_error())
        << s->error();
    return s;
  }

  std::string id() {
    std::string out(olm_session_id_length(s_), '\0');
    olm_session_id(s_, out.data(), out.size());
    return out;
  }

  std::string last_error;

 private:
  std::unique_ptr<std::uint8_t[]> mem_;
  OlmSession* s_;
};

class PeerAccount {
 public:
  explicit PeerAccount(Bytes random = {})
      : mem_(new std::uint8_t[olm_account_size()]), a_(olm_account(mem_.get())) {
    if (random.empty()) random = random_bytes(olm_create_account_random_length(a_));
    EXPECT_NE(olm_create_account(a_, random.data(), random.size()), olm_error());
  }
  PeerAccount(PeerAccount&& o) noexcept
      : mem_(std::move(o.mem_)), a_(std::exchange(o.a_, nullptr)) {}
  PeerAccount& operator=(PeerAccount&&) = delete;
  ~PeerAccount() {
    if (a_) olm_clear_account(a_);
  }
  OlmAccount* get() { return a_; }
  std::string error() { return olm_account_last_error(a_); }

  std::string identity_json() {
    std::string out(olm_account_identity_keys_length(a_), '\0');
    olm_account_identity_keys(a_, out.data(), out.size());
    return out;
  }
  Key32 curve25519() { return key_from_b64(json_field(identity_json(), "curve25519")); }
  Key32 ed25519() { return key_from_b64(json_field(identity_json(), "ed25519")); }

  // Generates one one-time key, marks it published and returns its public key.
  Key32 one_time_key(Bytes random = {}) {
    if (random.empty())
      random = random_bytes(olm_account_generate_one_time_keys_random_length(a_, 1));
    EXPECT_NE(olm_account_generate_one_time_keys(a_, 1, random.data(), random.size()), olm_error());
    std::string out(olm_account_one_time_keys_length(a_), '\0');
    out.resize(olm_account_one_time_keys(a_, out.data(), out.size()));
    olm_account_mark_keys_as_published(a_);
    // {"curve25519":{"AAAAAQ":"<key>"}}: the key is the last quoted value.
    const auto end = out.rfind('"');
    const auto begin = out.rfind('"', end - 1) + 1;
    return key_from_b64(out.substr(begin, end - begin));
  }

  std::unique_ptr<PeerSession> outbound(const Key32& identity, const Key32& one_time_key,
                                        Bytes random = {}) {
    auto s = std::make_unique<PeerSession>();
    if (random.empty()) random = random_bytes(olm_create_outbound_session_random_length(s->get()));
    const std::string id = b64(identity.span()), otk = b64(one_time_key.span());
    EXPECT_NE(olm_create_outbound_session(s->get(), a_, id.data(), id.size(), otk.data(),
                                          otk.size(), random.data(), random.size()),
              olm_error())
        << s->error();
    return s;
  }

  // The inbound session, which has decrypted the message (its plaintext in first_plaintext),
  // or none with the libolm error in last_error.
  std::unique_ptr<PeerSession> inbound(const Key32& their_identity, const OlmMessage& m) {
    auto s = std::make_unique<PeerSession>();
    std::string text = b64(m.body);
    const std::string id = b64(their_identity.span());
    if (olm_create_inbound_session_from(s->get(), a_, id.data(), id.size(), text.data(),
                                        text.size()) == olm_error()) {
      last_error = s->error();
      return nullptr;
    }
    auto plaintext = s->decrypt(m);
    if (!plaintext) {
      last_error = s->last_error;
      return nullptr;
    }
    first_plaintext = *plaintext;
    EXPECT_NE(olm_remove_one_time_keys(a_, s->get()), olm_error());
    return s;
  }

  std::string first_plaintext;

  std::string last_error;

 private:
  std::unique_ptr<std::uint8_t[]> mem_;
  OlmAccount* a_;
};

}  // namespace zelk::olm::testing
