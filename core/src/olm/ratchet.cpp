/*
 * Runs the Olm double ratchet over a SessionState: it builds the first state for both parties,
 * encrypts, decrypts, and answers questions about a message without changing the state. One HKDF
 * turns a shared secret into a root key and a chain key. An HMAC chain then gives a message key
 * per index, which expands into the cipher and MAC keys. Encryption and decryption work on local
 * copies and write to the state once every fallible step has succeeded. Receiving on a new ratchet
 * key makes the sending side inactive, and the next encryption steps it to active again.
 */
#include "olm/ratchet.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "olm/crypto.h"

namespace zelk::olm {

namespace {

// The info strings and seed bytes keep derivations from the same key apart. Both peers must use
// identical values, or their keys differ and every MAC fails.
constexpr std::string_view kRootInfo = "OLM_ROOT";
constexpr std::string_view kRatchetInfo = "OLM_RATCHET";
constexpr std::string_view kMessageKeysInfo = "OLM_KEYS";
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

struct RootAndChain {
  Secret32 root;
  Secret32 chain;
};

// The salt is empty for the first keys of a session and the old root key for each later step, so a
// new root depends on all the roots before it.
std::expected<RootAndChain, OlmError> derive_root_and_chain(std::span<const std::uint8_t> salt,
                                                            std::span<const std::uint8_t> ikm,
                                                            std::string_view info) {
  Secret<64> out;
  if (auto ok = crypto::hkdf_sha256(salt, ikm, info, out.span()); !ok)
    return std::unexpected(ok.error());
  RootAndChain rc;
  // Bytes 0 to 31 become the root and 32 to 63 the chain key. Both sides must split the output in
  // this order.
  std::memcpy(rc.root.data(), out.data(), 32);
  std::memcpy(rc.chain.data(), out.data() + 32, 32);
  return rc;
}

// The ratchet step: a new root key and chain key from the old root key and a fresh
// Diffie-Hellman result between our ratchet secret and the peer's ratchet key.
std::expected<RootAndChain, OlmError> ratchet_step(const Secret32& root, const Secret32& ours,
                                                   const Key32& theirs) {
  auto shared = crypto::x25519(ours, theirs);
  if (!shared) return std::unexpected(shared.error());
  return derive_root_and_chain(root.span(), shared->span(), kRatchetInfo);
}

// The seed selects the output: 0x01 gives the message key of the current index, 0x02 the chain key
// of the next one. The HMAC is one-way, so a later chain key does not reveal earlier keys.
std::expected<Secret32, OlmError> chain_hmac(const Secret32& chain_key, std::uint8_t seed) {
  return crypto::hmac_sha256(chain_key.span(), std::span(&seed, 1));
}

// AES key, MAC key and IV of one message.
struct MessageKeys {
  Secret32 aes_key;
  Secret32 mac_key;
  Secret<16> iv;
};

// One 32-byte message key expands to 80 bytes: 32 for AES, 32 for the MAC and 16 for the IV. The
// IV is derived rather than sent, so a message key must encrypt only one message.
std::expected<MessageKeys, OlmError> expand_message_key(const Secret32& message_key) {
  Secret<80> out;
  if (auto ok = crypto::hkdf_sha256({}, message_key.span(), kMessageKeysInfo, out.span()); !ok)
    return std::unexpected(ok.error());
  MessageKeys k;
  std::memcpy(k.aes_key.data(), out.data(), 32);
  std::memcpy(k.mac_key.data(), out.data() + 32, 32);
  std::memcpy(k.iv.data(), out.data() + 64, 16);
  return k;
}

// Compares only the first kMacLength bytes, because the message carries a truncated HMAC.
// sodium_memcmp takes the same time wherever the bytes differ, and a failed HMAC counts as a
// mismatch.
bool mac_verifies(const Secret32& mac_key, const NormalMessageView& m) {
  auto mac = crypto::hmac_sha256(mac_key.span(), m.authenticated);
  return mac && sodium_memcmp(mac->data(), m.mac.data(), kMacLength) == 0;
}

// Fills `spent` (when given) only once the message decrypted.
std::expected<Bytes, OlmError> verify_and_decrypt(const Secret32& message_key,
                                                  const NormalMessageView& m, SpentKey* spent) {
  auto keys = expand_message_key(message_key);
  if (!keys) return std::unexpected(keys.error());
  // The MAC is checked before the cipher runs, so altered ciphertext is refused without its
  // padding ever being examined.
  if (!mac_verifies(keys->mac_key, m)) return std::unexpected(OlmError::BadMessageMac);
  auto plaintext = crypto::aes256_cbc_decrypt(keys->aes_key, keys->iv, m.ciphertext);
  if (plaintext && spent != nullptr) {
    spent->ratchet_key = m.ratchet_key;
    spent->chain_index = m.chain_index;
    spent->mac_key = keys->mac_key;
    std::copy(m.mac.begin(), m.mac.end(), spent->mac.begin());
  }
  return plaintext;
}

// Walks a chain from `chain` up to the message at `target`, keeping the message keys of the
// newest skipped messages (those that fit the per-chain bound), and decrypts the message. The
// chain itself is left alone; `next_chain` and `skipped` say what to commit on success.
struct Advance {
  Bytes plaintext;
  ChainKey next_chain;
  std::vector<MessageKey> skipped;
};

std::expected<Advance, OlmError> advance_and_decrypt(const ChainKey& chain,
                                                     const NormalMessageView& m, SpentKey* spent) {
  const std::uint64_t target = m.chain_index;
  // The subtraction is unsigned, so the target must not lie below the chain index. ratchet_decrypt
  // ensures this by handling passed indexes separately and by starting new chains at 0.
  if (target - chain.index > kMaxMessageGap) return std::unexpected(OlmError::MessageGapTooLarge);
  Advance a;
  // For a chain at 10 and a target of 100, the gap of 90 exceeds 40, so keep_from is 60 and the
  // keys of 60 to 99 are kept. With a target of 30, all of 10 to 29 are kept.
  const std::uint64_t keep_from =
      target - chain.index > kMaxSkippedMessageKeys ? target - kMaxSkippedMessageKeys : chain.index;
  Secret32 key = chain.key;
  for (std::uint64_t i = chain.index; i < target; ++i) {
    if (i >= keep_from) {
      auto mk = chain_hmac(key, kMessageKeySeed);
      if (!mk) return std::unexpected(mk.error());
      a.skipped.push_back({std::move(*mk), i});
    }
    // The chain key advances at every index, including those whose message key is not kept, since
    // each one derives only from its predecessor.
    auto next = chain_hmac(key, kChainKeySeed);
    if (!next) return std::unexpected(next.error());
    key = std::move(*next);
  }
  auto mk = chain_hmac(key, kMessageKeySeed);
  if (!mk) return std::unexpected(mk.error());
  auto pt = verify_and_decrypt(*mk, m, spent);
  if (!pt) return std::unexpected(pt.error());
  auto next = chain_hmac(key, kChainKeySeed);
  if (!next) return std::unexpected(next.error());
  a.plaintext = std::move(*pt);
  // The message at the target has used its key, so the chain resumes one past it and that key is
  // not among the skipped ones.
  a.next_chain = {std::move(*next), target + 1};
  return a;
}

// New keys have higher indexes than those already held, so appending keeps the list oldest first
// and trimming the front drops the oldest. With 30 held and 20 added, the first 10 go.
void add_skipped(ReceivingChain& chain, std::vector<MessageKey>&& keys) {
  for (auto& k : keys) chain.skipped.push_back(std::move(k));
  if (chain.skipped.size() > kMaxSkippedMessageKeys)
    chain.skipped.erase(chain.skipped.begin(),
                        chain.skipped.end() - static_cast<std::ptrdiff_t>(kMaxSkippedMessageKeys));
}

}  // namespace

std::expected<SessionState, OlmError> initial_state_as_initiator(const SharedSecret& secret,
                                                                 const SessionKeys& keys,
                                                                 const Secret32& ratchet_secret) {
  auto rc = derive_root_and_chain({}, secret.span(), kRootInfo);
  if (!rc) return std::unexpected(rc.error());
  // The initiator can send at once from index 0, with no receiving chain until the peer answers
  // with a ratchet key of its own.
  ActiveSendingRatchet active{.parent_ratchet_key = std::nullopt,
                              .count = {0},
                              .root_key = std::move(rc->root),
                              .ratchet_key = ratchet_secret,
                              .chain = {std::move(rc->chain), 0},
                              .ratchet_public = crypto::x25519_public(ratchet_secret)};
  return SessionState{keys, std::move(active), {}};
}

std::expected<SessionState, OlmError> initial_state_as_responder(const SharedSecret& secret,
                                                                 const SessionKeys& keys,
                                                                 const Key32& their_ratchet_key) {
  auto rc = derive_root_and_chain({}, secret.span(), kRootInfo);
  if (!rc) return std::unexpected(rc.error());
  // The responder derives the same pair as the initiator but uses the chain key for receiving. Its
  // sending side starts inactive with the shared root, so its first reply makes a ratchet step.
  SessionState s{keys, InactiveSendingRatchet{std::move(rc->root), their_ratchet_key, {0}}, {}};
  s.receiving.push_back({their_ratchet_key, {std::move(rc->chain), 0}, {}, {0}});
  return s;
}

bool needs_ratchet_secret(const SessionState& state) {
  return std::holds_alternative<InactiveSendingRatchet>(state.sending);
}

std::expected<Bytes, OlmError> ratchet_encrypt(SessionState& state,
                                               std::span<const std::uint8_t> plaintext,
                                               const Secret32& fresh_ratchet_secret) {
  // A ratchet step is built here rather than in the state, so a later failure leaves the inactive
  // ratchet in place and the call can be repeated.
  std::optional<ActiveSendingRatchet> stepped;
  if (auto* inactive = std::get_if<InactiveSendingRatchet>(&state.sending)) {
    auto rc = ratchet_step(inactive->root_key, fresh_ratchet_secret, inactive->ratchet_key);
    if (!rc) return std::unexpected(rc.error());
    stepped = ActiveSendingRatchet{.parent_ratchet_key = inactive->ratchet_key,
                                   .count = inactive->count.next(),
                                   .root_key = std::move(rc->root),
                                   .ratchet_key = fresh_ratchet_secret,
                                   .chain = {std::move(rc->chain), 0},
                                   .ratchet_public = std::nullopt};
  }
  ActiveSendingRatchet& active = stepped ? *stepped : std::get<ActiveSendingRatchet>(state.sending);
  // This may fill the cached public key in the state even if a later step fails. It follows from
  // ratchet_key and is left out of the equality test, so the state still counts as unchanged.
  if (!active.ratchet_public) active.ratchet_public = crypto::x25519_public(active.ratchet_key);

  auto mk = chain_hmac(active.chain.key, kMessageKeySeed);
  if (!mk) return std::unexpected(mk.error());
  auto keys = expand_message_key(*mk);
  if (!keys) return std::unexpected(keys.error());
  auto ciphertext = crypto::aes256_cbc_encrypt(keys->aes_key, keys->iv, plaintext);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  Bytes message =
      encode_normal_message_body(*active.ratchet_public, active.chain.index, *ciphertext);
  // The MAC covers the whole encoded body, so it is computed before its own truncated bytes are
  // appended.
  auto mac = crypto::hmac_sha256(keys->mac_key.span(), message);
  if (!mac) return std::unexpected(mac.error());
  auto next = chain_hmac(active.chain.key, kChainKeySeed);
  if (!next) return std::unexpected(next.error());
  message.insert(message.end(), mac->bytes.begin(), mac->bytes.begin() + kMacLength);

  // Nothing after this point returns an error. The chain must advance, or the next message would
  // reuse this key and IV.
  active.chain.key = std::move(*next);
  ++active.chain.index;
  // Must follow the two updates above, because after a step `active` refers into `stepped`.
  if (stepped) state.sending = std::move(*stepped);
  return message;
}

std::expected<Bytes, OlmError> ratchet_decrypt(SessionState& state,
                                               std::span<const std::uint8_t> bytes,
                                               SpentKey* spent) {
  auto m = decode_normal_message(bytes);
  if (!m) return std::unexpected(m.error());

  // Searches from the newest chain, so if two chains shared a ratchet key the newer one would be
  // used.
  auto found =
      std::find_if(state.receiving.rbegin(), state.receiving.rend(),
                   [&](const ReceivingChain& c) { return c.ratchet_key == m->ratchet_key; });
  if (found != state.receiving.rend()) {
    ReceivingChain& chain = *found;
    // The chain has passed this index and cannot go back, so only a kept key can open the message.
    // With the chain at 7, a message at 3 needs the skipped key 3.
    if (m->chain_index < chain.chain.index) {
      auto key = std::find_if(chain.skipped.begin(), chain.skipped.end(),
                              [&](const MessageKey& k) { return k.index == m->chain_index; });
      if (key == chain.skipped.end()) return std::unexpected(OlmError::UnknownMessageIndex);
      auto pt = verify_and_decrypt(key->key, *m, spent);
      if (!pt) return std::unexpected(pt.error());
      // Erased only after success: a forgery does not use up the key, and a repeat of the opened
      // message gets UnknownMessageIndex.
      chain.skipped.erase(key);
      return pt;
    }
    auto a = advance_and_decrypt(chain.chain, *m, spent);
    if (!a) return std::unexpected(a.error());
    chain.chain = std::move(a->next_chain);
    add_skipped(chain, std::move(a->skipped));
    return std::move(a->plaintext);
  }

  // A ratchet key we have not seen: the peer answered our current ratchet key with a new one.
  // Without a ratchet secret of our own (we have not sent since their last step) no valid
  // message can carry an unknown key.
  auto* active = std::get_if<ActiveSendingRatchet>(&state.sending);
  if (active == nullptr) return std::unexpected(OlmError::UnknownRatchetKey);
  // Refused before the Diffie-Hellman, not only before the walk.
  if (m->chain_index > kMaxMessageGap) return std::unexpected(OlmError::MessageGapTooLarge);
  // Combines our current ratchet secret with the peer's new key. The peer reaches the same result
  // from its new secret and our public key.
  auto rc = ratchet_step(active->root_key, active->ratchet_key, m->ratchet_key);
  if (!rc) return std::unexpected(rc.error());
  // A new chain starts at 0, so a first message at index 5 also yields skipped keys 0 to 4. The
  // state is still untouched if the message fails here.
  auto a = advance_and_decrypt(ChainKey{rc->chain, 0}, *m, spent);
  if (!a) return std::unexpected(a.error());

  const RatchetCount count = active->count.next();
  ReceivingChain chain{m->ratchet_key, std::move(a->next_chain), {}, count};
  add_skipped(chain, std::move(a->skipped));
  state.receiving.push_back(std::move(chain));
  // One chain is added per call, so dropping the oldest one is enough to restore the bound.
  if (state.receiving.size() > kMaxReceivingChains) state.receiving.erase(state.receiving.begin());
  // Replaces the variant that `active` points into, so the count is copied out beforehand. Our old
  // ratchet secret goes with it, and the next encryption needs a fresh one.
  state.sending = InactiveSendingRatchet{std::move(rc->root), m->ratchet_key, count};
  return std::move(a->plaintext);
}

// Follows the branches of ratchet_decrypt and must change along with them, or its answer would no
// longer match what decryption does. No MAC is checked, so a possible message may still fail.
std::expected<DecryptionOutlook, OlmError> peek_decryption(const SessionState& state,
                                                           std::span<const std::uint8_t> bytes) {
  auto m = decode_normal_message(bytes);
  if (!m) return std::unexpected(m.error());
  DecryptionOutlook out;
  out.ratchet_key = m->ratchet_key;
  out.chain_index = m->chain_index;
  // The newest chain with this key, as ratchet_decrypt looks it up.
  for (std::size_t i = state.receiving.size(); i-- > 0;) {
    const ReceivingChain& chain = state.receiving[i];
    if (chain.ratchet_key != m->ratchet_key) continue;
    out.chain_rank = i;
    if (m->chain_index < chain.chain.index) {
      out.skipped_key = std::any_of(chain.skipped.begin(), chain.skipped.end(),
                                    [&](const MessageKey& k) { return k.index == m->chain_index; });
      out.possible = out.skipped_key;
      return out;
    }
    // With the chain at 4 and the message at 9, five chain keys are derived before the message's
    // own.
    out.chain_steps = m->chain_index - chain.chain.index;
    out.possible = out.chain_steps <= kMaxMessageGap;
    return out;
  }
  out.new_chain = true;
  out.chain_rank = state.receiving.size();
  out.chain_steps = m->chain_index;
  // The same two conditions that ratchet_decrypt tests before it makes a ratchet step.
  out.possible = std::holds_alternative<ActiveSendingRatchet>(state.sending) &&
                 m->chain_index <= kMaxMessageGap;
  return out;
}

// Uses the stored MAC key because the ratchet no longer holds the message key once it is spent. A
// message that does not decode, or whose position is not in the list, gives false.
bool reuses_spent_key(std::span<const std::uint8_t> bytes, std::span<const SpentKey> spent) {
  auto m = decode_normal_message(bytes);
  if (!m) return false;
  for (const SpentKey& key : spent) {
    if (key.chain_index != m->chain_index || key.ratchet_key != m->ratchet_key) continue;
    // The very message decrypted before, served again: a replay, not a second message.
    if (std::equal(key.mac.begin(), key.mac.end(), m->mac.begin())) return false;
    // The first entry at this position decides the result, and later entries are not tried.
    return mac_verifies(key.mac_key, *m);
  }
  return false;
}

}  // namespace zelk::olm
