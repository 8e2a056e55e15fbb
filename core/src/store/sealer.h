// The seal of the store's values: XChaCha20-Poly1305-IETF, byte for byte as libsodium's
// crypto_aead_xchacha20poly1305_ietf_encrypt writes it and its _decrypt reads it, composed of
// libsodium's HChaCha20 and OpenSSL's ChaCha20-Poly1305 (RFC 8439): the key of the AEAD is
// HChaCha20(key, nonce[0..16]) and its 12-byte nonce 0x00000000 || nonce[16..24]. OpenSSL's
// ChaCha20-Poly1305 opens 1 KB in about four fifths of libsodium's time, 1 MB in a third.
//
// Owned by the Store, which makes one call at a time; a Sealer may move between threads.
// Secrets: each call copies the key, and wipes the copy once the subkey is derived; the subkey
// is wiped as soon as OpenSSL has taken it. The OpenSSL cipher context is kept from call to
// call, but after an operation it holds the subkey and the keystream of the last partial block
// (OpenSSL 3.0; re-keying it clears the key but not that keystream), so every call ends with
// EVP_CIPHER_CTX_reset, which frees the cipher state with OPENSSL_clear_free. That costs about
// 90 ns a record against keeping the state, and leaves nothing of a record between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "store/secrets.h"
#include "store/store_error.h"

struct evp_cipher_ctx_st;

namespace zelk::store {

// Bytes of a sealed value around the ciphertext: the nonce before it and the tag after it.
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

class Sealer {
 public:
  // A Sealer ready for use; Backend when OpenSSL offers no ChaCha20-Poly1305 (a provider
  // configuration without it).
  [[nodiscard]] static std::expected<Sealer, StoreError> create();
  // An empty Sealer, as a moved-from one is: it makes its OpenSSL context at its first call.
  Sealer() = default;
  Sealer(Sealer&& other) noexcept;
  Sealer& operator=(Sealer&& other) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();

  // Seals plaintext under key with ad as associated data into out, which holds kSealOverhead
  // bytes more than plaintext and begins with the nonce; the ciphertext and the tag follow it.
  // False only when OpenSSL fails (out of memory), and out is then wiped past the nonce.
  [[nodiscard]] bool seal(const DbKey& key, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Opens sealed (nonce, ciphertext, tag; at least kSealOverhead bytes) into out, which holds
  // kSealOverhead bytes less. Decrypt when it does not open under key and ad, Backend when
  // OpenSSL fails; either way out is wiped, so no unauthenticated plaintext is left in it.
  [[nodiscard]] std::expected<void, StoreError> open(const DbKey& key,
                                                     std::span<const std::uint8_t> ad,
                                                     std::span<const std::uint8_t> sealed,
                                                     std::span<std::uint8_t> out);

 private:
  explicit Sealer(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  // The context, made now if the Sealer has none; null when OpenSSL cannot make one.
  evp_cipher_ctx_st* context();

  evp_cipher_ctx_st* ctx_ = nullptr;  // no cipher state between calls: reset after each
};

}  // namespace zelk::store
