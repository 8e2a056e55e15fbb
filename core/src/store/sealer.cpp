#include "store/sealer.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/openssl_exit.h"
#include "base/random.h"
#include "base/wipe.h"

namespace zelk::store {
namespace {

static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(DbKey::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(DbKey::kSize == crypto_core_hchacha20_KEYBYTES);
static_assert(crypto_core_hchacha20_OUTPUTBYTES == 32);

// The nonce's first 16 bytes make the subkey; its last 8 end the 12-byte nonce of the AEAD.
constexpr std::size_t kSubkeyInput = crypto_core_hchacha20_INPUTBYTES;
constexpr std::size_t kAeadNonceBytes = 12;
static_assert(kNonceBytes - kSubkeyInput + 4 == kAeadNonceBytes);

// The algorithm is fetched once per process and kept for its whole life: fetching is far
// dearer than using it, and the fetched object is immutable and shared between threads.
EVP_CIPHER* chacha20_poly1305() {
  keep_openssl_at_exit();
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// The key and nonce of the AEAD for one value. Wiped when it goes.
struct AeadKey {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};

  AeadKey(const DbKey& db_key, std::span<const std::uint8_t> nonce24) {
    std::array<std::uint8_t, DbKey::kSize> copy{};
    std::copy(db_key.bytes().begin(), db_key.bytes().end(), copy.begin());
    crypto_core_hchacha20(key.data(), nonce24.data(), copy.data(), nullptr);
    wipe(copy.data(), copy.size());
    std::copy(nonce24.begin() + kSubkeyInput, nonce24.end(), nonce.begin() + 4);
  }
  ~AeadKey() { wipe(key.data(), key.size()); }
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;
};

// EVP takes lengths as int: longer inputs are fed in chunks. A null out feeds associated data.
using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
bool update_all(Update update, EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in,
                std::uint8_t* out) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  static_assert(kChunk <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    const int chunk = static_cast<int>(std::min(kChunk, in.size() - at));
    int written = 0;
    if (update(ctx, out == nullptr ? nullptr : out + at, &written, in.data() + at, chunk) != 1 ||
        (out != nullptr && written != chunk)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<Sealer, StoreError> Sealer::create() {
  ensure_sodium();
  Sealer sealer;
  if (sealer.context() == nullptr) {
    ERR_clear_error();
    return std::unexpected(StoreError::backend("OpenSSL offers no ChaCha20-Poly1305"));
  }
  return sealer;
}

Sealer::Sealer(Sealer&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sealer& Sealer::operator=(Sealer&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sealer::~Sealer() {
  EVP_CIPHER_CTX_free(ctx_);
}

EVP_CIPHER_CTX* Sealer::context() {
  if (ctx_ == nullptr && chacha20_poly1305() != nullptr) ctx_ = EVP_CIPHER_CTX_new();
  return ctx_;
}

bool Sealer::seal(const DbKey& key, std::span<const std::uint8_t> ad,
                  std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = context();
  if (ctx == nullptr || out.size() != plaintext.size() + kSealOverhead) return false;
  std::uint8_t* const ciphertext = out.data() + kNonceBytes;
  std::uint8_t* const tag = ciphertext + plaintext.size();
  bool ok = false;
  {
    const AeadKey aead(key, out.first(kNonceBytes));
    ok = EVP_EncryptInit_ex2(ctx, chacha20_poly1305(), aead.key.data(), aead.nonce.data(),
                             nullptr) == 1;
  }
  int final_bytes = 0;
  ok = ok && update_all(EVP_EncryptUpdate, ctx, ad, nullptr) &&
       update_all(EVP_EncryptUpdate, ctx, plaintext, ciphertext) &&
       EVP_EncryptFinal_ex(ctx, tag, &final_bytes) == 1 && final_bytes == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  EVP_CIPHER_CTX_reset(ctx);
  if (!ok) {
    wipe(ciphertext, plaintext.size() + kTagBytes);
    ERR_clear_error();
  }
  return ok;
}

std::expected<void, StoreError> Sealer::open(const DbKey& key, std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> sealed,
                                             std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = context();
  if (ctx == nullptr) {
    ERR_clear_error();
    return std::unexpected(StoreError::backend("OpenSSL offers no ChaCha20-Poly1305"));
  }
  if (sealed.size() < kSealOverhead || out.size() != sealed.size() - kSealOverhead) {
    return std::unexpected(StoreError::decrypt());
  }
  const auto ciphertext = sealed.subspan(kNonceBytes, out.size());
  // The expected tag goes in with the key, which spares a control call of its own; EVP takes
  // it through a pointer to mutable bytes.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag.begin());
  const std::array<OSSL_PARAM, 2> params = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  bool ok = false;
  {
    const AeadKey aead(key, sealed.first(kNonceBytes));
    ok = EVP_DecryptInit_ex2(ctx, chacha20_poly1305(), aead.key.data(), aead.nonce.data(),
                             params.data()) == 1;
  }
  ok = ok && update_all(EVP_DecryptUpdate, ctx, ad, nullptr) &&
       update_all(EVP_DecryptUpdate, ctx, ciphertext, out.data());
  // Only a failed tag check fails the final step once everything before it went well. It
  // writes nothing, but takes a place to write to, which an empty out may not have.
  std::array<std::uint8_t, kTagBytes> spare{};
  int final_bytes = 0;
  const bool authentic =
      ok && EVP_DecryptFinal_ex(ctx, spare.data(), &final_bytes) == 1 && final_bytes == 0;
  EVP_CIPHER_CTX_reset(ctx);
  if (authentic) return {};
  wipe(out.data(), out.size());
  ERR_clear_error();
  return std::unexpected(ok ? StoreError::decrypt()
                            : StoreError::backend("ChaCha20-Poly1305 failed in OpenSSL"));
}

}  // namespace zelk::store
