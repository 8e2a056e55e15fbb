#include "support/openssl_exit_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace zelk::test {

namespace {

constexpr const char* kCleanedUp = "OpenSSL cleaned up at exit";

void say_cleaned_up() {
  std::fprintf(stderr, "%s\n", kCleanedUp);
}

}  // namespace

void expect_no_openssl_cleanup_at_exit(const std::function<void()>& first_use) {
  // A fresh process: forking would inherit whatever this one already set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        first_use();
        // Run by OpenSSL's clean-up, if anything registered it to run at exit.
        OPENSSL_atexit(say_cleaned_up);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), testing::Not(testing::HasSubstr(kCleanedUp)));
}

}  // namespace zelk::test
