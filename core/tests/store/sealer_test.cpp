// The store's seal against libsodium's own XChaCha20-Poly1305-IETF, which wrote every store
// before it: the same bytes for the same nonce in both directions, over a table of plaintext and
// associated-data lengths, and every altered input refused with nothing left in the output.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "store/sealer.h"
#include "support/openssl_exit_testing.h"

namespace zelk::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The lengths sit on and beside the 16-byte blocks of Poly1305 and the 64-byte blocks of ChaCha20,
// where padding and counter mistakes would show. Zero and 100000 cover the empty and the long
// case.
constexpr std::size_t kPlainLengths[] = {0, 1, 15, 16, 63, 64, 65, 1023, 1024, 4096, 100000};
// Associated data is padded to 16 bytes for the tag, hence lengths below, at and above 16.
constexpr std::size_t kAdLengths[] = {0, 1, 7, 13, 16, 17, 64};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  // Wraps modulo 256. The i / 7 term keeps the bytes from repeating every 256 positions: byte 256
  // is seed + 36, where i * 31 alone would give seed again, so blocks mixed up in a long text are
  // noticed.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 7);
  return b;
}

DbKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  const Bytes p = pattern(bytes.size(), seed);
  std::copy(p.begin(), p.end(), bytes.begin());
  return DbKey(bytes);
}

// An empty vector may have a null data(). This gives the C functions a valid address instead; with
// length 0 nothing is read from it.
const std::uint8_t* data_or_dummy(const Bytes& b) {
  static const std::uint8_t kNone = 0;
  return b.empty() ? &kNone : b.data();
}

// nonce || ciphertext || tag, sealed by libsodium alone.
Bytes libsodium_seal(const DbKey& key, const Bytes& nonce, const Bytes& ad, const Bytes& plain) {
  ensure_sodium();
  // For 10 bytes of plaintext that is 24 + 10 + 16 = 50. The nonce is copied to the front, and
  // libsodium writes the ciphertext and tag behind it.
  Bytes out(kNonceBytes + plain.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                out.data() + kNonceBytes, &written, data_or_dummy(plain), plain.size(),
                data_or_dummy(ad), ad.size(), nullptr, nonce.data(), key.bytes().data()),
            0);
  EXPECT_EQ(written, plain.size() + kTagBytes);
  return out;
}

std::optional<Bytes> libsodium_open(const DbKey& key, const Bytes& ad, const Bytes& sealed) {
  // The extra byte keeps data() usable when the plaintext is empty; resize() drops it again. The
  // sealed value must be at least kSealOverhead long, or the subtraction wraps.
  Bytes out(sealed.size() - kSealOverhead + 1);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &length, nullptr, sealed.data() + kNonceBytes, sealed.size() - kNonceBytes,
          data_or_dummy(ad), ad.size(), sealed.data(), key.bytes().data()) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

Bytes our_seal(Sealer& sealer, const DbKey& key, const Bytes& nonce, const Bytes& ad,
               const Bytes& plain) {
  Bytes out(kNonceBytes + plain.size() + kTagBytes);
  // The nonce has to be in the output before the call: seal() uses the one it finds there and
  // fills in the rest. That lets the tests fix the nonce and compare whole results.
  std::copy(nonce.begin(), nonce.end(), out.begin());
  EXPECT_TRUE(sealer.seal(key, ad, plain, out));
  return out;
}

// What our open gives, and whether it left anything in the output on a refusal.
struct Opened {
  std::expected<void, StoreError> result;
  Bytes out;
};
Opened our_open(Sealer& sealer, const DbKey& key, const Bytes& ad, const Bytes& sealed) {
  // Filled beforehand, so that a refusal is seen to wipe it.
  Opened opened{{}, Bytes(sealed.size() - kSealOverhead, 0xa5)};
  // The output has exactly the plaintext's size, which open() insists on.
  opened.result = sealer.open(key, ad, sealed, opened.out);
  return opened;
}

bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

Sealer make_sealer() {
  auto sealer = Sealer::create();
  EXPECT_TRUE(sealer.has_value()) << display_store_error(sealer.error());
  return sealer ? std::move(*sealer) : Sealer{};
}

TEST(Sealer, SealsAndOpensExactlyAsLibsodium) {
  Sealer sealer = make_sealer();
  std::uint8_t seed = 0;
  for (std::size_t plain_length : kPlainLengths) {
    for (std::size_t ad_length : kAdLengths) {
      SCOPED_TRACE("plaintext " + std::to_string(plain_length) + ", associated data " +
                   std::to_string(ad_length));
      // A different seed for each of the 77 pairs, so key, nonce and texts change together and a
      // state carried over from the previous round would give wrong bytes.
      ++seed;
      const DbKey key = key_of(seed);
      const Bytes nonce = pattern(kNonceBytes, static_cast<std::uint8_t>(seed * 3));
      const Bytes ad = pattern(ad_length, static_cast<std::uint8_t>(seed * 5));
      const Bytes plain = pattern(plain_length, static_cast<std::uint8_t>(seed * 7));

      const Bytes ours = our_seal(sealer, key, nonce, ad, plain);
      const Bytes theirs = libsodium_seal(key, nonce, ad, plain);
      EXPECT_EQ(ours, theirs) << "the same nonce gives the same bytes";
      // Both directions are needed: libsodium reads what we seal, and below we open what it
      // sealed, as in stores that already exist.
      EXPECT_EQ(libsodium_open(key, ad, ours), plain);

      const Opened opened = our_open(sealer, key, ad, theirs);
      ASSERT_TRUE(opened.result.has_value()) << display_store_error(opened.result.error());
      EXPECT_EQ(opened.out, plain);
    }
  }
}

TEST(Sealer, EveryFlippedBitAndEveryOtherPrefixOrKeyIsRefusedAndLeavesNothing) {
  Sealer sealer = make_sealer();
  const DbKey key = key_of(9);
  const Bytes ad = {'t', 'h', 'r', 'e', 'a', 'd', 's'};
  // Shorter lengths than above, since each sealed byte costs eight opens: 1024 bytes and the
  // overhead of 40 make 8512.
  for (std::size_t plain_length : {0u, 1u, 64u, 65u, 1024u}) {
    SCOPED_TRACE("plaintext " + std::to_string(plain_length));
    const Bytes sealed = libsodium_seal(key, pattern(kNonceBytes, 3), ad, pattern(plain_length, 4));
    // The unaltered value opens, so the refusals below come from the change alone.
    ASSERT_TRUE(our_open(sealer, key, ad, sealed).result.has_value());

    // Nonce, ciphertext and tag: every bit of the sealed value.
    for (std::size_t at = 0; at < sealed.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes changed = sealed;
        changed[at] = static_cast<std::uint8_t>(changed[at] ^ (1u << bit));
        const Opened opened = our_open(sealer, key, ad, changed);
        // A refusal must also have wiped the 0xa5 filling, so a caller that overlooks the error
        // finds no plaintext that failed its check. The failure message names the exact bit.
        if (opened.result.has_value() || !all_zero(opened.out)) {
          ADD_FAILURE() << "byte " << at << " bit " << bit;
        }
        if (!opened.result.has_value()) {
          EXPECT_EQ(opened.result.error(), StoreError::decrypt());
        }
      }
    }

    // Empty, one character short, with a NUL added, a different word, and a different case: the
    // prefix must match in length and in each byte.
    const Bytes other_prefixes[] = {{},
                                    {'t', 'h', 'r', 'e', 'a', 'd'},
                                    {'t', 'h', 'r', 'e', 'a', 'd', 's', 0},
                                    {'s', 'p', 'a', 'c', 'e', 's'},
                                    {'T', 'h', 'r', 'e', 'a', 'd', 's'}};
    for (const Bytes& other : other_prefixes) {
      const Opened opened = our_open(sealer, key, other, sealed);
      EXPECT_EQ(opened.result, std::unexpected(StoreError::decrypt()));
      EXPECT_TRUE(all_zero(opened.out));
    }
    const Opened wrong_key = our_open(sealer, key_of(10), ad, sealed);
    EXPECT_EQ(wrong_key.result, std::unexpected(StoreError::decrypt()));
    EXPECT_TRUE(all_zero(wrong_key.out));
    // A refusal leaves the context as good as new.
    EXPECT_TRUE(our_open(sealer, key, ad, sealed).result.has_value());
  }
}

TEST(Sealer, OutputOfTheWrongSizeIsRefused) {
  Sealer sealer = make_sealer();
  const DbKey key = key_of(1);
  const Bytes ad = {'a'};
  const Bytes sealed = libsodium_seal(key, pattern(kNonceBytes, 1), ad, pattern(10, 2));
  // One byte less than the 10 the sealed value holds.
  Bytes short_out(9);
  EXPECT_EQ(sealer.open(key, ad, sealed, short_out), std::unexpected(StoreError::decrypt()));
  // One byte below the overhead, where computing the plaintext size without a check would wrap to
  // a huge number.
  Bytes too_short_to_be_sealed(kSealOverhead - 1);
  Bytes none;
  EXPECT_EQ(sealer.open(key, ad, too_short_to_be_sealed, none),
            std::unexpected(StoreError::decrypt()));
  Bytes wrong_seal_size(kSealOverhead + 9);
  // Sealing 10 bytes needs the overhead and 10, one more than is given.
  EXPECT_FALSE(sealer.seal(key, ad, pattern(10, 2), wrong_seal_size));
}

TEST(Sealer, EmptyAndMovedFromSealersWorkToo) {
  const DbKey key = key_of(2);
  const Bytes nonce = pattern(kNonceBytes, 8);
  const Bytes ad = {'x'};
  const Bytes plain = pattern(100, 6);
  const Bytes want = libsodium_seal(key, nonce, ad, plain);

  // A default-constructed sealer, not made by create(), must still give the same bytes.
  Sealer empty;
  EXPECT_EQ(our_seal(empty, key, nonce, ad, plain), want);
  Sealer made = make_sealer();
  Sealer moved = std::move(made);
  EXPECT_EQ(our_seal(moved, key, nonce, ad, plain), want);
  // Using made after the move is intended: a moved-from sealer has to go on working.
  EXPECT_EQ(our_seal(made, key, nonce, ad, plain), want);
  // Move assignment onto a sealer that has been used since it was moved from.
  made = std::move(moved);
  const Opened opened = our_open(made, key, ad, want);
  EXPECT_TRUE(opened.result.has_value());
  EXPECT_EQ(opened.out, plain);
}

// The store is opened before the relay client, so sealing is the program's first use of OpenSSL;
// a listener thread may still be inside OpenSSL when the program exits.
TEST(SealerDeathTest, SealingFirstKeepsOpenSslAtExit) {
  test::expect_no_openssl_cleanup_at_exit([] {
    // Created inside the function, so that OpenSSL's first use here comes from the sealer, as it
    // does in the program.
    Sealer sealer = make_sealer();
    const Bytes plain = pattern(10, 1);
    Bytes out(plain.size() + kSealOverhead);
    EXPECT_TRUE(sealer.seal(key_of(1), {}, plain, out));
  });
}

}  // namespace
}  // namespace zelk::store
