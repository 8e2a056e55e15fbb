// Compiled, never run, by the test app.WrappingKindNeedsItsError: with WRAPPING_KIND defined it
// must not compile, without it it must. Building a wrapping CoreError kind from the kind alone
// would give an error that shows no text.
#include "app/core_error.h"

namespace zelk::app {

CoreError own_failure() {
  return CoreError(CoreErrorKind::MalformedData);
}

std::expected<int, CoreError> own_fail() {
  return fail(CoreErrorKind::NoSuchConversation);
}

#ifdef WRAPPING_KIND
CoreError wrapping_kind_alone() {
  return CoreError(CoreErrorKind::Store);
}
#endif

#ifdef KIND_AT_RUN_TIME
CoreError kind_at_run_time(CoreErrorKind kind) {
  return CoreError(kind);
}
#endif

}  // namespace zelk::app
