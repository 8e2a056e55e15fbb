// The command layer's own failure texts, one table (command_error.cpp): the argument errors the
// page receives for a missing or ill-formed argument, the answer of a command whose body failed
// abnormally, the fatal message of an abandoned App lock, and the refusals of a relay host name
// that would make links no redeemer can read back. Engine failures are not here: they reach the
// page as the engine's own texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::commands {

enum class CommandError : std::uint8_t {
  MissingArgument,   // "command get_messages: missing argument `id`"
  InvalidArgument,   // "command get_messages: invalid argument `id`: <the decoder's message>"
  FailedAbnormally,  // "command poll: failed abnormally; ..."
};

// The answer text for `command`; `key` names the argument, `cause` is the JSON decoder's
// message (used by InvalidArgument only). Never quotes the argument's value.
[[nodiscard]] std::string command_error_text(CommandError error, std::string_view command,
                                             std::string_view key = {},
                                             std::string_view cause = {});

// Written to the standard error stream before the program stops, when a command finds the App
// lock abandoned.
[[nodiscard]] std::string_view abandoned_lock_text();

enum class RelayHostError : std::uint8_t {
  Empty,
  Bar,          // "|" separates the fields of every link
  Slash,        // a path, or a URL rather than a host
  Scheme,       // "https:host", "zelk:..."
  WhiteSpace,   // anywhere in the name
  NoRoundTrip,  // a link made with it does not read back with the same host
};

// "relay host name: is empty", "relay host name: contains \"|\"", ...
[[nodiscard]] std::string relay_host_error_text(RelayHostError error);

}  // namespace zelk::commands
