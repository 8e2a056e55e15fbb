/*
 * Builds an account from fresh, given or stored secrets, keeps its one-time keys and turns them
 * into sessions through a triple Diffie-Hellman exchange. The secrets live in state_ and the
 * public halves are derived from it: the identity key's at construction, a seed's signing key and
 * restored one-time keys' only on demand. A held one-time key is dropped only through
 * erase_one_time_key, so its private, public and cached halves and its pin go together. An inbound
 * session finds its key through find_one_time_key and spends it as the last step, once the message
 * has decrypted.
 */
#include "olm/account.h"

#include <cstring>

#include "olm/crypto.h"
#include "olm/pickle.h"

namespace zelk::olm {

namespace {

// The triple Diffie-Hellman secret, in the protocol's order: identity with one-time key,
// base key with identity, base key with one-time key, as seen by the initiator.
std::expected<SharedSecret, OlmError> triple_dh(const Secret32& a, const Key32& a_peer,
                                                const Secret32& b, const Key32& b_peer,
                                                const Secret32& c, const Key32& c_peer) {
  SharedSecret s;
  const std::pair<const Secret32*, const Key32*> parts[] = {
      {&a, &a_peer}, {&b, &b_peer}, {&c, &c_peer}};
  std::size_t at = 0;
  // The three 32-byte results land at offsets 0, 32 and 64. Both sides must list the same key
  // pairs in the same order, or their secrets differ. The first failed exchange ends the whole
  // derivation.
  for (const auto& [ours, theirs] : parts) {
    auto dh = crypto::x25519(*ours, *theirs);
    if (!dh) return std::unexpected(dh.error());
    std::memcpy(s.data() + at, dh->data(), 32);
    at += 32;
  }
  return s;
}

}  // namespace

Account Account::create() {
  return from_secrets(crypto::random_secret(), crypto::random_secret());
}

Account Account::from_secrets(const Secret32& ed25519_seed, const Secret32& curve25519_secret) {
  Account a;
  a.state_.signing_key = NormalSigningKey{ed25519_seed};
  a.state_.diffie_hellman_key = curve25519_secret;
  // The identity half is computed at once because identity_key() only returns a reference to it;
  // the signing half waits for derive_seed_keys.
  a.identity_public_ = crypto::x25519_public(a.state_.diffie_hellman_key);
  return a;
}

std::expected<Account, OlmError> Account::from_state(AccountState state) {
  Account a;
  a.state_ = std::move(state);
  // A seed leaves signing_public_ empty here, which is what later tells signing_key() and sign()
  // to derive it.
  if (const auto* expanded = std::get_if<ExpandedSigningKey>(&a.state_.signing_key)) {
    auto pub = crypto::ed25519_public_from_expanded(expanded->key);
    if (!pub) return std::unexpected(pub.error());
    a.signing_public_ = *pub;
  }
  a.identity_public_ = crypto::x25519_public(a.state_.diffie_hellman_key);
  return a;
}

std::expected<Account, OlmError> Account::from_pickle(std::string_view json) {
  auto state = read_account_pickle(json);
  // Whatever error the reader gave is reported as BadPickle.
  if (!state) return std::unexpected(OlmError::BadPickle);
  return from_state(std::move(*state));
}

SecretText Account::pickle() const {
  return write_account_pickle(state_);
}

// Reached for a seed only: an expanded key's public half is set when the account is built.
void Account::derive_seed_keys() const {
  auto kp = crypto::ed25519_from_seed(std::get<NormalSigningKey>(state_.signing_key).seed);
  // Both caches are filled together, so for a seed a set signing_public_ also means that
  // sodium_signing_key_ is ready; sign() relies on this.
  signing_public_ = kp.public_key;
  sodium_signing_key_ = kp.secret_key;
}

const Key32& Account::signing_key() const {
  if (!signing_public_) derive_seed_keys();
  return *signing_public_;
}

std::optional<std::uint64_t> Account::find_one_time_key(const Key32& one_time_key) {
  // Cached halves are compared first, as this needs no scalar multiplication.
  for (const auto& [id, pub] : one_time_publics_)
    if (pub == one_time_key) return id;
  // Newest first, since a message most often answers the key handed out last; each half derived
  // is kept, so no key's half is derived twice and a miss costs at most one pass.
  const auto& held = state_.one_time_keys.private_keys;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    // An id already in the cache was compared by the loop above, so only new entries are derived.
    // After a restore with ids 0 to 99, a search for key 97 derives 99, 98 and 97, then stops.
    const auto [at, derive] = one_time_publics_.try_emplace(it->first);
    if (!derive) continue;
    at->second = crypto::x25519_public(it->second);
    if (at->second == one_time_key) return it->first;
  }
  return std::nullopt;
}

std::expected<std::array<std::uint8_t, 64>, OlmError> Account::sign(
    std::span<const std::uint8_t> message) const {
  if (!std::holds_alternative<NormalSigningKey>(state_.signing_key))
    return std::unexpected(OlmError::UnsupportedSigningKey);
  if (!signing_public_) derive_seed_keys();
  return crypto::ed25519_sign(sodium_signing_key_, message);
}

void Account::generate_one_time_keys(std::size_t count) {
  std::vector<Secret32> secrets(count);
  for (auto& s : secrets) s = crypto::random_secret();
  generate_one_time_keys_from(secrets);
}

void Account::generate_one_time_keys_from(std::span<const Secret32> secrets) {
  OneTimeKeys& otk = state_.one_time_keys;
  for (const auto& secret : secrets) {
    // Ids only count up, so the order of the map is the order of age and begin() is the oldest
    // key.
    const std::uint64_t id = otk.next_key_id++;
    const Key32 pub = crypto::x25519_public(secret);
    otk.private_keys.insert_or_assign(id, secret);
    otk.public_keys.insert_or_assign(id, pub);
    one_time_publics_.insert_or_assign(id, pub);
  }
  // The oldest unpinned keys go first; pins are few (one per open invitation), so the walk past
  // them is short. The newest key is not among them: the caller may be about to pin it.
  const std::uint64_t newest = otk.next_key_id - 1;
  auto it = otk.private_keys.begin();
  // With ids 0 to 99 held and five more generated, 105 keys are held and 0 to 4 go; were 0 and 1
  // pinned, 2 to 6 would go instead.
  while (otk.private_keys.size() > kMaxOneTimeKeys && it != otk.private_keys.end() &&
         it->first < newest) {
    const std::uint64_t id = it->first;
    // Step on before erasing, since the erase invalidates the iterator to that entry.
    ++it;
    if (otk.pinned && otk.pinned->contains(id)) continue;
    erase_one_time_key(id);
  }
  // Reached with more than 200 keys only when pins kept the first loop from trimming. With 200
  // pinned keys and one new one, the lowest id goes together with its pin.
  while (otk.private_keys.size() > kMaxHeldOneTimeKeys) {
    erase_one_time_key(otk.private_keys.begin()->first);
  }
}

// The id is taken by value, so a caller may pass one read from the very entry being erased.
void Account::erase_one_time_key(std::uint64_t id) {
  OneTimeKeys& otk = state_.one_time_keys;
  otk.private_keys.erase(id);
  otk.public_keys.erase(id);
  one_time_publics_.erase(id);
  if (otk.pinned) {
    otk.pinned->erase(id);
    // An empty map would compare unequal to an absent one, so the last pin takes the map with it.
    if (otk.pinned->empty()) otk.pinned.reset();
  }
}

bool Account::holds_one_time_key(const Key32& one_time_key) {
  return find_one_time_key(one_time_key).has_value();
}

void Account::pin_one_time_key(const Key32& one_time_key, const Id16& holder) {
  const std::optional<std::uint64_t> id = find_one_time_key(one_time_key);
  if (!id) return;
  auto& pinned = state_.one_time_keys.pinned;
  if (!pinned) pinned.emplace();
  // A key has one holder at a time: pinning it again replaces the former one.
  pinned->insert_or_assign(*id, holder);
}

void Account::release_pins(const std::function<bool(const Id16&)>& open) {
  auto& pinned = state_.one_time_keys.pinned;
  if (!pinned) return;
  // Only the pin goes, the key stays held; a surplus over kMaxOneTimeKeys is trimmed at the next
  // generation. Pins without a held key, which a restored state may carry, go too. `open` runs
  // during the erase, so it must not change the pins.
  std::erase_if(*pinned, [&](const auto& entry) {
    return !open(entry.second) || !state_.one_time_keys.private_keys.contains(entry.first);
  });
  if (pinned->empty()) pinned.reset();
}

std::expected<Session, OlmError> Account::create_outbound_session(
    const Key32& their_identity_key, const Key32& their_one_time_key) const {
  return outbound(their_identity_key, their_one_time_key, crypto::random_secret(),
                  crypto::random_secret());
}

std::expected<Session, OlmError> Account::create_outbound_session_with(
    const Key32& their_identity_key, const Key32& their_one_time_key, const Secret32& base_secret,
    const Secret32& ratchet_secret) const {
  return outbound(their_identity_key, their_one_time_key, base_secret, ratchet_secret);
}

std::expected<Session, OlmError> Account::outbound(const Key32& their_identity_key,
                                                   const Key32& their_one_time_key,
                                                   const Secret32& base_secret,
                                                   const Secret32& ratchet_secret) const {
  // Our identity secret meets their one-time key, then the base secret meets their identity key
  // and their one-time key.
  auto secret = triple_dh(state_.diffie_hellman_key, their_one_time_key, base_secret,
                          their_identity_key, base_secret, their_one_time_key);
  if (!secret) return std::unexpected(secret.error());
  const SessionKeys keys{identity_public_, crypto::x25519_public(base_secret), their_one_time_key};
  auto state = initial_state_as_initiator(*secret, keys, ratchet_secret);
  if (!state) return std::unexpected(state.error());
  return Session::from_state(std::move(*state));
}

std::expected<InboundSession, OlmError> Account::create_inbound_session(
    const Key32& their_identity_key, const OlmMessage& pre_key_message) {
  if (pre_key_message.type != MessageType::PreKey)
    return std::unexpected(OlmError::BadMessageFormat);
  auto m = decode_pre_key_message(pre_key_message.body);
  if (!m) return std::unexpected(m.error());
  if (m->identity_key != their_identity_key) return std::unexpected(OlmError::IdentityMismatch);

  // Points into state_, so the key must not be erased while this is in use.
  const Secret32* one_time_secret = nullptr;
  const std::optional<std::uint64_t> one_time_id = find_one_time_key(m->one_time_key);
  if (one_time_id) {
    one_time_secret = &state_.one_time_keys.private_keys.at(*one_time_id);
  } else {
    // The current fallback key is tried before the previous one, and an absent one is skipped.
    for (const auto* fallback :
         {&state_.fallback_keys.fallback_key, &state_.fallback_keys.previous_fallback_key}) {
      if (*fallback && crypto::x25519_public((*fallback)->key) == m->one_time_key) {
        one_time_secret = &(*fallback)->key;
        break;
      }
    }
  }
  if (one_time_secret == nullptr) return std::unexpected(OlmError::BadMessageKeyId);

  // The responder's state needs the ratchet key carried by the inner message, so that is decoded
  // before anything is decrypted.
  auto inner = decode_normal_message(m->message);
  if (!inner) return std::unexpected(inner.error());
  // The initiator's three pairs seen from the other side: each secret here matches a public key
  // there, in the same order.
  auto secret = triple_dh(*one_time_secret, m->identity_key, state_.diffie_hellman_key, m->base_key,
                          *one_time_secret, m->base_key);
  if (!secret) return std::unexpected(secret.error());
  auto state = initial_state_as_responder(
      *secret, SessionKeys{m->identity_key, m->base_key, m->one_time_key}, inner->ratchet_key);
  if (!state) return std::unexpected(state.error());
  auto plaintext = ratchet_decrypt(*state, m->message);
  if (!plaintext) return std::unexpected(plaintext.error());

  // Every step that can fail is behind us, so a bad message can't use up a key. A fallback match
  // leaves one_time_id empty and erases nothing.
  if (one_time_id) erase_one_time_key(*one_time_id);
  return InboundSession{Session::from_state(std::move(*state)), std::move(*plaintext)};
}

}  // namespace zelk::olm
