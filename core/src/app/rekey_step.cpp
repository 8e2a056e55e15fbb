/*
 * Passes the leg's envelopes unchanged to run_rekey_step and returns its success or error.
 */
#include "app/rekey_step.h"

#include "app/rekey.h"

namespace zelk::app {

std::expected<void, CoreError> handle_rekey_envelopes(
    App& app, const Id16& leg, std::span<const transport::Envelope> envelopes) {
  return run_rekey_step(app, leg, envelopes);
}

}  // namespace zelk::app
