/*
 * Converts bytes to padded base64 and back. Both directions rest on one alphabet: the encoder
 * indexes it directly, the decoder uses an inverse table built from it at compile time. The
 * decoder collects six bits per symbol, emits a byte as soon as eight are present, and finally
 * checks the leftover bits.
 */
#include "transport/base64.h"

#include <array>

namespace zelk::transport {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  // -1 marks a character outside the alphabet. "=" is one too, so padding in a wrong place fails
  // as an invalid symbol.
  v.fill(-1);
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second with four zero bits at its end: 0x4D gives "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode_canonical(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected("invalid base64 length " + std::to_string(text.size()));
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the second last one exists.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  const std::size_t symbols = text.size() - padding;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected("invalid base64 symbol at offset " + std::to_string(i));
    // Older bits shift out at the top harmlessly: at most 12 low bits are pending at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // After the last symbol 0, 2 or 4 bits are left over, and they must be zero; 2 and 4 bits
  // are exactly the cases that take "==" and "=".
  if ((acc & ((1u << bits) - 1u)) != 0)
    return std::unexpected(std::string("non-zero trailing bits in base64"));
  if (static_cast<std::size_t>(bits / 2) != padding)
    return std::unexpected(std::string("invalid base64 padding"));
  return out;
}

}  // namespace zelk::transport
