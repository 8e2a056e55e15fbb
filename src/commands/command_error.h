// The command layer's own failure texts: the argument errors the page receives for a missing or
// ill-formed argument, the answer of a command whose body failed abnormally, the fatal message
// of an abandoned App lock, and the refusals of a relay host name that would make links no
// redeemer can read back. Each error type is one list below, from which its enum and its text
// table (command_error.cpp) are made. Engine failures are not here: they reach the page as the
// engine's own texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error_text.h"

// The kinds of CommandError and their texts, which follow "command <name>: ".
#define ZELK_COMMAND_ERRORS(X)                                             \
  /* then " `key`", as in "command get_messages: missing argument `id`" */ \
  X(MissingArgument, "missing argument")                                   \
  /* then " `key`: " and the decoder's message */                          \
  X(InvalidArgument, "invalid argument")                                   \
  X(FailedAbnormally, "failed abnormally; the application must be restarted")

// The kinds of RelayHostError and their texts, which follow "relay host name: ".
#define ZELK_RELAY_HOST_ERRORS(X)                                 \
  X(Empty, "is empty")                                            \
  /* "|" separates the fields of every link */                    \
  X(Bar, "contains \"|\"")                                        \
  /* a path, or a URL rather than a host */                       \
  X(Slash, "contains \"/\"")                                      \
  /* "https:host", "zelk:..." */                                  \
  X(Scheme, "starts with a scheme")                               \
  /* anywhere in the name */                                      \
  X(WhiteSpace, "contains white space")                           \
  /* a link made with it does not read back with the same host */ \
  X(NoRoundTrip, "does not read back from a link")

namespace zelk::commands {

enum class CommandError : std::uint8_t { ZELK_COMMAND_ERRORS(ZELK_ERROR_KIND) };

// The answer text for `command`; `key` names the argument, `cause` is the JSON decoder's
// message (used by InvalidArgument only). Never quotes the argument's value.
[[nodiscard]] std::string command_error_text(CommandError error, std::string_view command,
                                             std::string_view key = {},
                                             std::string_view cause = {});

// Written to the standard error stream before the program stops, when a command finds the App
// lock abandoned.
[[nodiscard]] std::string_view abandoned_lock_text();

enum class RelayHostError : std::uint8_t { ZELK_RELAY_HOST_ERRORS(ZELK_ERROR_KIND) };

// "relay host name: is empty", "relay host name: contains \"|\"", ...
[[nodiscard]] std::string relay_host_error_text(RelayHostError error);

}  // namespace zelk::commands
