#include "transport/envelope.h"

#include <array>

#include "base/base64.h"
#include "base/random.h"

namespace zelk::transport {
namespace {

// Indexed by EnvelopeKind.
constexpr std::array<std::string_view, 3> kKindTexts = {"olm", "rekey", "ctrl"};

// The base64 decoder says only that a text is not canonical, never where.
constexpr std::string_view kNotBase64 = "ciphertext is not canonical base64";

// Unlike the strict decoders of base/ids.h this never fails: any text that is not exactly
// 2*N hex digits gives N zero bytes, which the engine then treats as an unknown party.
template <std::size_t N>
FixedBytes<N> lenient_hex(std::string_view text) {
  FixedBytes<N> out;
  if (text.size() != 2 * N) return out;
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return FixedBytes<N>{};
    out.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

std::string_view envelope_kind_text(EnvelopeKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

Envelope envelope_for_payload(const Id16& route, const Key32& sender, const Key32& recipient,
                              EnvelopeKind kind, Bytes bytes) {
  std::array<std::uint8_t, 8> counter{};
  random_fill(counter);
  std::uint64_t n = 0;
  for (auto b : counter) n = (n << 8) | b;
  Envelope e;
  e.ciphertext = std::move(bytes);
  e.route = route;
  e.from = sender;
  e.to = recipient;
  e.n = n;
  e.kind = kind;
  return e;
}

std::expected<Envelope, TransportError> envelope_from_wire(StoredEnvelope record) {
  auto ciphertext = base64_decode(record.ciphertext);
  if (!ciphertext) return std::unexpected(TransportError::decode(std::string(kNotBase64)));
  Envelope e;
  e.ciphertext = std::move(*ciphertext);
  e.route = lenient_hex<16>(record.route);
  e.from = lenient_hex<32>(record.from);
  e.to = lenient_hex<32>(record.to);
  e.n = record.n;
  e.epoch = record.epoch;
  e.msg = false;
  if (record.kind == "ctrl") {
    e.kind = EnvelopeKind::Ctrl;
  } else if (record.kind == "rekey") {
    e.kind = EnvelopeKind::Rekey;
  } else {
    e.kind = EnvelopeKind::Olm;
  }
  return e;
}

std::string write_relay_frame(const Envelope& envelope, std::uint64_t ts) {
  // Nothing inserted here can need a JSON escape (hex, a fixed kind word, decimals, base64),
  // so plain assembly always gives valid JSON.
  std::string out;
  out.reserve(220 + envelope.ciphertext.size() * 4 / 3);
  out += "{\"route\":\"";
  out += hex_encode_16(envelope.route);
  out += "\",\"from\":\"";
  out += hex_encode_32(envelope.from);
  out += "\",\"to\":\"";
  out += hex_encode_32(envelope.to);
  out += "\",\"kind\":\"";
  out += envelope_kind_text(envelope.kind);
  out += "\",\"epoch\":";
  out += std::to_string(envelope.epoch);
  out += ",\"n\":";
  out += std::to_string(envelope.n);
  out += ",\"ciphertext\":\"";
  out += base64_encode(envelope.ciphertext);
  out += "\",\"ts\":";
  out += std::to_string(ts);
  out += '}';
  return out;
}

}  // namespace zelk::transport
