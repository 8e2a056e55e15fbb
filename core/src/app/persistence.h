// Loading the App from the sealed store at start-up, and the helpers with which the engine
// writes parts of it back. Persistence is write-through: each helper's records are committed
// when it returns, one transaction per record (save_unsaved_together: one for all), and a
// failure part-way is neither rolled back on disk nor in memory; what is left differing stays
// marked in the App's record maps (record_map.h), and write_unsaved, which poll runs, writes it
// later. The setup step calls load_app_state once, before the App is shared; the helpers run inside
// engine operations under the App lock and take no lock of their own. Every failure is the Store
// variant of CoreError carrying the failed read's or write's StoreError.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"
#include "base/ids.h"
#include "records/redeemed_invite.h"
#include "store/db_key.h"
#include "store/store.h"
#include "transport/relay_transport.h"

namespace zelk::app {

// Takes over the store and the relay client. First start (no account record): a new Olm
// account and a random user id, with `nickname` as the nickname; both account records are
// written and nothing else is read. Later starts: the account, its metadata (empty when
// missing), an all-zero user id replaced by a random one and saved, then the listed threads,
// the conversations named by their members' legs and the listed spaces, in list order, then the
// refused envelopes; a missing thread, conversation or space record is passed over and stays
// listed. Then every "invitations" record (none in a store written before they existed): each
// reopens its pending entry with its one-to-one invite or ticket; a one-to-one invite already
// past its expiry is not reopened, and its record is left marked for deletion. The first
// store error ends the load, and the store (closed, key wiped) and the relay client are
// released with everything read so far.
[[nodiscard]] std::expected<App, CoreError> load_app_state(store::Store store,
                                                           transport::RelayTransport transport,
                                                           std::string_view nickname);

// The account pickle, then `meta`. When the pickle's write fails, `meta` is not written; when
// `meta`'s fails, the pickle stays written.
[[nodiscard]] std::expected<void, CoreError> save_account(App& app);

// One record each, under the id's 32 lowercase hex digits. An id the map does not hold writes
// nothing and succeeds. Each keeps its map's marks true: a written (or absent) record is saved,
// a failed write leaves it unsaved.
[[nodiscard]] std::expected<void, CoreError> save_conversation(App& app, const Id16& id);
[[nodiscard]] std::expected<void, CoreError> save_thread(App& app, const Id16& id);
[[nodiscard]] std::expected<void, CoreError> save_space(App& app, const Id16& id);

// The thread, then the conversation of each member's leg in member order (a leg without a
// conversation is passed over). An unknown thread writes nothing and succeeds. Stops at the
// first failure: a failed thread write writes no conversation, a failed conversation write
// leaves the later legs unwritten.
[[nodiscard]] std::expected<void, CoreError> save_thread_and_conversations(App& app,
                                                                           const Id16& id);

// Lists the id in `meta` (once), saves the account, then the thread with its members'
// conversations (resp. the space). The list keeps a new entry in memory when the account save
// fails, and the record is then not written. An id the map does not hold is still listed and
// the account saved, but no record is written.
[[nodiscard]] std::expected<void, CoreError> register_thread(App& app, const Id16& id);
[[nodiscard]] std::expected<void, CoreError> register_space(App& app, const Id16& id);

// Marks the invitation and brings its "invitations" record in step with memory. While the
// invite is open (a pending entry, with the one-to-one invite or the ticket it was made for)
// the account is written first, since the invite's one-time key must be stored for its first
// contact to open after a restart, then the record; a failed write is returned and leaves the
// mark. Otherwise the record is deleted; a failed deletion leaves the mark and is no error.
[[nodiscard]] std::expected<void, CoreError> save_invitation(App& app, const Id16& invite_id);

// The envelopes poll refused, one record "refused"/"envelopes". The load reads it after the
// listed records; a store without it remembers none. The save writes it only when the memory is
// marked unsaved, and keeps the mark when the write fails.
[[nodiscard]] std::expected<void, CoreError> load_refused_envelopes(App& app);
[[nodiscard]] std::expected<void, CoreError> save_refused_envelopes(App& app);

// What this device keeps of the invite that made a redeemed conversation, one record
// "redeemed"/<the conversation id's hex digits>: none when there is no such record.
[[nodiscard]] std::expected<std::optional<records::RedeemedInvite>, CoreError> load_redeemed_invite(
    App& app, const Id16& conversation_id);
[[nodiscard]] std::expected<void, CoreError> save_redeemed_invite(
    App& app, const Id16& conversation_id, const records::RedeemedInvite& redeemed);

// The restore check of a start, run by the setup step after the load and before anything is
// posted. `entry` is what the credential store's generation entry holds (none: no entry yet).
// When the store holds the entry's store id with a lower count, it was put back from an old
// copy: its sessions may encrypt again under message keys already spent, and their peers have
// moved on, so every conversation goes to RekeyRequired (sending stops until a re-key rebuilds
// it) and is saved. Then the advanced generation (the store's id, one past the higher of the
// two counts; a store without one draws a new id) is written to the store and returned, for the
// caller to write to the entry: the store first, so that an interrupted start never makes the
// entry run ahead of an untouched store. A store error ends it, the entry then left unwritten.
[[nodiscard]] std::expected<store::Generation, CoreError> advance_generation(
    App& app, const std::optional<store::Generation>& entry);
// Re-key Inits the relay has not yet accepted, one record "rekey"/<the leg's hex digits> each
// holding the JSON text that is posted. The load reads every such row (a store written before
// they existed has none). save_unsent_init writes the leg's entry of unsent_inits (none: nothing
// is written); forget_unsent_init drops the entry and deletes its record, a failed deletion
// being no error.
[[nodiscard]] std::expected<void, CoreError> load_unsent_inits(App& app);
[[nodiscard]] std::expected<void, CoreError> save_unsent_init(App& app, const Id16& leg);
void forget_unsent_init(App& app, const Id16& leg);

// Every conversation and thread record marked unsaved, in one transaction: what is about to be
// posted (a frame whose counter a conversation spent, an acknowledgement of messages a thread
// now shows, a message waiting in its thread to be posted) reaches the store whole or not at
// all. On success all of them are marked saved; on failure none is written and all stay marked.
// Writes nothing when nothing is marked.
[[nodiscard]] std::expected<void, CoreError> save_unsaved_together(App& app);

// Every record still marked unsaved, conversations first (so that no stored thread shows a
// message whose counter its conversation record does not yet cover), then threads, then
// spaces, then invitations (save_invitation); stops at the first failed write and returns it.
// Then delete_erased. Writes nothing
// when nothing is marked.
[[nodiscard]] std::expected<void, CoreError> write_unsaved(App& app);

// Deletes the stored copies of erased threads, conversations and spaces that are still owed a
// deletion (a conversation record holds an Olm session pickle: it must not stay behind). A
// failed deletion stays owed and is retried by the next call; deleting is never what makes an
// operation fail. The operations that erase call it at once; write_unsaved calls it again.
void delete_erased(App& app);

}  // namespace zelk::app
