#include "app/persistence.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/members.h"
#include "base/random.h"
#include "olm/error.h"
#include "records/space.h"
#include "session/snapshot.h"
#include "store/record_codecs.h"

namespace zelk::app {
namespace {

// The legs with a frame still waiting to be posted in the thread's messages: App::waiting_legs
// is rebuilt from them at load, so that the next poll posts those frames again.
void note_waiting_legs(App& app, const records::Thread& thread) {
  for (const records::MessageDto& message : thread.messages) {
    if (!message.frames) continue;
    for (const records::SentFrame& frame : *message.frames) {
      if (frame.ciphertext) app.waiting_legs.insert(frame.leg);
    }
  }
}

using store::kAccountMetaId;
using store::kAccountPrefix;
using store::kAccountSelfId;
using store::kConversationsPrefix;
using store::kInvitationsPrefix;
using store::kRedeemedPrefix;
using store::kRefusedEnvelopesId;
using store::kRefusedPrefix;
using store::kSpacesPrefix;
using store::kThreadsPrefix;

template <typename T>
std::expected<void, CoreError> put_record(store::Store& store, std::string_view prefix,
                                          std::string_view id, const T& record) {
  if (auto put = store::put_json(store, prefix, id, record); !put) {
    return fail(std::move(put.error()));
  }
  return {};
}

const records::Thread& as_stored(const records::Thread& thread) {
  return thread;
}
const records::Space& as_stored(const records::Space& space) {
  return space;
}
session::ConversationSnapshot as_stored(const session::Conversation& conversation) {
  return session::snapshot_conversation(conversation);
}

// Writes the id's record and keeps its mark true: a written (or absent) record is saved, a
// failed write leaves it unsaved.
template <typename Record>
std::expected<void, CoreError> write_one(App& app, std::string_view prefix,
                                         RecordMap<Record>& records, const Id16& id) {
  const Record* record = records.find(id);
  if (record == nullptr) {
    records.mark_saved(id);
    return {};
  }
  auto saved = put_record(app.store, prefix, id_to_hex(id), as_stored(*record));
  if (saved) {
    records.mark_saved(id);
  } else {
    records.mark_unsaved(id);
  }
  return saved;
}

// Deletes the stored copies the map still owes, under each of `prefixes` (the record and those
// that go with it); a record stays owed until every deletion of it has succeeded.
template <typename Record>
void delete_owed(store::Store& store, std::initializer_list<std::string_view> prefixes,
                 RecordMap<Record>& records) {
  const std::vector<Id16> owed(records.undeleted().begin(), records.undeleted().end());
  for (const Id16& id : owed) {
    const std::string key = id_to_hex(id);
    if (std::ranges::all_of(prefixes, [&](std::string_view prefix) {
          return store::delete_blob(store, prefix, key).has_value();
        })) {
      records.mark_deleted(id);
    }
  }
}

// The ids the map marks unsaved, copied: writing one changes the set.
template <typename Record>
std::vector<Id16> unsaved_ids(const RecordMap<Record>& records) {
  return {records.unsaved().begin(), records.unsaved().end()};
}

Key32 random_user_id() {
  Key32 id;
  id.bytes = random_bytes32();
  return id;
}

// The last steps of a later start: the listed threads with their members' conversations, then
// the listed spaces. Reads only; the lists are not changed.
std::expected<void, CoreError> load_listed_records(App& app) {
  for (const std::string& listed : app.meta.threads) {
    auto thread = store::get_json<records::Thread>(app.store, kThreadsPrefix, listed);
    if (!thread) return fail(std::move(thread.error()));
    if (!thread->has_value()) continue;
    std::vector<Id16> legs;
    legs.reserve((*thread)->members.size());
    for (const records::Member& member : (*thread)->members) legs.push_back(member.leg);
    // Under the id inside the record, whatever id listed it.
    const Id16 thread_id = (*thread)->id;
    note_waiting_legs(app, **thread);
    adopt_stored_group(**thread);
    app.threads.adopt_stored(thread_id, std::move(**thread));

    for (const Id16& leg : legs) {
      auto snapshot = store::get_json<session::ConversationSnapshot>(
          app.store, kConversationsPrefix, id_to_hex(leg));
      if (!snapshot) return fail(std::move(snapshot.error()));
      if (!snapshot->has_value()) continue;
      app.conversations.adopt_stored(leg, session::restore_conversation(**snapshot));
    }
  }
  for (const std::string& listed : app.meta.spaces) {
    auto space = store::get_json<records::Space>(app.store, kSpacesPrefix, listed);
    if (!space) return fail(std::move(space.error()));
    if (!space->has_value()) continue;
    // Under the id inside the record, unless it was listed under the key of a second owner's
    // space with that id (see records::derived_space_key).
    Id16 key = (*space)->id;
    const Id16 derived = records::derived_space_key((*space)->owner, (*space)->id);
    if (hex_decode_16(listed) == derived) key = derived;
    app.spaces.adopt_stored(key, std::move(**space));
  }
  return {};
}

// Appends the id's hex form to `list` unless it is there already (exact comparison).
void list_once(std::vector<std::string>& list, const Id16& id) {
  std::string hex = id_to_hex(id);
  if (std::find(list.begin(), list.end(), hex) == list.end()) list.push_back(std::move(hex));
}

// ----- Open invitations ------------------------------------------------------------------------

// The stored form of an open invite; none when the invite is no longer open (no pending entry,
// or neither a listed one-to-one invite nor a ticket to answer it for).
std::optional<records::OpenInvitation> open_invitation(const App& app, const Id16& invite_id) {
  const session::PendingEntry* entry = app.pending_invites.find(invite_id);
  if (entry == nullptr) return std::nullopt;
  const auto listed = app.invites.find(id_to_hex(invite_id));
  const auto ticket = app.tickets.find(invite_id);
  if (listed == app.invites.end() && ticket == app.tickets.end()) return std::nullopt;

  records::OpenInvitation invitation;
  invitation.invite_id = invite_id;
  invitation.conversation_id = entry->conversation_id;
  invitation.invite_secret.bytes = entry->secret;
  if (listed != app.invites.end()) {
    const InviteDto& dto = listed->second;
    invitation.listed =
        records::ListedInvite{dto.link, dto.created_at, dto.expires_at, dto.label, dto.status};
  }
  if (ticket != app.tickets.end()) {
    invitation.ticket = records::InvitationTicket{ticket->second.thread_id, ticket->second.label,
                                                  ticket->second.identity, ticket->second.device_of,
                                                  ticket->second.introducer};
  }
  return invitation;
}

// A stored ticket in memory. One made for a single identity by an earlier release says
// neither whose device it seats nor who introduced it. In a one-to-one chat it can only be for
// a device of the contact (rosters made no introductions there); in a group it stays an
// introduction, of no member's share.
Ticket adopt_stored_ticket(const App& app, const records::InvitationTicket& stored) {
  Ticket ticket{stored.thread_id, stored.label, stored.identity, stored.device_of,
                stored.introducer};
  if (!ticket.identity || ticket.device_of || ticket.introducer) return ticket;
  const records::Thread* thread = app.threads.find(ticket.thread_id);
  if (thread != nullptr && !thread->is_group && !thread->members.empty()) {
    ticket.device_of = thread->members.front().identity;
  }
  return ticket;
}

// Reopens one stored invitation in memory. A one-to-one invite past its expiry cannot be
// answered any more: it is not reopened, and stays marked so that its record goes.
void reopen_invitation(App& app, const records::OpenInvitation& invitation) {
  const Id16& id = invitation.invite_id;
  if (invitation.listed && !invitation.ticket && app.now_ms() > invitation.listed->expires_at) {
    app.unsaved_invitations.insert(id);
    return;
  }
  app.pending_invites.insert(id, invitation.invite_secret.bytes, invitation.conversation_id);
  if (const auto& listed = invitation.listed) {
    InviteDto dto{id_to_hex(id),      listed->link,  listed->created_at,
                  listed->expires_at, listed->label, listed->status};
    app.invites.insert_or_assign(dto.id, std::move(dto));
  }
  if (const auto& ticket = invitation.ticket) {
    app.tickets.insert_or_assign(id, adopt_stored_ticket(app, *ticket));
    if (ticket->identity) app.offered.insert({ticket->thread_id, *ticket->identity});
  }
}

// The last step of a later start: every "invitations" record, whatever lists name.
std::expected<void, CoreError> load_open_invitations(App& app) {
  auto ids = store::list_ids(app.store, kInvitationsPrefix);
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) {
    auto invitation = store::get_json<records::OpenInvitation>(app.store, kInvitationsPrefix, id);
    if (!invitation) return fail(std::move(invitation.error()));
    if (invitation->has_value()) reopen_invitation(app, **invitation);
  }
  return {};
}

}  // namespace

// Every early return drops what was built so far: the App, or before it exists the store and
// the relay client themselves, so the file is closed and its key wiped before the caller sees
// the error.
std::expected<App, CoreError> load_app_state(store::Store store,
                                             transport::RelayTransport transport,
                                             std::string_view nickname) {
  auto pickle = store::get_json<olm::AccountState>(store, kAccountPrefix, kAccountSelfId);
  if (!pickle) return fail(std::move(pickle.error()));

  if (!pickle->has_value()) {
    records::AccountMeta meta;
    meta.nickname = std::string(nickname);
    meta.user_id = random_user_id();
    App app(session::new_account(), std::move(store), std::move(transport), std::move(meta));
    if (auto saved = save_account(app); !saved) return fail(std::move(saved.error()));
    return app;
  }

  auto stored_meta = store::get_json<records::AccountMeta>(store, kAccountPrefix, kAccountMetaId);
  if (!stored_meta) return fail(std::move(stored_meta.error()));
  records::AccountMeta meta = std::move(*stored_meta).value_or(records::AccountMeta{});

  // The pickle has been read strictly; what can still fail is an expanded signing key that is
  // no valid key, which is a record that does not read like any other.
  auto account = olm::Account::from_state(std::move(**pickle));
  if (!account) {
    return fail(
        store::StoreError::serialization(std::string(olm::display_olm_error(account.error()))));
  }
  App app(std::move(*account), std::move(store), std::move(transport), std::move(meta));

  if (app.meta.user_id.is_zero()) {
    app.meta.user_id = random_user_id();
    if (auto saved = save_account(app); !saved) return fail(std::move(saved.error()));
  }
  if (auto loaded = load_listed_records(app); !loaded) {
    return fail(std::move(loaded.error()));
  }
  if (auto loaded = load_refused_envelopes(app); !loaded) return fail(std::move(loaded.error()));
  if (auto loaded = load_open_invitations(app); !loaded) {
    return fail(std::move(loaded.error()));
  }
  if (auto loaded = load_unsent_inits(app); !loaded) return fail(std::move(loaded.error()));
  return app;
}

std::expected<store::Generation, CoreError> advance_generation(
    App& app, const std::optional<store::Generation>& entry) {
  auto stored_text = store::get_blob(app.store, kAccountPrefix, store::kAccountGenerationId);
  if (!stored_text) return fail(std::move(stored_text.error()));
  std::optional<store::Generation> stored;
  if (stored_text->has_value()) {
    const Bytes& bytes = **stored_text;
    stored = store::parse_generation(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  const bool same_store = stored && entry && entry->store_id == stored->store_id;
  if (same_store && stored->count < entry->count) {
    std::vector<Id16> ids;
    for (const auto& [id, conversation] : app.conversations.all()) ids.push_back(id);
    for (const Id16& id : ids) {
      session::Conversation* conversation = app.conversations.edit(id);
      if (conversation->fsm.state.kind == session::StateKind::RekeyRequired) continue;
      conversation->fsm.state = session::ConversationState::rekey_required(
          session::Violation::DuplicateWithDifferentCiphertext);
      if (auto saved = save_conversation(app, id); !saved) return fail(std::move(saved.error()));
    }
  }
  store::Generation next{stored ? stored->store_id : random_id16(),
                         std::max(stored ? stored->count : 0, same_store ? entry->count : 0) + 1};
  const std::string text = store::format_generation(next);
  const store::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto saved = store::put_blob(app.store, kAccountPrefix, store::kAccountGenerationId, bytes);
      !saved) {
    return fail(std::move(saved.error()));
  }
  return next;
}

std::expected<void, CoreError> load_unsent_inits(App& app) {
  auto ids = store::list_ids(app.store, store::kUnsentInitsPrefix);
  if (!ids) return fail(std::move(ids.error()));
  for (const std::string& id : *ids) {
    const std::optional<Id16> leg = hex_decode_16(id);
    if (!leg) continue;
    auto text = store::get_blob(app.store, store::kUnsentInitsPrefix, id);
    if (!text) return fail(std::move(text.error()));
    if (!text->has_value()) continue;
    app.unsent_inits.insert_or_assign(*leg, std::string((*text)->begin(), (*text)->end()));
  }
  return {};
}

std::expected<void, CoreError> save_unsent_init(App& app, const Id16& leg) {
  const auto it = app.unsent_inits.find(leg);
  if (it == app.unsent_inits.end()) return {};
  const store::ByteView bytes(reinterpret_cast<const std::uint8_t*>(it->second.data()),
                              it->second.size());
  if (auto saved = store::put_blob(app.store, store::kUnsentInitsPrefix, id_to_hex(leg), bytes);
      !saved) {
    return fail(std::move(saved.error()));
  }
  return {};
}

void forget_unsent_init(App& app, const Id16& leg) {
  if (app.unsent_inits.erase(leg) == 0) return;
  // A record left behind only makes a later start post the Init once more, which the peer,
  // whose one-time key that Init spent, refuses.
  (void)store::delete_blob(app.store, store::kUnsentInitsPrefix, id_to_hex(leg));
}

std::expected<void, CoreError> save_account(App& app) {
  // The account pickle codec writes the very text that pickle_account gives.
  if (auto saved = put_record(app.store, kAccountPrefix, kAccountSelfId, app.account.state());
      !saved) {
    return saved;
  }
  return put_record(app.store, kAccountPrefix, kAccountMetaId, app.meta);
}

std::expected<void, CoreError> save_conversation(App& app, const Id16& id) {
  return write_one(app, kConversationsPrefix, app.conversations, id);
}

std::expected<void, CoreError> save_thread(App& app, const Id16& id) {
  return write_one(app, kThreadsPrefix, app.threads, id);
}

std::expected<void, CoreError> save_space(App& app, const Id16& id) {
  return write_one(app, kSpacesPrefix, app.spaces, id);
}

std::expected<void, CoreError> save_thread_and_conversations(App& app, const Id16& id) {
  const records::Thread* thread = app.threads.find(id);
  if (thread == nullptr) {
    app.threads.mark_saved(id);
    return {};
  }
  std::vector<Id16> legs;
  legs.reserve(thread->members.size());
  for (const records::Member& member : thread->members) legs.push_back(member.leg);
  if (auto saved = save_thread(app, id); !saved) return saved;
  for (const Id16& leg : legs) {
    if (auto saved = save_conversation(app, leg); !saved) return saved;
  }
  return {};
}

std::expected<void, CoreError> register_thread(App& app, const Id16& id) {
  list_once(app.meta.threads, id);
  if (auto saved = save_account(app); !saved) return saved;
  return save_thread_and_conversations(app, id);
}

std::expected<void, CoreError> register_space(App& app, const Id16& id) {
  list_once(app.meta.spaces, id);
  if (auto saved = save_account(app); !saved) return saved;
  return save_space(app, id);
}

std::expected<void, CoreError> load_refused_envelopes(App& app) {
  auto stored =
      store::get_json<records::RefusedEnvelopes>(app.store, kRefusedPrefix, kRefusedEnvelopesId);
  if (!stored) return fail(std::move(stored.error()));
  app.refused.adopt_stored(std::move(*stored).value_or(records::RefusedEnvelopes{}));
  return {};
}

std::expected<void, CoreError> save_refused_envelopes(App& app) {
  if (!app.refused.unsaved()) return {};
  auto saved = put_record(app.store, kRefusedPrefix, kRefusedEnvelopesId, app.refused.list());
  if (saved) app.refused.mark_saved();
  return saved;
}

std::expected<std::optional<records::RedeemedInvite>, CoreError> load_redeemed_invite(
    App& app, const Id16& conversation_id) {
  auto stored = store::get_json<records::RedeemedInvite>(app.store, kRedeemedPrefix,
                                                         id_to_hex(conversation_id));
  if (!stored) return fail(std::move(stored.error()));
  return std::move(*stored);
}

std::expected<void, CoreError> save_redeemed_invite(App& app, const Id16& conversation_id,
                                                    const records::RedeemedInvite& redeemed) {
  return put_record(app.store, kRedeemedPrefix, id_to_hex(conversation_id), redeemed);
}

std::expected<void, CoreError> save_unsaved_together(App& app) {
  if (app.conversations.unsaved().empty() && app.threads.unsaved().empty()) return {};
  const std::vector<Id16> conversations = unsaved_ids(app.conversations);
  const std::vector<Id16> threads = unsaved_ids(app.threads);
  store::WriteBatch batch(app.store);
  const auto gather = [&](std::string_view prefix, auto& records,
                          const std::vector<Id16>& ids) -> std::expected<void, CoreError> {
    for (const Id16& id : ids) {
      const auto* record = records.find(id);
      // An erased record is removed by delete_erased, not here.
      if (record == nullptr) continue;
      if (auto put = store::put_json(batch, prefix, id_to_hex(id), as_stored(*record)); !put) {
        return fail(std::move(put.error()));
      }
    }
    return {};
  };
  if (auto gathered = gather(kConversationsPrefix, app.conversations, conversations); !gathered) {
    return gathered;
  }
  if (auto gathered = gather(kThreadsPrefix, app.threads, threads); !gathered) return gathered;
  if (auto written = store::write_batch(app.store, batch); !written) {
    return fail(std::move(written.error()));
  }
  for (const Id16& id : conversations) app.conversations.mark_saved(id);
  for (const Id16& id : threads) app.threads.mark_saved(id);
  return {};
}

std::expected<void, CoreError> write_unsaved(App& app) {
  for (const Id16& id : unsaved_ids(app.conversations)) {
    if (auto saved = save_conversation(app, id); !saved) return saved;
  }
  for (const Id16& id : unsaved_ids(app.threads)) {
    if (auto saved = save_thread(app, id); !saved) return saved;
  }
  for (const Id16& id : unsaved_ids(app.spaces)) {
    if (auto saved = save_space(app, id); !saved) return saved;
  }
  const std::vector<Id16> invitations(app.unsaved_invitations.begin(),
                                      app.unsaved_invitations.end());
  for (const Id16& id : invitations) {
    if (auto saved = save_invitation(app, id); !saved) return saved;
  }
  delete_erased(app);
  return {};
}

std::expected<void, CoreError> save_invitation(App& app, const Id16& invite_id) {
  app.unsaved_invitations.insert(invite_id);
  const std::optional<records::OpenInvitation> invitation = open_invitation(app, invite_id);
  if (!invitation) {
    if (store::delete_blob(app.store, kInvitationsPrefix, id_to_hex(invite_id))) {
      app.unsaved_invitations.erase(invite_id);
    }
    return {};
  }
  if (auto saved = save_account(app); !saved) return saved;
  if (auto saved = put_record(app.store, kInvitationsPrefix, id_to_hex(invite_id), *invitation);
      !saved) {
    return saved;
  }
  app.unsaved_invitations.erase(invite_id);
  return {};
}

void delete_erased(App& app) {
  // A conversation's record of the redemption that made it answers nothing once the
  // conversation is gone: it goes with the conversation's stored copy.
  delete_owed(app.store, {kRedeemedPrefix, kConversationsPrefix}, app.conversations);
  delete_owed(app.store, {kThreadsPrefix}, app.threads);
  delete_owed(app.store, {kSpacesPrefix}, app.spaces);
}

}  // namespace zelk::app
