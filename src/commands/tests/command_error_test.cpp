// The command layer's own texts, every kind of each list with the text the page or the standard
// error stream receives.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/command_error.h"

namespace zelk::commands {
namespace {

// Runs error kinds through their text functions and compares whole strings, so a change in
// wording, quoting or punctuation fails here. The first test walks a table of command errors under
// one command name and then checks the lock text, which takes no arguments; the second walks the
// relay host errors.
TEST(CommandErrorTexts, EveryCommandErrorWithItsText) {
  struct Case {
    CommandError error;
    std::string_view key;
    std::string_view cause;
    std::string_view text;
  };
  // The key and cause are inputs, and text is the full expected line. The first row leaves the
  // cause empty because its text has no place for one.
  const Case cases[] = {
      {CommandError::MissingArgument, "id", "", "command send_message: missing argument `id`"},
      {CommandError::InvalidArgument, "text", "type must be string, but is number",
       "command send_message: invalid argument `text`: type must be string, but is number"},
      // Neither the key nor the cause belongs to this one.
      {CommandError::FailedAbnormally, "id", "anything",
       "command send_message: failed abnormally; the application must be restarted"},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command_error_text(c.error, "send_message", c.key, c.cause), c.text);
  }
  EXPECT_EQ(abandoned_lock_text(),
            "fatal: a command failed abnormally while it held the App lock, which may have left "
            "the application state half-changed; stopping");
}

TEST(CommandErrorTexts, EveryRelayHostErrorWithItsText) {
  struct Case {
    RelayHostError error;
    std::string_view text;
  };
  // These texts depend on the kind alone: no host name is passed in, so none can appear in them.
  const Case cases[] = {
      {RelayHostError::Empty, "relay host name: is empty"},
      {RelayHostError::Bar, "relay host name: contains \"|\""},
      {RelayHostError::Slash, "relay host name: contains \"/\""},
      {RelayHostError::Scheme, "relay host name: starts with a scheme"},
      {RelayHostError::WhiteSpace, "relay host name: contains white space"},
      {RelayHostError::NoRoundTrip, "relay host name: does not read back from a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(relay_host_error_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace zelk::commands
