#include "relay_store.h"

#include <sqlite3.h>

namespace zelk::relay {
namespace {

std::string db_error(sqlite3* db) {
  return db == nullptr ? "out of memory" : sqlite3_errmsg(db);
}

bool run(sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE;
}

std::string column_text(sqlite3_stmt* st, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
}

void bind_text(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::expected<std::unique_ptr<RelayStore>, std::string> RelayStore::open(const std::string& path,
                                                                         Limits limits,
                                                                         std::uint64_t now_ms) {
  std::unique_ptr<RelayStore> store(new RelayStore(limits));
  if (path.empty()) return store;
  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    return std::unexpected("cannot open " + path + ": " + db_error(store->db_));
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS inbox(seq INTEGER PRIMARY KEY, key TEXT NOT NULL, "
        "ts INTEGER NOT NULL, record TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS bootstrap(id TEXT PRIMARY KEY, ts INTEGER NOT NULL, "
        "blob BLOB NOT NULL)"}) {
    if (auto ok = store->exec(sql); !ok) return std::unexpected(ok.error());
  }
  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&store->insert_entry_, "INSERT INTO inbox(seq, key, ts, record) VALUES(?, ?, ?, ?)"},
      {&store->delete_entry_, "DELETE FROM inbox WHERE seq = ?"},
      {&store->put_blob_, "INSERT OR REPLACE INTO bootstrap(id, ts, blob) VALUES(?, ?, ?)"},
      {&store->delete_blob_, "DELETE FROM bootstrap WHERE id = ?"},
  };
  for (const auto& [stmt, sql] : statements) {
    if (sqlite3_prepare_v2(store->db_, sql, -1, stmt, nullptr) != SQLITE_OK)
      return std::unexpected(std::string("cannot prepare: ") + db_error(store->db_));
  }
  if (auto ok = store->load(); !ok) return std::unexpected(ok.error());
  store->sweep(now_ms);
  return store;
}

RelayStore::~RelayStore() {
  for (sqlite3_stmt* st : {insert_entry_, delete_entry_, put_blob_, delete_blob_})
    sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close(db_);
}

std::expected<void, std::string> RelayStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : db_error(db_);
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> RelayStore::load() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT seq, key, ts, record FROM inbox ORDER BY seq", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_));
  while (sqlite3_step(st) == SQLITE_ROW) {
    Entry e;
    e.seq = sqlite3_column_int64(st, 0);
    const std::string key = column_text(st, 1);
    e.ts = static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
    e.record = column_text(st, 3);
    next_seq_ = std::max(next_seq_, e.seq + 1);
    Inbox& inbox = inboxes_[key];
    inbox.bytes += e.record.size() + 1;
    inbox.entries.push_back(std::move(e));
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db_, "SELECT id, ts, blob FROM bootstrap", -1, &st, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_));
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string id = column_text(st, 0);
    Blob b;
    b.ts = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 2));
    if (data != nullptr) b.data.assign(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
    blob_order_.emplace(b.ts, id);
    blobs_.emplace(id, std::move(b));
  }
  sqlite3_finalize(st);
  return {};
}

void RelayStore::evict(Inbox& inbox, std::uint64_t now_ms) {
  auto too_old = [&](const Entry& e) { return e.ts + limits_.inbox_max_age_ms < now_ms; };
  while (!inbox.entries.empty() &&
         (inbox.entries.size() > limits_.inbox_max_count || inbox.bytes > limits_.inbox_max_bytes ||
          too_old(inbox.entries.front()))) {
    Entry& e = inbox.entries.front();
    if (db_ != nullptr) {
      sqlite3_bind_int64(delete_entry_, 1, e.seq);
      // A row left behind is dropped again by the limits when the file is next loaded.
      (void)run(delete_entry_);
    }
    inbox.bytes -= e.record.size() + 1;
    inbox.entries.pop_front();
  }
}

std::string RelayStore::inbox_json(const std::string& key, std::uint64_t now_ms) {
  auto it = inboxes_.find(key);
  if (it == inboxes_.end()) return "[]";
  evict(it->second, now_ms);
  std::string out;
  out.reserve(it->second.bytes + 2);
  out += '[';
  for (const Entry& e : it->second.entries) {
    if (out.size() > 1) out += ',';
    out += e.record;
  }
  out += ']';
  return out;
}

std::size_t RelayStore::inbox_size(const std::string& key) const {
  auto it = inboxes_.find(key);
  return it == inboxes_.end() ? 0 : it->second.entries.size();
}

std::expected<void, std::string> RelayStore::inbox_append(const std::string& key,
                                                          std::string record,
                                                          std::uint64_t now_ms) {
  Entry e{next_seq_, now_ms, std::move(record)};
  if (db_ != nullptr) {
    sqlite3_bind_int64(insert_entry_, 1, e.seq);
    bind_text(insert_entry_, 2, key);
    sqlite3_bind_int64(insert_entry_, 3, static_cast<sqlite3_int64>(e.ts));
    bind_text(insert_entry_, 4, e.record);
    if (!run(insert_entry_)) return std::unexpected(db_error(db_));
  }
  ++next_seq_;
  Inbox& inbox = inboxes_[key];
  inbox.bytes += e.record.size() + 1;
  inbox.entries.push_back(std::move(e));
  evict(inbox, now_ms);
  return {};
}

std::optional<std::string> RelayStore::bootstrap_get(const std::string& id, std::uint64_t now_ms) {
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return std::nullopt;
  if (it->second.ts + limits_.bootstrap_max_age_ms < now_ms) {
    erase_blob(id);
    return std::nullopt;
  }
  return it->second.data;
}

void RelayStore::erase_blob(std::string id) {
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return;
  if (db_ != nullptr) {
    bind_text(delete_blob_, 1, id);
    (void)run(delete_blob_);
  }
  blob_order_.erase({it->second.ts, id});
  blobs_.erase(it);
}

std::expected<void, std::string> RelayStore::bootstrap_put(const std::string& id, std::string blob,
                                                           std::uint64_t now_ms) {
  if (db_ != nullptr) {
    bind_text(put_blob_, 1, id);
    sqlite3_bind_int64(put_blob_, 2, static_cast<sqlite3_int64>(now_ms));
    sqlite3_bind_blob(put_blob_, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (!run(put_blob_)) return std::unexpected(db_error(db_));
  }
  if (auto it = blobs_.find(id); it != blobs_.end()) blob_order_.erase({it->second.ts, id});
  blob_order_.emplace(now_ms, id);
  blobs_[id] = Blob{now_ms, std::move(blob)};
  while (blobs_.size() > limits_.bootstrap_max_count) erase_blob(blob_order_.begin()->second);
  return {};
}

std::expected<bool, std::string> RelayStore::bootstrap_delete(const std::string& id) {
  if (!blobs_.contains(id)) return false;
  erase_blob(id);
  return true;
}

void RelayStore::sweep(std::uint64_t now_ms) {
  for (auto it = inboxes_.begin(); it != inboxes_.end();) {
    evict(it->second, now_ms);
    it = it->second.entries.empty() ? inboxes_.erase(it) : std::next(it);
  }
  while (!blob_order_.empty() && blob_order_.begin()->first + limits_.bootstrap_max_age_ms < now_ms)
    erase_blob(blob_order_.begin()->second);
}

}  // namespace zelk::relay
