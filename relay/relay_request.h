// What the relay reads out of a request before it touches any state: the target split into
// path and query, the area a path names (inbox, bootstrap blob, health, test control), the
// bearer check of the Authorization header, and the check that turns a posted frame into the
// record the relay stores. Pure functions on their arguments, safe from any thread; the
// service (relay_service.h) and the fuzz target of the relay call them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelk::relay {

using Query = std::unordered_map<std::string, std::string>;

struct Target {
  std::string path;  // as sent, not decoded
  Query query;       // names and values percent-decoded ("+" is a space); a repeated name keeps
                     // its last value
};

// Splits "path?query" at the first "?". A malformed escape is kept as it stands.
[[nodiscard]] Target split_target(std::string_view target);
[[nodiscard]] std::string percent_decode(std::string_view text);
// The query value as a decimal number; `fallback` when it is absent, empty, not a number or out
// of the range of long.
[[nodiscard]] long query_number(const Query& query, const std::string& name, long fallback);
// The value, or the empty text when absent.
[[nodiscard]] std::string query_text(const Query& query, const std::string& name);

enum class Area : std::uint8_t { None, Inbox, Bootstrap, Health, Control };

struct PathArea {
  Area area = Area::None;
  // Inbox: the key as 64 lowercase hex digits; Bootstrap: the id as 32; Control: the path
  // itself ("/_test/stats"); empty otherwise.
  std::string id;
};

// "/inbox/" with 64 hex digits, "/bootstrap/" with 32 (either case), "/health", or a path
// under "/_test/". Everything else is Area::None.
[[nodiscard]] PathArea path_area(std::string_view path);

// Whether an Authorization header value carries `token` under the bearer scheme: the scheme
// name in any letter case, one or more spaces, then exactly the token. The token is compared
// in constant time.
[[nodiscard]] bool bearer_matches(std::string_view header, std::string_view token);

// The record that the relay stores for a posted relay frame: the frame read back as the
// client's inbox reader would read it, then written anew with the relay's receive time `ts`,
// so that every stored record is one every client can read. The error says what the reader
// refused ("bad envelope: ..."); it never quotes the body.
[[nodiscard]] std::expected<std::string, std::string> relay_record(std::string_view body,
                                                                   std::uint64_t ts);

// Whom the relay charges for what a connection from `address` stores (textual IPv4 or IPv6,
// as the socket layer gives it): an IPv4 address as it stands, an IPv4-mapped IPv6 address as
// its IPv4 form, and any other IPv6 address as its /64 prefix ("2001:db8:1:2::/64"), since one
// host commonly holds a whole /64. A zone ("%eth0") is ignored; text that is no address is
// returned unchanged.
[[nodiscard]] std::string sender_of_address(std::string_view address);

// The path for a log line: an identifier after the last "/" keeps its first 8 characters
// followed by "...", enough to follow one inbox in a log, too little to use an invite id.
[[nodiscard]] std::string loggable_path(std::string_view path);

}  // namespace zelk::relay
