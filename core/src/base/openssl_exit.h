// OpenSSL's own clean-up at process exit, turned off for the whole process. Listener threads
// are never joined, so one may still be inside OpenSSL, or have just left it, while the process
// exits; the clean-up would free the shared state such a thread uses. OpenSSL honours the
// setting only when it comes before anything else of OpenSSL is set up, so every part of the
// program calls this before its own first use of OpenSSL (or of libcurl, which sets it up),
// whichever of them comes first. Thread-safe; a no-op after the first call.
#pragma once

namespace zelk {

void keep_openssl_at_exit();

}  // namespace zelk
