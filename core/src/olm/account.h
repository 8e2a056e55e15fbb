// The Olm v1 account of this installation: the Curve25519 identity key (the device key), the
// Ed25519 signing key, one-time keys and (restored only) fallback keys. Makes outbound and
// inbound sessions. Pickled to and restored from the stored account JSON. Holds secret keys,
// all wiped when it is destroyed. Not thread-safe, not even its const members, which may fill
// a cache: one thread at a time (callers hold the App lock). Nothing here throws.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/ids.h"
#include "olm/error.h"
#include "olm/message.h"
#include "olm/secret.h"
#include "olm/session.h"

namespace zelk::olm {

struct OneTimeKeys {
  std::uint64_t next_key_id = 0;
  std::map<std::uint64_t, Key32> public_keys;      // not yet marked published
  std::map<std::uint64_t, Secret32> private_keys;  // every key still held
  // Held keys that an open invitation handed out, by key id, each with the id of the invitation
  // that holds it: dropping the oldest keys passes them over, since a newer key must never make
  // an invite that is still open unredeemable. Absent (and left out of the pickle) while none is
  // pinned, so that such a pickle is the same as one written before pins existed.
  std::optional<std::map<std::uint64_t, Id16>> pinned;
  friend bool operator==(const OneTimeKeys&, const OneTimeKeys&) = default;
};

struct FallbackKey {
  std::uint64_t key_id = 0;
  Secret32 key;
  bool published = false;
  friend bool operator==(const FallbackKey&, const FallbackKey&) = default;
};

struct FallbackKeys {
  std::uint64_t key_id = 0;
  std::optional<FallbackKey> fallback_key;
  std::optional<FallbackKey> previous_fallback_key;
  friend bool operator==(const FallbackKeys&, const FallbackKeys&) = default;
};

// The Ed25519 secret as a 32-byte seed, or as the 64-byte expanded key (clamped scalar and
// nonce prefix) that some accounts carry over from elsewhere.
struct NormalSigningKey {
  Secret32 seed;
  friend bool operator==(const NormalSigningKey&, const NormalSigningKey&) = default;
};
struct ExpandedSigningKey {
  Secret<64> key;
  friend bool operator==(const ExpandedSigningKey&, const ExpandedSigningKey&) = default;
};
using SigningKey = std::variant<NormalSigningKey, ExpandedSigningKey>;

struct AccountState {
  SigningKey signing_key;
  Secret32 diffie_hellman_key;  // the identity secret key
  OneTimeKeys one_time_keys;
  FallbackKeys fallback_keys;
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct InboundSession;

class Account {
 public:
  // Unspent one-time keys kept; generating more drops the oldest (lowest id) unpinned key
  // first. Pinned keys are passed over, so the count can exceed this while many invitations are
  // open, up to kMaxHeldOneTimeKeys, past which the oldest key goes, pinned or not: the account
  // (and its pickle) stays bounded whatever makes invitations.
  static constexpr std::size_t kMaxOneTimeKeys = 100;
  static constexpr std::size_t kMaxHeldOneTimeKeys = 2 * kMaxOneTimeKeys;

  // Fresh random identity and signing keys, no one-time keys.
  [[nodiscard]] static Account create();
  // The same from caller-given secrets, for known-answer tests.
  [[nodiscard]] static Account from_secrets(const Secret32& ed25519_seed,
                                            const Secret32& curve25519_secret);
  // BadPickle when an expanded signing key is not a valid scalar.
  [[nodiscard]] static std::expected<Account, OlmError> from_state(AccountState state);
  // The account pickle (JSON object text); BadPickle when it does not read.
  [[nodiscard]] static std::expected<Account, OlmError> from_pickle(std::string_view json);
  // The account pickle as compact JSON. Holds the account's secrets.
  [[nodiscard]] SecretText pickle() const;

  [[nodiscard]] const Key32& identity_key() const { return identity_public_; }
  [[nodiscard]] const Key32& signing_key() const;
  // UnsupportedSigningKey for an expanded signing key.
  [[nodiscard]] std::expected<std::array<std::uint8_t, 64>, OlmError> sign(
      std::span<const std::uint8_t> message) const;

  void generate_one_time_keys(std::size_t count);
  // The same with caller-given secret keys, for known-answer tests.
  void generate_one_time_keys_from(std::span<const Secret32> secrets);
  // Key id to public key of the keys not yet marked published, ascending ids.
  [[nodiscard]] const std::map<std::uint64_t, Key32>& unpublished_one_time_keys() const {
    return state_.one_time_keys.public_keys;
  }
  void mark_keys_as_published() { state_.one_time_keys.public_keys.clear(); }
  [[nodiscard]] std::size_t one_time_key_count() const {
    return state_.one_time_keys.private_keys.size();
  }
  // Whether the account still holds the one-time key with this public half.
  [[nodiscard]] bool holds_one_time_key(const Key32& one_time_key);
  // Pins the held key with this public half for the invitation `holder`; a key not held is
  // not pinned. A spent key leaves its pin with it.
  void pin_one_time_key(const Key32& one_time_key, const Id16& holder);
  // Unpins every key whose holder `open` no longer names.
  void release_pins(const std::function<bool(const Id16&)>& open);
  [[nodiscard]] std::size_t pinned_key_count() const {
    const auto& pinned = state_.one_time_keys.pinned;
    return pinned ? pinned->size() : 0;
  }

  // A session whose messages are pre-key messages until the peer answers. Fails with
  // NonContributoryKey when a peer key is of small order.
  [[nodiscard]] std::expected<Session, OlmError> create_outbound_session(
      const Key32& their_identity_key, const Key32& their_one_time_key) const;
  // The same with caller-given base and first ratchet secrets, for known-answer tests.
  [[nodiscard]] std::expected<Session, OlmError> create_outbound_session_with(
      const Key32& their_identity_key, const Key32& their_one_time_key, const Secret32& base_secret,
      const Secret32& ratchet_secret) const;

  // From the peer's first pre-key message: IdentityMismatch when it was made by another
  // identity key, BadMessageKeyId when it names no key of this account, BadMessageMac (or
  // another decryption error) when it does not decrypt. On success the one-time key it used is
  // forgotten (a fallback key is kept); on failure the account is unchanged.
  [[nodiscard]] std::expected<InboundSession, OlmError> create_inbound_session(
      const Key32& their_identity_key, const OlmMessage& pre_key_message);

  [[nodiscard]] const AccountState& state() const { return state_; }
  friend bool operator==(const Account& a, const Account& b) { return a.state_ == b.state_; }

 private:
  Account() = default;
  void derive_seed_keys() const;
  // The id of the held one-time key whose public half is `one_time_key`, if any.
  [[nodiscard]] std::optional<std::uint64_t> find_one_time_key(const Key32& one_time_key);
  // Forgets a held key together with its pin.
  void erase_one_time_key(std::uint64_t id);
  [[nodiscard]] std::expected<Session, OlmError> outbound(const Key32& their_identity_key,
                                                          const Key32& their_one_time_key,
                                                          const Secret32& base_secret,
                                                          const Secret32& ratchet_secret) const;

  AccountState state_;
  // Derived from state_, never stored.
  Key32 identity_public_;
  // The Ed25519 public key. An expanded key's is derived, and so checked, when the account is
  // built; a seed's only at its first use, since most starts neither sign nor read it, together
  // with libsodium's signing form of the seed (seed and public key).
  mutable std::optional<Key32> signing_public_;
  mutable Secret<64> sodium_signing_key_;
  // Public halves of some of the held one-time keys: those generated by this object and those
  // derived while matching a pre-key message. A restore derives none, since one scalar
  // multiplication per held key would be most of its cost and most keys are never used.
  // Invariant: every entry is the public half of the private key of that id in state_.
  std::map<std::uint64_t, Key32> one_time_publics_;
};

struct InboundSession {
  Session session;
  Bytes plaintext;
};

}  // namespace zelk::olm
