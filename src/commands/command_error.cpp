/*
 * Composes the command layer's messages from constant tables, which expand the same lists as the
 * enums and so keep their order.
 */
#include "commands/command_error.h"

#include <array>

namespace zelk::commands {

namespace {

constexpr std::array kCommandTexts = {ZELK_COMMAND_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kCommandTexts));

constexpr std::array kHostTexts = {ZELK_RELAY_HOST_ERRORS(ZELK_ERROR_TEXT)};
static_assert(all_texts_given(kHostTexts));

constexpr std::string_view kAbandoned =
    "fatal: a command failed abnormally while it held the App lock, which may have left the "
    "application state half-changed; stopping";

}  // namespace

std::string command_error_text(CommandError error, std::string_view command, std::string_view key,
                               std::string_view cause) {
  std::string out = "command ";
  out += command;
  out += ": ";
  out += error_text(kCommandTexts, error);
  // No argument is to blame here, so the text stops before the key.
  if (error == CommandError::FailedAbnormally) return out;
  out += " `";
  out += key;
  out += '`';
  // A bad `id` reads "command get_messages: invalid argument `id`: " and then the cause; a missing
  // one ends after the quoted key.
  if (error == CommandError::InvalidArgument) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string_view abandoned_lock_text() {
  return kAbandoned;
}

std::string relay_host_error_text(RelayHostError error) {
  return "relay host name: " + std::string(error_text(kHostTexts, error));
}

}  // namespace zelk::commands
