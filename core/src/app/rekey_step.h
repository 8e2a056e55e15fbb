// The re-key step of poll: for one pairwise conversation, the envelopes of kind rekey on its
// route (Request, Bundle and Init messages, which rebuild the Olm session), taken up before the
// conversation's messages. Called only by poll, under the App lock, once per leg that has
// envelopes. Every rekey envelope is taken up at most once (its id is recorded), so poll
// releases them all from the relay client's queue once this returns success.
#pragma once

#include <expected>
#include <span>

#include "app/app.h"
#include "app/core_error.h"
#include "base/ids.h"
#include "transport/envelope.h"

namespace zelk::app {

// `envelopes` is the whole group of the leg's route in arrival order; envelopes of other kinds
// are not looked at. Re-keying is not built yet: every rekey envelope is skipped without error.
[[nodiscard]] std::expected<void, CoreError> handle_rekey_envelopes(
    App& app, const Id16& leg, std::span<const transport::Envelope> envelopes);

}  // namespace zelk::app
