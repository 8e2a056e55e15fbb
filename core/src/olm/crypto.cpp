#include "olm/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#ifdef _WIN32
#include <pthread.h>
#endif

#include <limits>
#include <string>

#include "base/openssl_exit.h"
#include "base/random.h"

namespace zelk::olm::crypto {

namespace {

// Fetching an algorithm is far dearer than using it, so each is fetched once per process and
// kept for its whole life; the fetched objects are immutable and shared between threads.
EVP_KDF* hkdf_algorithm() {
  keep_openssl_at_exit();
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_MAC* hmac_algorithm() {
  keep_openssl_at_exit();
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_CIPHER* aes_cbc_algorithm() {
  keep_openssl_at_exit();
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

char kSha256Name[] = "SHA256";

// Contexts are mutable, so each thread keeps its own. Every use keys its context afresh and
// clears the key right after (HKDF by a reset, HMAC by re-keying with nothing, the cipher by a
// reset), so no key stays behind. The HMAC context keeps its digest, set once, since a digest
// given by name is looked up again on every use.
struct ThreadContexts {
  EVP_KDF_CTX* kdf = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_CIPHER_CTX* cipher = nullptr;
  ThreadContexts() {
    const OSSL_PARAM digest[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_ALG_PARAM_DIGEST, kSha256Name, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF* k = hkdf_algorithm()) kdf = EVP_KDF_CTX_new(k);
    if (EVP_MAC* m = hmac_algorithm()) {
      mac = EVP_MAC_CTX_new(m);
      if (mac != nullptr && EVP_MAC_CTX_set_params(mac, digest) != 1) {
        EVP_MAC_CTX_free(mac);
        mac = nullptr;
      }
    }
    cipher = EVP_CIPHER_CTX_new();
  }
  // Holds no contexts, for a thread that cannot keep its own.
  struct Empty {};
  explicit ThreadContexts(Empty) {}
  ~ThreadContexts() {
    EVP_KDF_CTX_free(kdf);
    EVP_MAC_CTX_free(mac);
    EVP_CIPHER_CTX_free(cipher);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

#ifdef _WIN32
// With the Windows toolchain's emulated thread-local storage, a thread_local object's
// destructor runs after that storage has been freed at thread exit, so it would free contexts
// read from freed memory. The contexts live on the heap instead, behind a thread key whose
// destructor is handed the pointer itself. When no key can be had, every use fails cleanly.
void free_contexts(void* p) {
  delete static_cast<ThreadContexts*>(p);
}

ThreadContexts& contexts() {
  static ThreadContexts none{ThreadContexts::Empty{}};
  static pthread_key_t key;
  static const bool have_key = pthread_key_create(&key, free_contexts) == 0;
  if (!have_key) return none;
  if (void* mine = pthread_getspecific(key)) return *static_cast<ThreadContexts*>(mine);
  auto* made = new ThreadContexts;
  if (pthread_setspecific(key, made) != 0) {
    delete made;
    return none;
  }
  return *made;
}
#else
ThreadContexts& contexts() {
  thread_local ThreadContexts ctx;
  return ctx;
}
#endif

void* mutable_ptr(const void* p) {
  return const_cast<void*>(p);
}

bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

Secret32 random_secret() {
  Secret32 s;
  random_fill(s.bytes);
  return s;
}

Key32 x25519_public(const Secret32& secret) {
  ensure_sodium();
  Key32 pub;
  crypto_scalarmult_base(pub.data(), secret.data());
  return pub;
}

std::expected<Secret32, OlmError> x25519(const Secret32& secret, const Key32& peer) {
  ensure_sodium();
  Secret32 shared;
  // libsodium refuses exactly the small-order points, whose result would be all zero.
  if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0)
    return std::unexpected(OlmError::NonContributoryKey);
  return shared;
}

std::expected<void, OlmError> hkdf_sha256(ByteSpan salt, ByteSpan ikm, std::string_view info,
                                          std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = contexts().kdf;
  if (ctx == nullptr) return std::unexpected(OlmError::CryptoFailure);
  // The RFC's default salt, a string of zeros as long as the hash, given explicitly: OpenSSL
  // skips an empty salt parameter, and no derivation should hang on what the context held.
  static const std::uint8_t kZeroSalt[32] = {};
  if (salt.empty()) salt = kZeroSalt;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutable_ptr(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutable_ptr(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutable_ptr(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Resetting cleanses the context's copies of key and salt, and forgets the digest too.
  EVP_KDF_CTX_reset(ctx);
  if (ok != 1) return std::unexpected(OlmError::CryptoFailure);
  return {};
}

std::expected<Secret32, OlmError> hmac_sha256(ByteSpan key, ByteSpan data) {
  EVP_MAC_CTX* ctx = contexts().mac;
  if (ctx == nullptr) return std::unexpected(OlmError::CryptoFailure);
  static const std::uint8_t kEmptyKey = 0;
  Secret32 out;
  std::size_t len = 0;
  const bool ok =
      EVP_MAC_init(ctx, key.empty() ? &kEmptyKey : key.data(), key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
      EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Re-keying with nothing leaves no trace of the key in the thread's context.
  static const std::uint8_t kBlank[32] = {};
  EVP_MAC_init(ctx, kBlank, sizeof kBlank, nullptr);
  if (!ok) return std::unexpected(OlmError::CryptoFailure);
  return out;
}

namespace {

std::expected<Bytes, OlmError> aes_cbc(const Secret32& key, const Secret<16>& iv, ByteSpan in,
                                       int encrypt) {
  EVP_CIPHER* cipher = aes_cbc_algorithm();
  EVP_CIPHER_CTX* ctx = contexts().cipher;
  if (cipher == nullptr || ctx == nullptr || !fits_int(in.size() + 16))
    return std::unexpected(OlmError::CryptoFailure);
  Bytes out(in.size() + 16);
  int len1 = 0;
  int len2 = 0;
  const bool init = EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.data(), encrypt, nullptr) == 1;
  const bool update =
      init && EVP_CipherUpdate(ctx, out.data(), &len1, in.data(), static_cast<int>(in.size())) == 1;
  const bool final = update && EVP_CipherFinal_ex(ctx, out.data() + len1, &len2) == 1;
  EVP_CIPHER_CTX_reset(ctx);
  if (!init || !update) return std::unexpected(OlmError::CryptoFailure);
  if (!final) {
    wipe(out);
    return std::unexpected(encrypt ? OlmError::CryptoFailure : OlmError::BadMessageMac);
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

}  // namespace

std::expected<Bytes, OlmError> aes256_cbc_encrypt(const Secret32& key, const Secret<16>& iv,
                                                  ByteSpan plaintext) {
  return aes_cbc(key, iv, plaintext, 1);
}

std::expected<Bytes, OlmError> aes256_cbc_decrypt(const Secret32& key, const Secret<16>& iv,
                                                  ByteSpan ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0)
    return std::unexpected(OlmError::BadMessageFormat);
  return aes_cbc(key, iv, ciphertext, 0);
}

std::array<std::uint8_t, 32> sha256(ByteSpan data) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Ed25519KeyPair ed25519_from_seed(const Secret32& seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

std::expected<Key32, OlmError> ed25519_public_from_expanded(const Secret<64>& key) {
  ensure_sodium();
  Key32 pub;
  if (crypto_scalarmult_ed25519_base_noclamp(pub.data(), key.data()) != 0)
    return std::unexpected(OlmError::BadPickle);
  return pub;
}

std::array<std::uint8_t, 64> ed25519_sign(const Secret<64>& secret_key, ByteSpan message) {
  ensure_sodium();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_key.data());
  return sig;
}

bool ed25519_verify(const Key32& public_key, ByteSpan message,
                    std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace zelk::olm::crypto
