#include "base/base64.h"

#include <sodium.h>

namespace zelk {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // libsodium writes a terminating NUL, which the string's own terminator takes.
  std::string out(size - 1, '\0');
  static const std::uint8_t kNone = 0;
  sodium_bin2base64(out.data(), size, bytes.empty() ? &kNone : bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return out;
}

std::optional<std::size_t> base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  // Without an ignore set and without an end pointer libsodium refuses anything but the whole
  // text in canonical form, with one exception: its character test reads a byte above 0x7f as
  // a negative char and takes it for a symbol (libsodium 1.0.18 does), so such bytes are
  // refused here first.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::size_t length = 0;
  std::uint8_t spare = 0;
  if (sodium_base642bin(out.empty() ? &spare : out.data(), out.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  return length;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  const auto length = base64_decode_into(text, out);
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

}  // namespace zelk
