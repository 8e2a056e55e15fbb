#include "app/persistence.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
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

std::unexpected<CoreError> failed(store::StoreError e) {
  return std::unexpected(CoreError(std::move(e)));
}

template <typename T>
std::expected<void, CoreError> put_record(store::Store& store, std::string_view prefix,
                                          std::string_view id, const T& record) {
  if (auto put = store::put_json(store, prefix, id, record); !put) {
    return failed(std::move(put.error()));
  }
  return {};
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
    if (!thread) return failed(std::move(thread.error()));
    if (!thread->has_value()) continue;
    std::vector<Id16> legs;
    legs.reserve((*thread)->members.size());
    for (const records::Member& member : (*thread)->members) legs.push_back(member.leg);
    // Under the id inside the record, whatever id listed it.
    const Id16 thread_id = (*thread)->id;
    app.threads.insert_or_assign(thread_id, std::move(**thread));

    for (const Id16& leg : legs) {
      auto snapshot = store::get_json<session::ConversationSnapshot>(
          app.store, kConversationsPrefix, id_to_hex(leg));
      if (!snapshot) return failed(std::move(snapshot.error()));
      if (!snapshot->has_value()) continue;
      app.conversations.insert_or_assign(leg, session::restore_conversation(**snapshot));
    }
  }
  for (const std::string& listed : app.meta.spaces) {
    auto space = store::get_json<records::Space>(app.store, kSpacesPrefix, listed);
    if (!space) return failed(std::move(space.error()));
    if (!space->has_value()) continue;
    const Id16 space_id = (*space)->id;
    app.spaces.insert_or_assign(space_id, std::move(**space));
  }
  return {};
}

// Keeps UnsavedRecords true: a written record matches memory, a failed write leaves it stale.
void note_write(std::unordered_set<Id16>& unsaved, const Id16& id, bool written) {
  if (written) {
    unsaved.erase(id);
  } else {
    unsaved.insert(id);
  }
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
  if (!pickle) return failed(std::move(pickle.error()));

  if (!pickle->has_value()) {
    records::AccountMeta meta;
    meta.nickname = std::string(nickname);
    meta.user_id = random_user_id();
    App app(session::new_account(), std::move(store), std::move(transport), std::move(meta));
    if (auto saved = save_account(app); !saved) return std::unexpected(std::move(saved.error()));
    return app;
  }

  auto stored_meta = store::get_json<records::AccountMeta>(store, kAccountPrefix, kAccountMetaId);
  if (!stored_meta) return failed(std::move(stored_meta.error()));
  records::AccountMeta meta = std::move(*stored_meta).value_or(records::AccountMeta{});

  // The pickle has been read strictly; what can still fail is an expanded signing key that is
  // no valid key, which is a record that does not read like any other.
  auto account = olm::Account::from_state(std::move(**pickle));
  if (!account) {
    return failed(
        store::StoreError::serialization(std::string(olm::display_olm_error(account.error()))));
  }
  App app(std::move(*account), std::move(store), std::move(transport), std::move(meta));

  if (app.meta.user_id.is_zero()) {
    app.meta.user_id = random_user_id();
    if (auto saved = save_account(app); !saved) return std::unexpected(std::move(saved.error()));
  }
  if (auto loaded = load_listed_records(app); !loaded) {
    return std::unexpected(std::move(loaded.error()));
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
  auto it = app.conversations.find(id);
  if (it == app.conversations.end()) {
    app.unsaved.conversations.erase(id);
    return {};
  }
  auto saved = put_record(app.store, kConversationsPrefix, id_to_hex(id),
                          session::snapshot_conversation(it->second));
  note_write(app.unsaved.conversations, id, saved.has_value());
  return saved;
}

std::expected<void, CoreError> save_thread(App& app, const Id16& id) {
  auto it = app.threads.find(id);
  if (it == app.threads.end()) {
    app.unsaved.threads.erase(id);
    return {};
  }
  auto saved = put_record(app.store, kThreadsPrefix, id_to_hex(id), it->second);
  note_write(app.unsaved.threads, id, saved.has_value());
  return saved;
}

std::expected<void, CoreError> save_space(App& app, const Id16& id) {
  auto it = app.spaces.find(id);
  if (it == app.spaces.end()) return {};
  return put_record(app.store, kSpacesPrefix, id_to_hex(id), it->second);
}

std::expected<void, CoreError> save_thread_and_conversations(App& app, const Id16& id) {
  auto it = app.threads.find(id);
  if (it == app.threads.end()) {
    app.unsaved.threads.erase(id);
    return {};
  }
  if (auto saved = put_record(app.store, kThreadsPrefix, id_to_hex(id), it->second); !saved) {
    app.unsaved.threads.insert(id);
    return saved;
  }
  app.unsaved.threads.erase(id);
  std::vector<Id16> legs;
  legs.reserve(it->second.members.size());
  for (const records::Member& member : it->second.members) legs.push_back(member.leg);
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

}  // namespace zelk::app
