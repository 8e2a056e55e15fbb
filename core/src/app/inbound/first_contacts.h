// The inviter's side of first contact, the first step of poll: the first-contact messages on the
// routes of open invites (one-to-one invites and tickets) are opened, the new pairwise
// conversation is stored, the redeemer joins the invite's thread, a one-to-one invite's first
// message is shown, and every member of a thread joined through a ticket is sent a roster of
// the others. Called only by poll, under the App lock.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/inbound/poll_batch.h"

namespace zelk::app {

// The routes first contacts are taken from: one-to-one invites first, then tickets, each only
// while its invite is pending.
[[nodiscard]] std::vector<Id16> candidate_invites(const App& app);

// Takes the groups of the candidate routes out of `batch` and marks each of their envelopes
// finished; at most one first contact per invite is accepted, and its bootstrap blob is then
// deleted (a failed deletion is ignored). A one-to-one invite past its expiry accepts nothing:
// its envelopes are refused, its blob deleted and the invite retired. Returns the number of
// accepted one-to-one first contacts. A failed record write, device announcement or roster send
// ends the step with its error; what was done before stays done.
[[nodiscard]] std::expected<std::uint64_t, CoreError> accept_first_contacts(App& app,
                                                                            PollBatch& batch);

}  // namespace zelk::app
