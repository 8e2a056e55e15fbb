// Whether a part of the program that sets OpenSSL up turns its clean-up at exit off first (see
// base/openssl_exit.h): the check runs in a fresh copy of the test program, so that the part's
// first use is that process's first use of OpenSSL.
#pragma once

#include <functional>

namespace zelk::test {

// Runs `first_use` in a child copy of the test program, then exits that child; fails the calling
// test when a check of `first_use` fails or OpenSSL's own clean-up runs at that exit.
void expect_no_openssl_cleanup_at_exit(const std::function<void()>& first_use);

}  // namespace zelk::test
