/*
 * Parses minisign keys and signatures and verifies a package held in memory or open as a file. The
 * parsers peel off the base64 layers, split the text into lines and copy fixed-size fields out of
 * the decoded bytes. Both verify functions go through `check_key`, then give `check_signatures`
 * the package itself or its digest, as the signature's algorithm asks. `parse_signed_release` does
 * no verification, so its input has to be a trusted comment that already passed one.
 */
#include "updater/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace zelk::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Far more than any key or signature file; a larger text is refused before it is decoded.
constexpr std::size_t kMaxFileText = 8192;

// Decodes the whole text or nothing. Line breaks and spaces are not skipped, so even a trailing
// newline is refused. An empty text gives an empty vector, not a failure; callers catch that by
// checking sizes or lines.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Room for every full group of four characters plus a spare three bytes: the 56 characters of a
  // key line get 45 bytes and fill 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium reports where it stopped instead of failing on leftover
  // characters, so the comparison with the end of the text is what refuses them.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a key or signature file: "\n" ends a line, a "\r" before it is dropped, and
// the empty line after the final line break is not one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

UpdateError key_error(std::string detail) {
  return {UpdateErrorKind::PublicKeyInvalid, std::move(detail)};
}
UpdateError signature_error(std::string detail) {
  return {UpdateErrorKind::SignatureInvalid, std::move(detail)};
}

std::expected<MinisignPublicKey, UpdateError> parse_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(key_error("expected a comment line and a key line"));
  const auto raw = decode_base64(lines[1]);
  // Two bytes of algorithm, eight of key id and 32 of key, 42 in all. The exact size is what makes
  // the fixed offsets below valid.
  if (!raw || raw->size() != 2 + 8 + 32)
    return std::unexpected(key_error("the key line is not a minisign key"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(key_error("not an Ed25519 key"));
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

}  // namespace

std::expected<MinisignPublicKey, UpdateError> parse_public_key(std::string_view text) {
  if (text.size() > kMaxFileText) return std::unexpected(key_error("too long"));
  // Tells the two forms apart: the prefix contains spaces and a colon, which standard base64 never
  // does.
  if (text.starts_with(kUntrustedPrefix)) return parse_key_file(text);
  const auto file = decode_base64(text);
  if (!file) return std::unexpected(key_error("not standard base64"));
  return parse_key_file(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<MinisignSignature, UpdateError> parse_signature(std::string_view text) {
  if (text.size() > kMaxFileText) return std::unexpected(signature_error("too long"));
  const auto file = decode_base64(text);
  if (!file) return std::unexpected(signature_error("not standard base64"));
  // The views point into `file`, which therefore stays alive until the fields have been copied
  // out.
  const auto lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 4) return std::unexpected(signature_error("expected four lines"));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(signature_error("the first line is not an untrusted comment"));
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(signature_error("the third line is not a trusted comment"));

  MinisignSignature sig;
  const auto raw = decode_base64(lines[1]);
  // 74 bytes: two of algorithm, eight of key id and 64 of signature.
  if (!raw || raw->size() != 2 + 8 + 64)
    return std::unexpected(signature_error("the signature line is not a minisign signature"));
  // The two algorithms differ only in the case of the second letter; this choice decides whether
  // the package or its digest is verified.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.algorithm = SignatureAlgorithm::Ed25519;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.algorithm = SignatureAlgorithm::Ed25519Hashed;
  else
    return std::unexpected(signature_error("unknown signature algorithm"));
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());

  // Kept exactly as it stands after the prefix, without trimming, because these bytes are part of
  // what the global signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected(signature_error("the global signature line is not a signature"));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<SignedRelease, UpdateError> parse_signed_release(std::string_view trusted_comment) {
  std::optional<std::string> file;
  std::optional<std::string> version;
  std::size_t start = 0;
  // `<=` lets an empty comment, or the empty field after a final tab, go through once; `start`
  // ends up one past the size and stops the loop.
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find('\t', start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = field.find(':');
    // A field without a colon is skipped, not refused.
    if (colon == std::string_view::npos) continue;
    // The first colon divides name from value, so "file:a:b" names the file "a:b".
    const std::string_view name = field.substr(0, colon);
    std::optional<std::string>* slot = name == "file"      ? &file
                                       : name == "version" ? &version
                                                           : nullptr;
    if (slot == nullptr) continue;
    // A repeat is refused even if both values agree or the first was empty, so there is never a
    // choice between two signed values.
    if (slot->has_value())
      return std::unexpected(UpdateError{UpdateErrorKind::SignedReleaseUnnamed,
                                         "`" + std::string(name) + "` is given twice"});
    *slot = std::string(field.substr(colon + 1));
  }
  if (!file || file->empty())
    return std::unexpected(UpdateError{UpdateErrorKind::SignedReleaseUnnamed, "no `file`"});
  if (!version || version->empty())
    return std::unexpected(UpdateError{UpdateErrorKind::SignedReleaseUnnamed, "no `version`"});
  return SignedRelease{std::move(*file), std::move(*version)};
}

namespace {

// What every verification checks first: the library starts and the key ids agree.
std::expected<void, UpdateError> check_key(const MinisignSignature& signature,
                                           const MinisignPublicKey& key) {
  // `sodium_init` may be called again and again: it returns 1 when the library is already set up,
  // and only a negative result is a failure.
  if (sodium_init() < 0)
    return std::unexpected(
        UpdateError{UpdateErrorKind::SignatureInvalid, "the crypto library cannot start"});
  // The id only tells which key the signature claims; it proves nothing by itself, but a mismatch
  // gives a clearer error than a failed signature would.
  if (signature.key_id != key.key_id)
    return std::unexpected(UpdateError{UpdateErrorKind::KeyMismatch, {}});
  return {};
}

// `signed_bytes` is the file ("Ed") or its digest ("ED"); then the trusted comment.
std::expected<void, UpdateError> check_signatures(std::span<const std::uint8_t> signed_bytes,
                                                  const MinisignSignature& signature,
                                                  const MinisignPublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(),
                                  signed_bytes.size(), key.key.data()) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::PackageSignatureInvalid, {}});

  // The signed message is the 64 signature bytes followed directly by the comment text, without
  // the algorithm and key id bytes or the "trusted comment: " prefix. This ties the comment to
  // this one signature, so it cannot be moved to another.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(UpdateError{UpdateErrorKind::TrustedCommentInvalid, {}});
  return {};
}

using Digest = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

}  // namespace

std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> file,
                                                  const MinisignSignature& signature,
                                                  const MinisignPublicKey& key) {
  if (auto ok = check_key(signature, key); !ok) return ok;
  if (signature.algorithm == SignatureAlgorithm::Ed25519)
    return check_signatures(file, signature, key);
  // The digest takes the largest size BLAKE2b offers, 64 bytes, and uses no key; a different
  // length would give a different hash, not a shortened one.
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
  return check_signatures(digest, signature, key);
}

std::expected<void, UpdateError> verify_signature_of_file(int fd, std::uint64_t size,
                                                          const MinisignSignature& signature,
                                                          const MinisignPublicKey& key) {
  // Runs before any reading, so a wrong key is reported without going through the whole package.
  if (auto ok = check_key(signature, key); !ok) return ok;
  auto unreadable = [](int err) {
    return std::unexpected(UpdateError{UpdateErrorKind::InstallFailed,
                                       std::string("read package: ") + std::strerror(err)});
  };
  if (signature.algorithm == SignatureAlgorithm::Ed25519) {
    // Ed25519 reads its message twice and has no streaming form: the file is mapped, so its
    // pages are the file's, which the system can drop again, not memory of this process.
    if (size == 0) return check_signatures({}, signature, key);
    // Matters where `size_t` is narrower than 64 bits: the cast below would cut the size and only
    // part of the file would be verified.
    if (size > std::numeric_limits<std::size_t>::max()) return unreadable(EFBIG);
    const auto length = static_cast<std::size_t>(size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return unreadable(errno);
    ::madvise(mapped, length, MADV_SEQUENTIAL);
    auto verified =
        check_signatures({static_cast<const std::uint8_t*>(mapped), length}, signature, key);
    ::munmap(mapped, length);
    // The result is held in `verified` so that the mapping is released on success and failure
    // alike.
    return verified;
  }
  crypto_generichash_state state;
  // The output length is part of the BLAKE2b state, so it has to match the size passed to the
  // final call below.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t offset = 0;
  while (offset < size) {
    // Never asks beyond `size`: 150000 bytes are read as 65536, 65536 and 18928, and anything
    // after them in the file is left out of the digest.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    // The position is passed explicitly, so the descriptor's offset neither matters nor moves,
    // even right after the package was written through it.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    // The file ended before `size` bytes. Without this case the loop would never end, since
    // `offset` would stop growing.
    if (n == 0) return unreadable(EIO);  // shorter than it was written
    // Only the `n` bytes received are hashed; a short read is fine because the next one starts
    // where it ended.
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signatures(digest, signature, key);
}

}  // namespace zelk::updater
