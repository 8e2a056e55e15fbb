/*
 * A static initialiser makes the one OpenSSL call, and concurrent callers wait until it is done.
 */
#include "base/openssl_exit.h"

#include <openssl/crypto.h>

namespace zelk {

void keep_openssl_at_exit() {
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

}  // namespace zelk
