#include "commands/dispatch.h"

#include <cctype>
#include <optional>

#include "app/share_links.h"
#include "commands/command_error.h"
#include "commands/command_table.h"

namespace zelk::commands {

namespace {

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// "https://relay.example" or "zelk:x": letters, digits, "+", "-" or "." from a first letter up
// to a ":" that does not begin a port ("relay.example:8443" is a host with its port).
bool starts_with_scheme(std::string_view host) {
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(host[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = host[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return colon + 1 == host.size() || !is_ascii_digit(host[colon + 1]);
}

// A link made with the host must give it back to its redeemer unchanged.
bool reads_back(std::string_view host) {
  app::InviteLink sample;
  sample.relay_host = std::string(host);
  const std::string link = app::format_invite_link(sample);
  auto parsed = app::parse_invite_link(link);
  return parsed && parsed->relay_host == host;
}

std::optional<RelayHostError> check_relay_host(std::string_view host) {
  if (host.empty()) return RelayHostError::Empty;
  if (host.find('|') != std::string_view::npos) return RelayHostError::Bar;
  for (const char c : host) {
    if (is_white_space(c)) return RelayHostError::WhiteSpace;
  }
  // Before the "/" check, so that a URL is refused for what it is.
  if (starts_with_scheme(host)) return RelayHostError::Scheme;
  if (host.find('/') != std::string_view::npos) return RelayHostError::Slash;
  if (!reads_back(host)) return RelayHostError::NoRoundTrip;
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<SharedState>, std::string> make_shared_state(app::App app,
                                                                           std::string relay_host) {
  if (auto refused = check_relay_host(relay_host)) {
    return std::unexpected(relay_host_error_text(*refused));
  }
  return std::unique_ptr<SharedState>(new SharedState(std::move(app), std::move(relay_host)));
}

bool dispatch_command(std::string_view name, std::string_view args_json, Responder respond,
                      SharedState& state) {
  const CommandEntry* command = find_command(name);
  if (command == nullptr) return false;
  command->run(command->name, args_json, respond, state);
  return true;
}

}  // namespace zelk::commands
