// The primitive adapters under the protocol, against the published test vectors of their
// standards (RFC 5869, RFC 4231, RFC 7748, RFC 8032, NIST SP 800-38A).
#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "olm/crypto.h"
#include "support/openssl_exit_testing.h"

namespace zelk::olm {
namespace {

// The decoded result is dereferenced unchecked, so the argument must be valid hex; it is meant for
// literals written in this test, not for computed input.
Bytes hex(std::string_view text) {
  return *hex_decode(text);
}
// Copies as many bytes as the text decodes to, with no length check, so the text must hold exactly
// 2 * N digits: 64 for Secret<32>, 32 for Secret<16>. Longer text would write past the array.
template <std::size_t N>
Secret<N> secret_hex(std::string_view text) {
  const Bytes b = hex(text);
  Secret<N> s;
  std::copy(b.begin(), b.end(), s.bytes.begin());
  return s;
}
// Public-key counterpart of secret_hex, with the same rule: exactly 64 digits.
Key32 key_hex(std::string_view text) {
  Key32 k;
  const Bytes b = hex(text);
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(CryptoVectors, HkdfSha256) {
  struct Case {
    const char* name;
    Bytes ikm, salt;
    std::string info;
    std::string okm;
  };
  std::string info1;
  // The ten info bytes 0xf0 to 0xf9 are not printable text, but info is a std::string, so they are
  // appended one by one.
  for (int i = 0xf0; i <= 0xf9; ++i) info1 += static_cast<char>(i);
  const Case cases[] = {
      {"RFC 5869 case 1", Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), info1,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"RFC 5869 case 3, no salt or info",
       Bytes(22, 0x0b),
       {},
       "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 42 bytes is more than one SHA-256 output, so the expand step has to run twice: 32 bytes from
    // the first round and 10 from the second.
    Bytes out(42);
    // The salt goes before the key material here, the reverse of the field order in Case. Both are
    // byte strings, so swapping them would still compile and only the expected output would show
    // it.
    ASSERT_TRUE(crypto::hkdf_sha256(c.salt, c.ikm, c.info, out).has_value());
    EXPECT_EQ(hex_encode(out), c.okm);
  }
  // An empty salt is the same as HashLen zero bytes, as the protocol relies on.
  Bytes a(32), b(32);
  ASSERT_TRUE(crypto::hkdf_sha256({}, Bytes(32, 7), "OLM_ROOT", a).has_value());
  ASSERT_TRUE(crypto::hkdf_sha256(Bytes(32, 0), Bytes(32, 7), "OLM_ROOT", b).has_value());
  EXPECT_EQ(a, b);
}

// The keys cover both ways HMAC prepares a key for its 64-byte block: 20 and 4 bytes are padded
// with zeros, while 131 bytes are first hashed down to 32.
TEST(CryptoVectors, HmacSha256) {
  struct Case {
    const char* name;
    Bytes key, data;
    const char* mac;
  };
  const Case cases[] = {
      {"RFC 4231 case 1", Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 6, key longer than a block", Bytes(131, 0xaa),
       text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = crypto::hmac_sha256(c.key, c.data);
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex_encode(mac->bytes), c.mac);
  }
}

// The secrets are given unclamped, so the vectors also pin the clamping: Alice's first byte 0x77
// acts as 0x70 and her last byte 0x2a as 0x6a. Each side then combines its own secret with the
// other's public key, and both must reach the same value.
TEST(CryptoVectors, X25519) {
  const auto alice =
      secret_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob =
      secret_hex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const Key32 alice_pub = crypto::x25519_public(alice);
  const Key32 bob_pub = crypto::x25519_public(bob);
  EXPECT_EQ(hex_encode(alice_pub.bytes),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob_pub.bytes),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_encode(crypto::x25519(alice, bob_pub)->bytes), shared);
  EXPECT_EQ(hex_encode(crypto::x25519(bob, alice_pub)->bytes), shared);
}

TEST(CryptoVectors, X25519RefusesSmallOrderPoints) {
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Any secret will do, because a clamped scalar is a multiple of 8 and so takes every small-order
  // point to the all-zero result.
  const Secret32 ours = crypto::random_secret();
  for (const char* point : small_order) {
    SCOPED_TRACE(point);
    auto r = crypto::x25519(ours, key_hex(point));
    // Stops the test here if a value came back, since error() may only be read when there is none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), OlmError::NonContributoryKey);
  }
}

TEST(CryptoVectors, Aes256Cbc) {
  // NIST SP 800-38A F.2.5, first two blocks; PKCS#7 adds one whole block of padding.
  const auto key =
      secret_hex<32>("603e01f07fb708a8cd9928c3910cfcdb4f14896a908d0f7920f142acd9071d5f");
  const auto iv = secret_hex<16>("009e604a6e419cd6a010ed980eea3d8a");
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto ct = crypto::aes256_cbc_encrypt(key, iv, plain);
  ASSERT_TRUE(ct.has_value());
  // The 32 plaintext bytes fill two blocks exactly, so the padding is a third block of sixteen
  // 0x10 bytes: 32 + 16 = 48.
  ASSERT_EQ(ct->size(), 48u);
  // Only the first two blocks are compared, as the published vector has no padding block. The
  // decryption below covers the third.
  EXPECT_EQ(hex_encode(std::span(*ct).first(32)),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  EXPECT_EQ(crypto::aes256_cbc_decrypt(key, iv, *ct), plain);

  struct Bad {
    const char* name;
    Bytes ciphertext;
    OlmError want;
  };
  // In CBC, a bit flipped in one ciphertext block flips the same bit in the next plaintext block.
  // Byte 31 ends block two, so the final padding byte goes from 0x10 to 0x11, which is 17 and more
  // than a block can hold.
  Bytes wrong_padding = *ct;
  wrong_padding[31] ^= 0x01;  // changes the last plaintext byte, the padding length
  // Wrong lengths (0 and 47 bytes) are format errors; whole blocks with wrong padding are reported
  // as BadMessageMac instead.
  const Bad bad[] = {
      {"empty", {}, OlmError::BadMessageFormat},
      {"not whole blocks", Bytes(ct->begin(), ct->end() - 1), OlmError::BadMessageFormat},
      {"bad padding", wrong_padding, OlmError::BadMessageMac},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = crypto::aes256_cbc_decrypt(key, iv, b.ciphertext);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.want);
  }
}

TEST(CryptoVectors, Ed25519) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const auto seed =
      secret_hex<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  const auto kp = crypto::ed25519_from_seed(seed);
  EXPECT_EQ(hex_encode(kp.public_key.bytes),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, with no random input, which is why the signature can be
  // compared with fixed bytes.
  const auto sig = crypto::ed25519_sign(kp.secret_key, {});
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(kp.public_key, {}, sig));
  const Bytes other = text("x");
  EXPECT_FALSE(crypto::ed25519_verify(kp.public_key, other, sig));
}

TEST(CryptoVectors, Sha256) {
  EXPECT_EQ(hex_encode(crypto::sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every kind keeps its text; a kind added without one does not compile.
TEST(OlmError, TextsInDeclarationOrder) {
  // The position in this array is the numeric value of the kind, so reordering either the enum or
  // the texts makes the test fail.
  constexpr std::string_view kTexts[] = {
      "unsupported message version",
      "the message could not be decoded",
      "the message could not be authenticated",
      "the message names an unknown one-time key",
      "the message key for this index is no longer held (already used or dropped)",
      "bad signature",
      "invalid base64",
      "invalid account key",
      "the pickle could not be read",
      "a Diffie-Hellman step gave a non-contributory (all-zero) shared secret",
      "the pre-key message belongs to another session",
      "the pre-key message was made by another identity key than the one expected",
      "the message uses a ratchet key this session cannot follow",
      "too many messages were skipped on one chain",
      "a cryptographic library call failed",
      "this form of signing key cannot sign",
  };
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(display_olm_error(static_cast<OlmError>(i)), kTexts[i]);
  }
  // One past the last text, value 16, must give an empty string. A new kind appended with its own
  // text therefore fails here until kTexts gets an entry too.
  EXPECT_EQ(display_olm_error(static_cast<OlmError>(std::size(kTexts))), "");
}

// Whichever primitive runs first in the process, OpenSSL's clean-up at exit stays off: a relay
// client's listener thread may still be inside OpenSSL when the program exits.
TEST(CryptoDeathTest, EachFirstUseKeepsOpenSslAtExit) {
  // Googletest runs suites whose names end in DeathTest ahead of the others, so the vector tests
  // above have not yet used OpenSSL in this process.
  struct Case {
    const char* name;
    std::function<bool()> use;
  };
  // Fixed digits instead of random_secret, so that no crypto:: call comes before the primitive
  // under test.
  const Secret32 key = secret_hex<32>(std::string(64, '1'));
  const Secret<16> iv = secret_hex<16>(std::string(32, '2'));
  // Building the table runs no primitive; each lambda does its work only when called.
  const Case cases[] = {
      {"HKDF",
       [] {
         std::array<std::uint8_t, 32> out{};
         return crypto::hkdf_sha256({}, text("ikm"), "info", out).has_value();
       }},
      {"HMAC", [] { return crypto::hmac_sha256(text("key"), text("data")).has_value(); }},
      {"AES-CBC", [&] { return crypto::aes256_cbc_encrypt(key, iv, text("plain")).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is checked inside the callback, so a primitive that failed does not pass as a
    // first use.
    test::expect_no_openssl_cleanup_at_exit([&] { EXPECT_TRUE(c.use()); });
  }
}

}  // namespace
}  // namespace zelk::olm
