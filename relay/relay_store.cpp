/*
 * Keeps inboxes and bootstrap blobs in memory, answers reads from there, and writes changes
 * through to an SQLite file when a path was given. open prepares the file and has load pass its
 * rows through the same admission checks as new data. A write expires old data, asks admit_entry
 * or admit_blob, writes the row and only then changes memory, so a failed write leaves the maps
 * and totals without the new data. The totals for the store, each inbox and each sender must move
 * together whenever an entry or blob comes or goes. Nothing here locks, so callers must not
 * overlap their calls.
 */
#include "relay_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk::relay {
namespace {

struct RefusalText {
  StoreRefusal refusal;
  std::string_view text;
};

// store_refusal_text indexes this table with the enum's value, so a new refusal needs its text at
// the matching position.
constexpr std::array kRefusalTexts{
    RefusalText{StoreRefusal::InboxFull, "inbox full"},
    RefusalText{StoreRefusal::TooManyInboxes, "too many inboxes"},
    RefusalText{StoreRefusal::StoreFull, "relay full"},
    RefusalText{StoreRefusal::BootstrapFull, "bootstrap area full"},
    RefusalText{StoreRefusal::Storage, "storage error"},
    RefusalText{StoreRefusal::SenderFull, "sender quota full"},
};

constexpr bool refusal_table_complete() {
  for (std::size_t i = 0; i < kRefusalTexts.size(); ++i)
    if (std::to_underlying(kRefusalTexts[i].refusal) != i) return false;
  return true;
}
static_assert(refusal_table_complete(), "one text per StoreRefusal, in declaration order");

// SQLite leaves the handle null when it cannot allocate one, and then there is no connection to
// ask for a message.
std::string db_error(sqlite3* db) {
  return db == nullptr ? "out of memory" : sqlite3_errmsg(db);
}

// Reads the connection's latest error, so it must be called before another SQLite call replaces
// it.
StoreError storage_error(sqlite3* db) {
  return {StoreRefusal::Storage, db_error(db)};
}

// For statements that return no rows: anything but SQLITE_DONE is a failure. The result is kept
// before the reset, which readies the statement for its next use, and clearing the bindings lets
// go of the copied values.
bool run(sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rc == SQLITE_DONE;
}

// The text is fetched before its length, so that the length is that of the UTF-8 form. Using the
// length keeps embedded zero bytes, and NULL becomes an empty string.
std::string column_text(sqlite3_stmt* st, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, index)));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may change or go before the
// statement runs. The size has to fit an int.
void bind_text(sqlite3_stmt* st, int index, const std::string& text) {
  sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Creates the file private to its owner when it is not there yet. An existing file is not
// opened here: closing a descriptor of a file would drop the locks that an SQLite connection
// of this process holds on it.
std::expected<void, std::string> create_private(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // EEXIST means that the file appeared between the stat and the open, which is as good as finding
  // it there at first.
  if (fd < 0 && errno != EEXIST)
    return std::unexpected("cannot create " + path + ": " + std::strerror(errno));
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace

std::string_view store_refusal_text(StoreRefusal refusal) {
  return kRefusalTexts[static_cast<std::size_t>(std::to_underlying(refusal))].text;
}

std::expected<std::unique_ptr<RelayStore>, std::string> RelayStore::open(const std::string& path,
                                                                         Limits limits,
                                                                         std::uint64_t now_ms) {
  std::unique_ptr<RelayStore> store(new RelayStore(limits));
  // Without a path db_ stays null and the store lives in memory only; the functions that write
  // rows check for that.
  if (path.empty()) return store;
  if (auto made = create_private(path); !made) return std::unexpected(made.error());
  // SQLite can hand out a handle even when opening fails. It goes straight into the store, whose
  // destructor closes it on this and every later early return.
  if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK)
    return std::unexpected("cannot open " + path + ": " + db_error(store->db_));
  // In exclusive locking mode the lock taken by the first write transaction is held until the
  // connection closes, and the WAL index lives in this process's memory (no -shm file).
  if (auto ok = store->exec("PRAGMA locking_mode=EXCLUSIVE"); !ok)
    return std::unexpected("cannot open " + path + ": " + ok.error());
  // The empty transaction takes the exclusive lock right away, so a second relay on the same file
  // fails here and not at its first write.
  if (auto ok = store->exec("BEGIN EXCLUSIVE"); !ok) {
    if (sqlite3_errcode(store->db_) == SQLITE_BUSY)
      return std::unexpected(path + " is in use by another relay");
    return std::unexpected("cannot open " + path + ": " + ok.error());
  }
  if (auto ok = store->exec("COMMIT"); !ok)
    return std::unexpected("cannot open " + path + ": " + ok.error());
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS inbox(seq INTEGER PRIMARY KEY, key TEXT NOT NULL, "
        "ts INTEGER NOT NULL, record TEXT NOT NULL, src TEXT NOT NULL DEFAULT '')",
        "CREATE TABLE IF NOT EXISTS bootstrap(id TEXT PRIMARY KEY, ts INTEGER NOT NULL, "
        "blob BLOB NOT NULL, src TEXT NOT NULL DEFAULT '')"}) {
    if (auto ok = store->exec(sql); !ok) return std::unexpected(ok.error());
  }
  // A file written before records were charged to their senders has no src column; its rows
  // are charged to nobody.
  for (const char* table : {"inbox", "bootstrap"}) {
    if (auto ok = store->add_sender_column(table); !ok) return std::unexpected(ok.error());
  }
  // Prepared only once both tables have their src column, since a statement that names a missing
  // column does not compile. load comes after this because it uses the two delete statements.
  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&store->insert_entry_, "INSERT INTO inbox(seq, key, ts, record, src) VALUES(?, ?, ?, ?, ?)"},
      {&store->delete_entry_, "DELETE FROM inbox WHERE seq = ?"},
      {&store->put_blob_, "INSERT OR REPLACE INTO bootstrap(id, ts, blob, src) VALUES(?, ?, ?, ?)"},
      {&store->delete_blob_, "DELETE FROM bootstrap WHERE id = ?"},
  };
  for (const auto& [stmt, sql] : statements) {
    if (sqlite3_prepare_v2(store->db_, sql, -1, stmt, nullptr) != SQLITE_OK)
      return std::unexpected(std::string("cannot prepare: ") + db_error(store->db_));
  }
  if (auto ok = store->load(now_ms); !ok) return std::unexpected(ok.error());
  return store;
}

// The statements must go first: sqlite3_close refuses to close a connection that still has some.
// Finalizing a null pointer does nothing, so a store that was only partly opened can be destroyed
// too.
RelayStore::~RelayStore() {
  for (sqlite3_stmt* st : {insert_entry_, delete_entry_, put_blob_, delete_blob_})
    sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close(db_);
}

std::expected<void, std::string> RelayStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite and is copied before it is freed.
    std::string text = message != nullptr ? message : db_error(db_);
    sqlite3_free(message);
    return std::unexpected(text);
  }
  return {};
}

// Finds out whether the column exists by compiling a query that names it; the query is never run.
// If compiling fails for another reason, the ALTER is tried and its error reported. The table name
// goes into the SQL as it is, so it must be a fixed name.
std::expected<void, std::string> RelayStore::add_sender_column(const char* table) {
  sqlite3_stmt* st = nullptr;
  const std::string probe = std::string("SELECT src FROM ") + table + " LIMIT 0";
  const bool has = sqlite3_prepare_v2(db_, probe.c_str(), -1, &st, nullptr) == SQLITE_OK;
  sqlite3_finalize(st);
  if (has) return {};
  const std::string alter =
      std::string("ALTER TABLE ") + table + " ADD COLUMN src TEXT NOT NULL DEFAULT ''";
  return exec(alter.c_str());
}

void RelayStore::delete_row(sqlite3_stmt* st, std::int64_t seq) {
  if (db_ == nullptr) return;
  sqlite3_bind_int64(st, 1, seq);
  // A row left behind is dropped again by the same rules when the file is next loaded.
  (void)run(st);
}

// Rebuilds the maps and totals from the file, in one transaction so that the deletions share a
// single commit. Rows come oldest first and each must be admitted again, so after a limit was
// lowered the newest ones go: with room for 3 entries and 5 rows in an inbox, the first 3 stay and
// the other 2 are deleted.
std::expected<void, std::string> RelayStore::load(std::uint64_t now_ms) {
  if (auto ok = exec("BEGIN"); !ok) return ok;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT seq, key, ts, record, src FROM inbox ORDER BY seq", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_));
  while (sqlite3_step(st) == SQLITE_ROW) {
    Entry e;
    e.seq = sqlite3_column_int64(st, 0);
    const std::string key = column_text(st, 1);
    e.ts = static_cast<std::uint64_t>(sqlite3_column_int64(st, 2));
    e.record = column_text(st, 3);
    e.sender = column_text(st, 4);
    // Dropped rows count as well, so a row whose deletion failed cannot share its number with a
    // new entry.
    next_seq_ = std::max(next_seq_, e.seq + 1);
    // The age limit itself is still allowed: with ts 1000 and a maximum age of 500, the entry is
    // kept at 1500 and dropped at 1501.
    if (e.ts + limits_.inbox_max_age_ms < now_ms || admit_entry(key, e.record.size(), e.sender)) {
      delete_row(delete_entry_, e.seq);
      continue;
    }
    add_entry(key, std::move(e));
  }
  sqlite3_finalize(st);
  if (sqlite3_prepare_v2(db_, "SELECT id, ts, blob, src FROM bootstrap ORDER BY ts, id", -1, &st,
                         nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db_));
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string id = column_text(st, 0);
    Blob b;
    b.ts = static_cast<std::uint64_t>(sqlite3_column_int64(st, 1));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 2));
    // SQLite returns a null pointer for a blob of length zero, and the data then stays empty.
    if (data != nullptr) b.data.assign(data, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)));
    b.sender = column_text(st, 3);
    if (b.ts + limits_.bootstrap_max_age_ms < now_ms || admit_blob(id, b.data.size(), b.sender)) {
      // The row is deleted directly because erase_blob only acts on blobs that are already in
      // memory.
      bind_text(delete_blob_, 1, id);
      (void)run(delete_blob_);
      continue;
    }
    add_blob(id, std::move(b));
  }
  sqlite3_finalize(st);
  return exec("COMMIT");
}

std::size_t RelayStore::sender_bytes(const std::string& sender) const {
  auto it = sender_bytes_.find(sender);
  return it == sender_bytes_.end() ? 0 : it->second;
}

std::size_t RelayStore::sender_blobs(const std::string& sender) const {
  auto it = sender_blobs_.find(sender);
  return it == sender_blobs_.end() ? 0 : it->second;
}

// Tells whether the sender may hold "more" bytes after giving back "less". With a limit of 100 and
// 80 held, replacing 30 by 45 gives 80 - 30 + 45 = 95 and passes. The minimum keeps the unsigned
// subtraction from wrapping. An empty sender has no quota.
bool RelayStore::sender_admits(const std::string& sender, std::size_t more,
                               std::size_t less) const {
  if (sender.empty()) return true;
  const std::size_t held = sender_bytes(sender) - std::min(less, sender_bytes(sender));
  return held + more <= limits_.sender_max_bytes;
}

bool RelayStore::sender_takes_blob(const std::string& sender) const {
  return sender.empty() || sender_blobs(sender) < limits_.sender_max_blobs;
}

void RelayStore::count_blob(const std::string& sender) {
  if (!sender.empty()) ++sender_blobs_[sender];
}

// An entry that reaches zero is erased, so the map only holds senders with blobs. The empty sender
// was never counted and is simply not found.
void RelayStore::uncount_blob(const std::string& sender) {
  auto it = sender_blobs_.find(sender);
  if (it == sender_blobs_.end()) return;
  if (--it->second == 0) sender_blobs_.erase(it);
}

void RelayStore::charge(const std::string& sender, std::size_t bytes) {
  if (!sender.empty()) sender_bytes_[sender] += bytes;
}

// Takes back at most what is recorded, so the unsigned total cannot wrap, and forgets a sender
// whose total reaches zero.
void RelayStore::refund(const std::string& sender, std::size_t bytes) {
  auto it = sender_bytes_.find(sender);
  if (it == sender_bytes_.end()) return;
  it->second -= std::min(bytes, it->second);
  if (it->second == 0) sender_bytes_.erase(it);
}

// Only checks; add_entry does the booking and must use the same costs. The extra byte per record
// stands for the comma in inbox_json: two records of 10 bytes count as 22, and the per-inbox bound
// is compared with that sum, without kEntryOverhead.
std::optional<StoreRefusal> RelayStore::admit_entry(const std::string& key, std::size_t size,
                                                    const std::string& sender) const {
  const std::size_t bytes = size + 1;
  const std::size_t cost = bytes + kEntryOverhead;
  auto it = inboxes_.find(key);
  const bool fresh = it == inboxes_.end();
  if (fresh && inboxes_.size() >= limits_.max_inboxes) return StoreRefusal::TooManyInboxes;
  // A new inbox has no totals to look at, so the record is checked against the bare limits.
  if (fresh ? limits_.inbox_max_count == 0 || bytes > limits_.inbox_max_bytes
            : it->second.entries.size() >= limits_.inbox_max_count ||
                  it->second.bytes + bytes > limits_.inbox_max_bytes)
    return StoreRefusal::InboxFull;
  // The sender's share comes before the whole: a sender that has taken its share is told so,
  // and everybody else is still let in.
  if (!sender_admits(sender, cost)) return StoreRefusal::SenderFull;
  // The first record of an inbox also pays for the inbox itself.
  if (bytes_held_ + cost + (fresh ? kInboxOverhead : 0) > limits_.max_bytes)
    return StoreRefusal::StoreFull;
  return std::nullopt;
}

std::optional<StoreRefusal> RelayStore::admit_blob(const std::string& id, std::size_t size,
                                                   const std::string& sender) const {
  const std::size_t cost = size + kBlobOverhead;
  // Replacing a blob leaves the number of blobs as it is, so bootstrap_max_count is not checked
  // here.
  if (auto it = blobs_.find(id); it != blobs_.end()) {
    // The replaced blob's bytes go back to whoever sent it; the new one is charged in full.
    const std::size_t old = it->second.data.size() + kBlobOverhead;
    const bool same_sender = it->second.sender == sender;
    // Only the sender's own old blob makes room in its quota: replacing its blob of cost 100 by
    // one of cost 140 needs 40 more bytes, while replacing somebody else's needs all 140 and one
    // more blob in its count.
    const std::size_t given_back = same_sender ? old : 0;
    if (!sender_admits(sender, cost, given_back)) return StoreRefusal::SenderFull;
    if (!same_sender && !sender_takes_blob(sender)) return StoreRefusal::SenderFull;
    // The comparison guards the unsigned subtraction and lets a blob of the same or smaller cost
    // in even when the store is full.
    if (cost > old && bytes_held_ + (cost - old) > limits_.max_bytes)
      return StoreRefusal::StoreFull;
    return std::nullopt;
  }
  if (blobs_.size() >= limits_.bootstrap_max_count) return StoreRefusal::BootstrapFull;
  if (!sender_admits(sender, cost) || !sender_takes_blob(sender)) return StoreRefusal::SenderFull;
  if (bytes_held_ + cost > limits_.max_bytes) return StoreRefusal::StoreFull;
  return std::nullopt;
}

// Expects that admit_entry has just agreed. The entry is moved into the list last, because its
// record's size and its sender are needed before that.
void RelayStore::add_entry(const std::string& key, Entry e) {
  auto [it, fresh] = inboxes_.try_emplace(key);
  if (fresh) bytes_held_ += kInboxOverhead;
  const std::size_t cost = e.record.size() + 1 + kEntryOverhead;
  it->second.bytes += e.record.size() + 1;
  bytes_held_ += cost;
  charge(e.sender, cost);
  it->second.entries.push_back(std::move(e));
}

void RelayStore::add_blob(const std::string& id, Blob b) {
  if (auto it = blobs_.find(id); it != blobs_.end()) {
    // The old time must leave the order together with the old blob; left behind, it would make
    // expire_blobs remove the new blob at the old one's age.
    blob_order_.erase({it->second.ts, id});
    bytes_held_ -= it->second.data.size() + kBlobOverhead;
    refund(it->second.sender, it->second.data.size() + kBlobOverhead);
    uncount_blob(it->second.sender);
    blobs_.erase(it);
  }
  blob_order_.emplace(b.ts, id);
  bytes_held_ += b.data.size() + kBlobOverhead;
  charge(b.sender, b.data.size() + kBlobOverhead);
  count_blob(b.sender);
  blobs_.emplace(id, std::move(b));
}

// Needs a non-empty inbox. The entry is a reference to the front of the list, so it is popped only
// after its size and sender were used. An inbox that becomes empty is left for the caller to
// remove.
void RelayStore::drop_entry(Inbox& inbox) {
  Entry& e = inbox.entries.front();
  delete_row(delete_entry_, e.seq);
  const std::size_t cost = e.record.size() + 1 + kEntryOverhead;
  inbox.bytes -= e.record.size() + 1;
  bytes_held_ -= cost;
  refund(e.sender, cost);
  inbox.entries.pop_front();
}

// Entries are in order of arrival, so the loop stops at the first one that is young enough. On
// true the inbox is empty, and the caller must erase it and take kInboxOverhead off bytes_held_.
bool RelayStore::expire(Inbox& inbox, std::uint64_t now_ms) {
  while (!inbox.entries.empty() && inbox.entries.front().ts + limits_.inbox_max_age_ms < now_ms)
    drop_entry(inbox);
  return inbox.entries.empty();
}

std::string RelayStore::inbox_json(const std::string& key, std::uint64_t now_ms) {
  auto it = inboxes_.find(key);
  if (it == inboxes_.end()) return "[]";
  if (expire(it->second, now_ms)) {
    inboxes_.erase(it);
    bytes_held_ -= kInboxOverhead;
    return "[]";
  }
  std::string out;
  // Each record was counted with one extra byte, so this covers the commas and both brackets:
  // records of 3 and 4 bytes count as 9, reserve 11 and give a text of 10.
  out.reserve(it->second.bytes + 2);
  out += '[';
  for (const Entry& e : it->second.entries) {
    // More than the opening bracket in the output means that a record came before, so a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += e.record;
  }
  out += ']';
  return out;
}

// Counts entries past their age too, until a read, an append or a sweep drops them.
std::size_t RelayStore::inbox_size(const std::string& key) const {
  auto it = inboxes_.find(key);
  return it == inboxes_.end() ? 0 : it->second.entries.size();
}

std::expected<void, StoreError> RelayStore::inbox_append(const std::string& key, std::string record,
                                                         std::uint64_t now_ms,
                                                         const std::string& sender) {
  // Old entries go first so that they do not count against the new record. An emptied inbox is
  // erased at once, so admit_entry sees it as new and a refusal leaves no empty inbox behind.
  if (auto it = inboxes_.find(key); it != inboxes_.end() && expire(it->second, now_ms)) {
    inboxes_.erase(it);
    bytes_held_ -= kInboxOverhead;
  }
  if (auto refusal = admit_entry(key, record.size(), sender))
    return std::unexpected(StoreError{*refusal, {}});
  Entry e{next_seq_, now_ms, std::move(record), sender};
  if (db_ != nullptr) {
    sqlite3_bind_int64(insert_entry_, 1, e.seq);
    bind_text(insert_entry_, 2, key);
    sqlite3_bind_int64(insert_entry_, 3, static_cast<sqlite3_int64>(e.ts));
    bind_text(insert_entry_, 4, e.record);
    bind_text(insert_entry_, 5, e.sender);
    if (!run(insert_entry_)) return std::unexpected(storage_error(db_));
  }
  // The number moves on only after the row was written, so a failed insert leaves it for the next
  // record.
  ++next_seq_;
  add_entry(key, std::move(e));
  return {};
}

// Hands out a copy and keeps the blob, so it can be read again until it expires or is deleted.
std::optional<std::string> RelayStore::bootstrap_get(const std::string& id, std::uint64_t now_ms) {
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return std::nullopt;
  if (it->second.ts + limits_.bootstrap_max_age_ms < now_ms) {
    erase_blob(id);
    return std::nullopt;
  }
  return it->second.data;
}

// Deletes the row, gives back the bytes and the count to the blob's sender, and removes it from
// both maps. The order entry is found by the blob's time, so blobs_ has to be erased last.
void RelayStore::erase_blob(const std::string& id) {
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return;
  if (db_ != nullptr) {
    bind_text(delete_blob_, 1, id);
    (void)run(delete_blob_);
  }
  bytes_held_ -= it->second.data.size() + kBlobOverhead;
  refund(it->second.sender, it->second.data.size() + kBlobOverhead);
  uncount_blob(it->second.sender);
  blob_order_.erase({it->second.ts, id});
  blobs_.erase(it);
}

void RelayStore::expire_blobs(std::uint64_t now_ms) {
  // The order is sorted by time, so the first blob that is young enough ends the loop. The id is
  // copied because erase_blob removes the element that holds it.
  while (!blob_order_.empty() && blob_order_.begin()->first + limits_.bootstrap_max_age_ms < now_ms)
    erase_blob(std::string(blob_order_.begin()->second));
}

std::expected<void, StoreError> RelayStore::bootstrap_put(const std::string& id, std::string blob,
                                                          std::uint64_t now_ms,
                                                          const std::string& sender) {
  // Blobs of all ids are expired, not just this one, because the limits that follow count them
  // together.
  expire_blobs(now_ms);
  if (auto refusal = admit_blob(id, blob.size(), sender))
    return std::unexpected(StoreError{*refusal, {}});
  if (db_ != nullptr) {
    bind_text(put_blob_, 1, id);
    sqlite3_bind_int64(put_blob_, 2, static_cast<sqlite3_int64>(now_ms));
    sqlite3_bind_blob(put_blob_, 3, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    bind_text(put_blob_, 4, sender);
    // After a failure the old blob under this id, if there is one, is still in memory and in the
    // file.
    if (!run(put_blob_)) return std::unexpected(storage_error(db_));
  }
  add_blob(id, Blob{now_ms, std::move(blob), sender});
  return {};
}

// Takes no time and so does not look at the age: a blob that is too old but not yet removed still
// counts as there.
std::expected<bool, StoreError> RelayStore::bootstrap_delete(const std::string& id) {
  if (!blobs_.contains(id)) return false;
  erase_blob(id);
  return true;
}

// Removes what has expired in inboxes that nobody reads or writes any more; the other functions
// only expire the inbox they are asked about.
void RelayStore::sweep(std::uint64_t now_ms) {
  for (auto it = inboxes_.begin(); it != inboxes_.end();) {
    if (expire(it->second, now_ms)) {
      it = inboxes_.erase(it);
      bytes_held_ -= kInboxOverhead;
    } else {
      ++it;
    }
  }
  expire_blobs(now_ms);
}

}  // namespace zelk::relay
