#include "app/persistence.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "olm/error.h"
#include "session/snapshot.h"
#include "store/record_codecs.h"

namespace zelk::app {
namespace {

using store::kAccountMetaId;
using store::kAccountPrefix;
using store::kAccountSelfId;
using store::kConversationsPrefix;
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

// Deletes the stored copies the map still owes; a failed deletion stays owed.
template <typename Record>
void delete_owed(store::Store& store, std::string_view prefix, RecordMap<Record>& records) {
  const std::vector<Id16> owed(records.undeleted().begin(), records.undeleted().end());
  for (const Id16& id : owed) {
    if (store::delete_blob(store, prefix, id_to_hex(id))) records.mark_deleted(id);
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
    const Id16 space_id = (*space)->id;
    app.spaces.adopt_stored(space_id, std::move(**space));
  }
  return {};
}

// Appends the id's hex form to `list` unless it is there already (exact comparison).
void list_once(std::vector<std::string>& list, const Id16& id) {
  std::string hex = id_to_hex(id);
  if (std::find(list.begin(), list.end(), hex) == list.end()) list.push_back(std::move(hex));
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
  return app;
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
  delete_erased(app);
  return {};
}

void delete_erased(App& app) {
  delete_owed(app.store, kConversationsPrefix, app.conversations);
  delete_owed(app.store, kThreadsPrefix, app.threads);
  delete_owed(app.store, kSpacesPrefix, app.spaces);
}

}  // namespace zelk::app
