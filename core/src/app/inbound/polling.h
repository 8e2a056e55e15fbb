// poll, the operation behind the page's timer and the only place where received envelopes are
// applied: it takes what the relay client holds for the own device key, accepts first contacts
// on open invites, then for each pairwise conversation with something new runs the re-key
// step, decrypts the messages in counter order, shows texts and invitations, marks outgoing
// messages delivered on acknowledgements, acknowledges what it showed, removes members who
// left, writes the records that changed and applies the structured events. Runs under the App
// lock; relay requests (rosters, mirrored copies, acknowledgements, the sends of events) block
// it, while an unreachable relay only means nothing new.
#pragma once

#include <cstdint>
#include <expected>

#include "app/app.h"
#include "app/core_error.h"

namespace zelk::app {

// The number of messages it added to threads: accepted one-to-one first contacts, shown
// messages and "left the chat" lines. Each envelope is handled at most once per run: those it
// finished with are released from the relay client's queue, the others (a route nobody holds
// yet, another sender or epoch) wait for a later poll. Of several envelopes at one counter the
// one that decrypts is the frame; one that does not decrypt changes nothing (a proof that the
// peer encrypted twice under one key aside, session/conversation.h), and a leg's envelopes that
// fail to decrypt are bounded per poll, the rest waiting in order for the next. An envelope that
// did not decrypt or made a conversation report a violation is also remembered as refused in a
// stored record (refused_envelopes.h), so the inbox that the relay serves again after a restart
// is not decrypted or fed to the state machine twice. A message that another device of the user
// mirrored here first is not shown again when the contact's own envelope for this device arrives
// (nor the other way round, inbound_events.h). Writes every record marked unsaved and deletes every
// record owed a deletion (write_unsaved), and the refusals when they changed, so an idle poll
// writes nothing. A leg belongs to the member leg_owner names; an acknowledgement marks the
// outgoing messages of every thread with a member on its leg delivered. Fails with the first failed
// record write, mirror, roster or event send; a failed deletion, the post of an acknowledgement and
// the deletion of a used bootstrap blob are not waited on for success. What was done before a
// failure stays done.
[[nodiscard]] std::expected<std::uint64_t, CoreError> poll(App& app);

}  // namespace zelk::app
