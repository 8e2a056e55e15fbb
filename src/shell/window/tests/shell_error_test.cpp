// The shell's own failure texts: every kind of the list with its text, alone and with the
// detail that follows it.
#include <gtest/gtest.h>

#include <string_view>

#include "shell/window/shell_error.h"

namespace zelk::shell {
namespace {

// Each row is checked in three forms: without a detail, with an empty one and with a real one. The
// expected texts are written out in full, so a changed wording fails here.
TEST(ShellFailureTexts, EveryKindWithItsText) {
  struct Case {
    ShellFailure failure;
    std::string_view text;
  };
  const Case cases[] = {
      {ShellFailure::Running, "error while running Zelkora"},
      {ShellFailure::Setup, "failed to set up Zelkora: setup hook failed"},
      {ShellFailure::WindowCreation, "failed to set up Zelkora: the window could not be made"},
      {ShellFailure::InvalidRequest, "invalid command request"},
      {ShellFailure::InvalidAnswer, "invalid command answer"},
      {ShellFailure::InvalidArguments, "invalid arguments"},
      {ShellFailure::OutsideScope, "the link opener may not open this URL"},
      {ShellFailure::OpenFailed, "no application could open the URL"},
      {ShellFailure::NothingOffered, "updater: no update has been offered"},
      {ShellFailure::NothingDownloaded, "updater: no update has been downloaded"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure report, since all the rows share the same three checks.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_failure_text(c.failure), c.text);
    // An empty detail counts as none: the text must not end in a dangling ": ".
    EXPECT_EQ(shell_failure_text(c.failure, ""), c.text);
    EXPECT_EQ(shell_failure_text(c.failure, "the cause"), std::string(c.text) + ": the cause");
  }
  // A detail may hold colons of its own. It is appended unchanged, here after a text that already
  // has one.
  EXPECT_EQ(shell_failure_text(ShellFailure::Setup, "relay: relay.json is missing"),
            "failed to set up Zelkora: setup hook failed: relay: relay.json is missing");
}

}  // namespace
}  // namespace zelk::shell
