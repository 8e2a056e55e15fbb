#include "commands/command_error.h"

#include <array>
#include <utility>

namespace zelk::commands {

namespace {

struct CommandEntry {
  CommandError error;
  std::string_view text;
};

constexpr std::array kCommandTexts{
    CommandEntry{CommandError::MissingArgument, "missing argument"},
    CommandEntry{CommandError::InvalidArgument, "invalid argument"},
    CommandEntry{CommandError::FailedAbnormally,
                 "failed abnormally; the application must be restarted"},
};

struct HostEntry {
  RelayHostError error;
  std::string_view text;
};

constexpr std::array kHostTexts{
    HostEntry{RelayHostError::Empty, "is empty"},
    HostEntry{RelayHostError::Bar, "contains \"|\""},
    HostEntry{RelayHostError::Slash, "contains \"/\""},
    HostEntry{RelayHostError::Scheme, "starts with a scheme"},
    HostEntry{RelayHostError::WhiteSpace, "contains white space"},
    HostEntry{RelayHostError::NoRoundTrip, "does not read back from a link"},
};

template <class Table>
constexpr bool table_complete(const Table& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (std::to_underlying(table[i].error) != i) return false;
  return true;
}
static_assert(table_complete(kCommandTexts), "one text per CommandError, in declaration order");
static_assert(table_complete(kHostTexts), "one text per RelayHostError, in declaration order");

constexpr std::string_view kAbandoned =
    "fatal: a command failed abnormally while it held the App lock, which may have left the "
    "application state half-changed; stopping";

}  // namespace

std::string command_error_text(CommandError error, std::string_view command, std::string_view key,
                               std::string_view cause) {
  const auto i = static_cast<std::size_t>(std::to_underlying(error));
  std::string out = "command ";
  out += command;
  out += ": ";
  out += kCommandTexts[i].text;
  if (error == CommandError::FailedAbnormally) return out;
  out += " `";
  out += key;
  out += '`';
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
  const auto i = static_cast<std::size_t>(std::to_underlying(error));
  return "relay host name: " + std::string(kHostTexts[i].text);
}

}  // namespace zelk::commands
