// Minisign public keys and signatures, and checking a signature over a file, with libsodium.
//
// A signature is trusted only when its key id is the key's, its Ed25519 signature verifies
// over the file ("Ed") or over the file's BLAKE2b-512 digest ("ED"), and the global signature
// verifies over the signature and the trusted comment, so that the comment cannot be changed
// either. Pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "updater/update_error.h"

namespace zelk::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm : std::uint8_t {
  Ed25519,        // "Ed": over the file itself
  Ed25519Hashed,  // "ED": over the file's BLAKE2b-512 digest
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519Hashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is a public-key file as minisign writes it (an "untrusted comment: " line, then the
// key line), or that file's text in standard padded base64, the form of the build setting.
// Fails with PublicKeyInvalid.
[[nodiscard]] std::expected<MinisignPublicKey, UpdateError> parse_public_key(std::string_view text);

// `text` is a signature file as minisign writes it (four lines: "untrusted comment: ...", the
// signature, "trusted comment: ...", the global signature), in standard padded base64, the
// form of the release manifest's "signature". Fails with SignatureInvalid.
[[nodiscard]] std::expected<MinisignSignature, UpdateError> parse_signature(std::string_view text);

// What the release's signer vouches for in the trusted comment, as scripts/sign-release writes
// it: "timestamp:1700000000<TAB>file:zelkora-0.3.0-linux-x86_64.tar.gz<TAB>version:0.3.0".
struct SignedRelease {
  std::string file;
  std::string version;
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// The "file:" and "version:" fields of a trusted comment: fields are separated by tabs, each
// is a name, ":" and a value; other fields (the timestamp) are ignored. SignedReleaseUnnamed
// when either is missing, empty or given twice. Only meaningful once verify_signature has
// shown the comment to be genuine.
[[nodiscard]] std::expected<SignedRelease, UpdateError> parse_signed_release(
    std::string_view trusted_comment);

// KeyMismatch, PackageSignatureInvalid or TrustedCommentInvalid, checked in that order.
[[nodiscard]] std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> file,
                                                                const MinisignSignature& signature,
                                                                const MinisignPublicKey& key);

// The same over the first `size` bytes of the file open as `fd`, read with pread (its offset is
// not used), a block at a time for "ED", mapped for "Ed"; InstallFailed when it cannot be read.
[[nodiscard]] std::expected<void, UpdateError> verify_signature_of_file(
    int fd, std::uint64_t size, const MinisignSignature& signature, const MinisignPublicKey& key);

}  // namespace zelk::updater
