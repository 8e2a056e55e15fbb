/*
 * Turns the raw text of a request into values the relay can act on, with no state kept between
 * calls. A target is first split and its query decoded, while its path stays raw for
 * classification into an area with a normalized id. Separate helpers check the credential, rebuild
 * a posted frame through the transport reader and writer, and reduce a peer address or path to a
 * coarser form. Malformed input never throws by design here: it comes back as a fallback, an empty
 * area, an error text or the input itself.
 */
#include "relay_request.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include "base/wipe.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace zelk::relay {
namespace {

// Returns 0 to 15, or -1 for any other character, which callers use as the validity test.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (hex_digit(c) < 0) return false;
  return true;
}

std::string lower_hex(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be valid, so "%4" at the end or "%zz" passes through literally.
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      // Skipping the digits keeps decoding to a single pass: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

Target split_target(std::string_view target) {
  const std::size_t q = target.find('?');
  Target out{std::string(target.substr(0, q)), {}};
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Names and values are decoded only after the split, so an escaped "&" or "=" stays inside its
    // value.
    out.query[percent_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

long query_number(const Query& query, const std::string& name, long fallback) {
  auto it = query.find(name);
  if (it == query.end() || it->second.empty()) return fallback;
  const std::string& text = it->second;
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "12x" yields the fallback, while "-5" is accepted as -5, so
  // callers must handle negatives.
  return (ec == std::errc() && end == text.data() + text.size()) ? v : fallback;
}

std::string query_text(const Query& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

PathArea path_area(std::string_view path) {
  constexpr std::string_view kInbox = "/inbox/";
  constexpr std::string_view kBootstrap = "/bootstrap/";
  constexpr std::string_view kControl = "/_test/";
  // The exact length check also rejects a trailing slash or further segments. Lowercasing gives
  // both spellings of an id one key.
  if (path.starts_with(kInbox) && is_hex(path.substr(kInbox.size()), 64))
    return {Area::Inbox, lower_hex(path.substr(kInbox.size()))};
  if (path.starts_with(kBootstrap) && is_hex(path.substr(kBootstrap.size()), 32))
    return {Area::Bootstrap, lower_hex(path.substr(kBootstrap.size()))};
  if (path == "/health") return {Area::Health, {}};
  if (path.starts_with(kControl)) return {Area::Control, std::string(path)};
  return {};
}

bool bearer_matches(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "bearer";
  // The size check comes first because it makes reading the character after the scheme valid.
  if (header.size() <= kScheme.size() || header[kScheme.size()] != ' ') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (ascii_lower(header[i]) != kScheme[i]) return false;
  std::string_view given = header.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  return equal_constant_time(
      std::span(reinterpret_cast<const unsigned char*>(given.data()), given.size()),
      std::span(reinterpret_cast<const unsigned char*>(token.data()), token.size()));
}

std::expected<std::string, std::string> relay_record(std::string_view body, std::uint64_t ts) {
  auto record = transport::read_stored_envelope(body);
  if (!record) return std::unexpected("bad envelope: " + record.error().text());
  auto envelope = transport::envelope_from_wire(std::move(*record));
  if (!envelope) return std::unexpected("bad envelope: " + envelope.error().text);
  return transport::write_relay_frame(*envelope, ts);
}

std::string sender_of_address(std::string_view address) {
  const std::string text(address.substr(0, address.find('%')));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return text;
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::string(address);
  std::array<char, INET6_ADDRSTRLEN> out{};
  constexpr std::array<unsigned char, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Must precede the /64 cut: the mapped prefix starts with eight zero bytes, so every IPv4 client
  // would otherwise share "::/64".
  if (std::memcmp(bytes.data(), kMapped.data(), kMapped.size()) == 0) {
    ::inet_ntop(AF_INET, bytes.data() + kMapped.size(), out.data(), out.size());
    return out.data();
  }
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  ::inet_ntop(AF_INET6, bytes.data(), out.data(), out.size());
  return std::string(out.data()) + "/64";
}

std::string loggable_path(std::string_view path) {
  const std::size_t last = path.rfind('/');
  // Nine is the slash plus eight characters: "/inbox/0123456789" becomes "/inbox/01234567...",
  // while a tail of eight or fewer stays whole.
  if (last == std::string_view::npos || path.size() - last <= 9) return std::string(path);
  return std::string(path.substr(0, last + 9)) + "...";
}

}  // namespace zelk::relay
