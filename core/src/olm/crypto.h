// The primitives under the Olm protocol, each a thin adapter over libsodium (X25519, Ed25519,
// SHA-256) or OpenSSL 3 (HKDF-SHA256, HMAC-SHA256, AES-256-CBC). Library failures become
// OlmError values here and nowhere else; outputs that are secrets come back as Secret values.
// Internal to zelk::olm. Safe from any thread (OpenSSL contexts are per thread).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "base/ids.h"
#include "olm/error.h"
#include "olm/secret.h"

namespace zelk::olm::crypto {

using ByteSpan = std::span<const std::uint8_t>;

// A fresh Curve25519 private key from the program's secure random source.
[[nodiscard]] Secret32 random_secret();

[[nodiscard]] Key32 x25519_public(const Secret32& secret);
// NonContributoryKey when the peer's key is of small order, so the result would be all zero.
[[nodiscard]] std::expected<Secret32, OlmError> x25519(const Secret32& secret, const Key32& peer);

// Fills `out` (at most 255 * 32 bytes). An empty salt is the RFC's string of zeros.
[[nodiscard]] std::expected<void, OlmError> hkdf_sha256(ByteSpan salt, ByteSpan ikm,
                                                        std::string_view info,
                                                        std::span<std::uint8_t> out);
[[nodiscard]] std::expected<Secret32, OlmError> hmac_sha256(ByteSpan key, ByteSpan data);

// PKCS#7 padded CBC. Decryption fails with BadMessageMac on bad padding.
[[nodiscard]] std::expected<Bytes, OlmError> aes256_cbc_encrypt(const Secret32& key,
                                                                const Secret<16>& iv,
                                                                ByteSpan plaintext);
[[nodiscard]] std::expected<Bytes, OlmError> aes256_cbc_decrypt(const Secret32& key,
                                                                const Secret<16>& iv,
                                                                ByteSpan ciphertext);

std::array<std::uint8_t, 32> sha256(ByteSpan data);

struct Ed25519KeyPair {
  Key32 public_key;
  Secret<64> secret_key;  // libsodium's form: seed followed by the public key
};
[[nodiscard]] Ed25519KeyPair ed25519_from_seed(const Secret32& seed);
// Public key of an expanded secret key (clamped scalar followed by the nonce prefix).
[[nodiscard]] std::expected<Key32, OlmError> ed25519_public_from_expanded(const Secret<64>& key);
[[nodiscard]] std::array<std::uint8_t, 64> ed25519_sign(const Secret<64>& secret_key,
                                                        ByteSpan message);
[[nodiscard]] bool ed25519_verify(const Key32& public_key, ByteSpan message,
                                  std::span<const std::uint8_t, 64> signature);

}  // namespace zelk::olm::crypto
