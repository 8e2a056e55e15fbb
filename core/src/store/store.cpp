#include "store/store.h"

#include <sqlite3.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/random.h"
#include "base/wipe.h"
#include "store/store_faults.h"

namespace zelk::store {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS blobs(key BLOB PRIMARY KEY, value BLOB)";

// SQLite takes a pointer even for zero bytes; an empty view may have none.
const std::uint8_t kNoBytes = 0;
const std::uint8_t* data_or_dummy(std::string_view text) {
  return text.empty() ? &kNoBytes : reinterpret_cast<const std::uint8_t*>(text.data());
}

ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The row key, as blob_key gives it, built on the stack when it is short (every key the program
// writes is), so that a lookup allocates nothing.
class RowKey {
 public:
  RowKey(std::string_view prefix, std::string_view id) {
    const std::size_t size = prefix.size() + 1 + id.size();
    char* at = local_.data();
    if (size > local_.size()) {
      heap_.resize(size);
      at = heap_.data();
    }
    std::copy(prefix.begin(), prefix.end(), at);
    at[prefix.size()] = '\0';
    std::copy(id.begin(), id.end(), at + prefix.size() + 1);
    view_ = std::string_view(size > local_.size() ? heap_.data() : local_.data(), size);
  }
  RowKey(const RowKey&) = delete;
  RowKey& operator=(const RowKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::array<char, 64> local_;
  std::string heap_;
  std::string_view view_;
};

// The buffer one read unseals into, wiped when the read is done, also when its reader throws.
// A value of up to `kept` bytes borrows the buffer at `home` (made at the first such read) and
// gives it back; a nested read finds home empty and makes one of its own. A larger value gets a
// buffer for itself alone.
class PlaintextLease {
 public:
  // Holds nothing until take.
  PlaintextLease() = default;
  ~PlaintextLease() {
    if (buffer_ == nullptr) return;
    wipe(buffer_.get(), size_);
    if (home_ != nullptr) *home_ = std::move(buffer_);
  }
  PlaintextLease(const PlaintextLease&) = delete;
  PlaintextLease& operator=(const PlaintextLease&) = delete;

  // Once per lease.
  void take(std::unique_ptr<std::uint8_t[]>& home, std::size_t kept, std::size_t size) {
    home_ = size <= kept ? &home : nullptr;
    size_ = size;
    if (home_ != nullptr) {
      buffer_ = home_->get() != nullptr ? std::move(*home_)
                                        : std::make_unique_for_overwrite<std::uint8_t[]>(kept);
    } else {
      buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    }
  }
  std::span<std::uint8_t> bytes() const { return {buffer_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]>* home_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// Resets a statement, and clears its bindings, when the step that used it is done.
class ResetAfter {
 public:
  explicit ResetAfter(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~ResetAfter() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  ResetAfter(const ResetAfter&) = delete;
  ResetAfter& operator=(const ResetAfter&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

StoreError backend_error(sqlite3* db) {
  return StoreError::backend(sqlite3_errmsg(db));
}

// SQLite creates a new database file with mode 0644 less the umask. Creating it first, empty,
// with 0600 makes SQLite keep that mode for the file and for its write-ahead log. O_EXCL leaves
// an existing file alone: opening and closing a descriptor of a file that this process has
// locked would drop those locks. Any other failure is left for SQLite to report in its words.
// On Windows the file takes the access rules of the user's own application data folder.
void create_private_file([[maybe_unused]] const std::string& path) {
#ifndef _WIN32
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
#endif
}

// Runs SQL that returns no rows. SQLITE_OK, or the error with the database's text.
std::expected<void, StoreError> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(backend_error(db));
  }
  return {};
}

// The single text value of a pragma that answers with one row.
std::expected<std::string, StoreError> pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(backend_error(db));
  }
  std::string value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (const unsigned char* text = sqlite3_column_text(stmt, 0)) {
      value = reinterpret_cast<const char*>(text);
    }
  } else if (rc != SQLITE_DONE) {
    StoreError error = backend_error(db);
    sqlite3_finalize(stmt);
    return std::unexpected(std::move(error));
  }
  sqlite3_finalize(stmt);
  return value;
}

std::expected<sqlite3_stmt*, StoreError> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(backend_error(db));
  }
  return stmt;
}

// Steps a statement that returns no rows and resets it. The error keeps the database's text,
// taken before the reset.
std::expected<void, StoreError> step_done(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  std::expected<void, StoreError> result;
  if (rc != SQLITE_DONE) result = std::unexpected(backend_error(db));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return result;
}

bool bind_blob(sqlite3_stmt* stmt, int index, const std::uint8_t* data, std::size_t size) {
  return sqlite3_bind_blob64(stmt, index, data, static_cast<sqlite3_uint64>(size), SQLITE_STATIC) ==
         SQLITE_OK;
}

bool bind_key(sqlite3_stmt* stmt, std::string_view key) {
  // Row keys hold a NUL byte: bound as a blob, never as text that C code would cut short.
  return bind_blob(stmt, 1, data_or_dummy(key), key.size());
}

}  // namespace

Store::Store(sqlite3* db, DbKey key, Sealer sealer)
    : db_(db), key_(std::move(key)), sealer_(std::move(sealer)) {}

std::expected<Store, StoreError> Store::open(const std::filesystem::path& path, DbKey key) {
  auto sealer = Sealer::create();
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  // SQLite takes UTF-8 names on every platform.
  const std::u8string utf8 = path.u8string();
  std::string name(utf8.begin(), utf8.end());
  // SQLite is built to read names that begin with "file:" as URIs, whose query can change how
  // the file is opened; "./" keeps such a name a plain relative path.
  if (name.starts_with("file:")) name.insert(0, "./");
  create_private_file(name);

  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = db != nullptr ? backend_error(db) : StoreError::backend(sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  // From here the Store owns the handle, so every early return closes it.
  Store store(db, std::move(key), std::move(*sealer));

  // The exclusive locking mode comes first: the file's locks are then kept for the life of the
  // connection, and the write-ahead log needs no shared-memory file.
  if (auto r = exec(db, "PRAGMA locking_mode=EXCLUSIVE"); !r) return std::unexpected(r.error());
  auto mode = pragma_value(db, "PRAGMA journal_mode=WAL");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal") {
    return std::unexpected(
        StoreError::backend("cannot use write-ahead logging (journal mode " + *mode + ")"));
  }
  // FULL syncs the log at every commit, so a committed write survives a power loss.
  if (auto r = exec(db, "PRAGMA synchronous=FULL"); !r) return std::unexpected(r.error());
  // Taking the write lock here holds the file for good (exclusive mode never lets it go), so a
  // second instance fails now rather than at its first write.
  if (auto r = exec(db, "BEGIN EXCLUSIVE"); !r) return std::unexpected(r.error());
  if (auto r = exec(db, kCreateTable); !r) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(r.error());
  }
  if (auto r = exec(db, "COMMIT"); !r) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(r.error());
  }

  struct Want {
    sqlite3_stmt** slot;
    const char* sql;
  };
  const Want statements[] = {
      {&store.begin_, "BEGIN IMMEDIATE"},
      {&store.commit_, "COMMIT"},
      {&store.rollback_, "ROLLBACK"},
      {&store.select_, "SELECT value FROM blobs WHERE key = ?1"},
      {&store.upsert_, "INSERT OR REPLACE INTO blobs(key, value) VALUES(?1, ?2)"},
      {&store.remove_, "DELETE FROM blobs WHERE key = ?1"},
  };
  for (const Want& want : statements) {
    auto stmt = prepare(db, want.sql);
    if (!stmt) return std::unexpected(stmt.error());
    *want.slot = *stmt;
  }
  return store;
}

Store::Store(Store&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      key_(std::move(other.key_)),
      begin_(std::exchange(other.begin_, nullptr)),
      commit_(std::exchange(other.commit_, nullptr)),
      rollback_(std::exchange(other.rollback_, nullptr)),
      select_(std::exchange(other.select_, nullptr)),
      upsert_(std::exchange(other.upsert_, nullptr)),
      remove_(std::exchange(other.remove_, nullptr)),
      sealer_(std::move(other.sealer_)),
      plaintext_(std::move(other.plaintext_)),
      faults_(std::move(other.faults_)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    key_ = std::move(other.key_);
    begin_ = std::exchange(other.begin_, nullptr);
    commit_ = std::exchange(other.commit_, nullptr);
    rollback_ = std::exchange(other.rollback_, nullptr);
    select_ = std::exchange(other.select_, nullptr);
    upsert_ = std::exchange(other.upsert_, nullptr);
    remove_ = std::exchange(other.remove_, nullptr);
    sealer_ = std::move(other.sealer_);
    plaintext_ = std::move(other.plaintext_);
    faults_ = std::move(other.faults_);
  }
  return *this;
}

Store::~Store() {
  close();
}

void Store::close() {
  for (sqlite3_stmt** stmt : {&begin_, &commit_, &rollback_, &select_, &upsert_, &remove_}) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  if (db_ != nullptr) {
    // With every statement finalized nothing keeps the connection open; a failure here could
    // only come from a statement leak, and the handle is gone either way.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  key_.wipe();
  faults_.reset();
}

std::string blob_key(std::string_view prefix, std::string_view id) {
  std::string key;
  key.reserve(prefix.size() + 1 + id.size());
  key.append(prefix);
  key.push_back('\0');
  key.append(id);
  return key;
}

Bytes seal(const Store& store, std::string_view prefix, ByteView plaintext) {
  Bytes out(kNonceBytes + plaintext.size() + kTagBytes);
  random_fill(std::span<std::uint8_t>(out.data(), kNonceBytes));
  if (!store.sealer_.seal(store.key_, bytes_of(prefix), plaintext, out)) {
    std::fputs("AEAD encryption does not fail\n", stderr);
    std::abort();
  }
  return out;
}

std::expected<Bytes, StoreError> unseal(const Store& store, std::string_view prefix,
                                        ByteView sealed) {
  return store.open_sealed(prefix, sealed);
}

std::expected<Bytes, StoreError> Store::open_sealed(std::string_view prefix,
                                                    ByteView sealed) const {
  if (sealed.size() < kNonceBytes) return std::unexpected(StoreError::too_short());
  if (sealed.size() < kSealOverhead) return std::unexpected(StoreError::decrypt());
  Bytes plain(sealed.size() - kSealOverhead);
  if (auto opened = sealer_.open(key_, bytes_of(prefix), sealed, plain); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  return plain;
}

template <typename Take>
std::expected<bool, StoreError> Store::with_row(std::string_view prefix, std::string_view id,
                                                Take&& take) {
  if (db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  if (faults_) {
    if (auto text = faults_->fail(StoreOp::Get, prefix, id)) {
      return std::unexpected(StoreError::backend(std::move(*text)));
    }
  }
  const RowKey key(prefix, id);
  const ResetAfter reset(select_);
  if (!bind_key(select_, key.view())) return std::unexpected(backend_error(db_));
  const int rc = sqlite3_step(select_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return std::unexpected(backend_error(db_));
  // A NULL or empty value reads as zero bytes, which unsealing calls too short.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select_, 0));
  if (auto taken = take(data != nullptr ? ByteView(data, size) : ByteView{}); !taken) {
    return std::unexpected(std::move(taken.error()));
  }
  return true;
}

std::expected<void, StoreError> Store::change_row(StoreOp op, std::string_view prefix,
                                                  std::string_view id, const Bytes* value) {
  const RowKey key(prefix, id);
  sqlite3_stmt* change = value != nullptr ? upsert_ : remove_;
  std::expected<void, StoreError> result;
  if (!bind_key(change, key.view()) ||
      (value != nullptr && !bind_blob(change, 2, value->data(), value->size()))) {
    result = std::unexpected(backend_error(db_));
    sqlite3_clear_bindings(change);
  } else {
    result = step_done(db_, change);
  }
  if (result && faults_) {
    if (auto text = faults_->fail(op, prefix, id)) {
      result = std::unexpected(StoreError::backend(std::move(*text)));
    }
  }
  return result;
}

std::expected<void, StoreError> Store::write_row(StoreOp op, std::string_view prefix,
                                                 std::string_view id, const Bytes* value) {
  if (db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  if (auto r = step_done(db_, begin_); !r) return r;
  std::expected<void, StoreError> result = change_row(op, prefix, id, value);
  if (result) result = step_done(db_, commit_);
  // A failed commit may already have ended the transaction; otherwise it is abandoned here, and
  // the row keeps what it had.
  if (!result && sqlite3_get_autocommit(db_) == 0) (void)step_done(db_, rollback_);
  return result;
}

std::expected<void, StoreError> Store::write_rows(const WriteBatch& batch) {
  if (db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  if (batch.empty()) return {};
  if (auto r = step_done(db_, begin_); !r) return r;
  std::expected<void, StoreError> result;
  for (const WriteBatch::Row& row : batch.rows_) {
    const Bytes* value = row.sealed ? &*row.sealed : nullptr;
    result =
        change_row(value != nullptr ? StoreOp::Put : StoreOp::Delete, row.prefix, row.id, value);
    if (!result) break;
  }
  if (result) result = step_done(db_, commit_);
  // As in write_row: whatever the failure, no row of the batch is changed.
  if (!result && sqlite3_get_autocommit(db_) == 0) (void)step_done(db_, rollback_);
  return result;
}

std::expected<void, StoreError> Store::clear_rows() {
  if (db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  // Secure deletion is a setting of the connection, which may be built with it off: it is
  // turned on for this transaction only and given back its own value afterwards.
  auto secure = pragma_value(db_, "PRAGMA secure_delete");
  if (!secure) return std::unexpected(secure.error());
  if (auto r = exec(db_, "PRAGMA secure_delete=ON"); !r) return r;

  std::expected<void, StoreError> result = step_done(db_, begin_);
  if (result) {
    result = exec(db_, "DELETE FROM blobs");
    if (result && faults_) {
      if (auto text = faults_->fail(StoreOp::Clear, {}, {})) {
        result = std::unexpected(StoreError::backend(std::move(*text)));
      }
    }
    if (result) result = step_done(db_, commit_);
    if (!result && sqlite3_get_autocommit(db_) == 0) (void)step_done(db_, rollback_);
  }
  // A failure here only leaves secure deletion on, which costs time and loses nothing.
  const std::string restore = "PRAGMA secure_delete=" + *secure;
  (void)exec(db_, restore.c_str());
  if (!result) return result;

  // TRUNCATE copies the zeroed pages into the file and cuts the log to nothing.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(backend_error(db_));
  }
  return {};
}

std::expected<void, StoreError> clear_all(Store& store) {
  return store.clear_rows();
}

std::expected<std::vector<std::string>, StoreError> list_ids(Store& store,
                                                             std::string_view prefix) {
  if (store.db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  // The keys of the prefix are exactly those from "prefix NUL" up to, not including,
  // "prefix \x01": blobs compare byte by byte.
  const std::string low = blob_key(prefix, {});
  std::string high = low;
  high.back() = '\x01';
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(store.db_,
                         "SELECT key FROM blobs WHERE key >= ?1 AND key < ?2 ORDER BY key", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(backend_error(store.db_));
  }
  std::expected<std::vector<std::string>, StoreError> ids = std::vector<std::string>{};
  if (!bind_blob(stmt, 1, data_or_dummy(low), low.size()) ||
      !bind_blob(stmt, 2, data_or_dummy(high), high.size())) {
    ids = std::unexpected(backend_error(store.db_));
  }
  while (ids) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ids = std::unexpected(backend_error(store.db_));
      break;
    }
    const auto* key = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
    if (key != nullptr && size >= low.size())
      ids->emplace_back(key + low.size(), size - low.size());
  }
  sqlite3_finalize(stmt);
  return ids;
}

std::expected<void, StoreError> put_blob(Store& store, std::string_view prefix, std::string_view id,
                                         ByteView plaintext) {
  if (store.db_ == nullptr) return std::unexpected(StoreError::backend("store is closed"));
  const Bytes sealed = seal(store, prefix, plaintext);
  return store.write_row(StoreOp::Put, prefix, id, &sealed);
}

std::expected<std::optional<Bytes>, StoreError> get_blob(Store& store, std::string_view prefix,
                                                         std::string_view id) {
  // Opened in place, while the row is current.
  std::optional<Bytes> plain;
  auto found = store.with_row(prefix, id, [&](ByteView sealed) -> std::expected<void, StoreError> {
    auto opened = store.open_sealed(prefix, sealed);
    if (!opened) return std::unexpected(std::move(opened.error()));
    plain = std::move(*opened);
    return {};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  return plain;
}

std::expected<bool, StoreError> read_blob_with(Store& store, std::string_view prefix,
                                               std::string_view id, void (*use)(void*, ByteView),
                                               void* context) {
  PlaintextLease lease;
  auto found = store.with_row(prefix, id, [&](ByteView sealed) -> std::expected<void, StoreError> {
    if (sealed.size() < kNonceBytes) return std::unexpected(StoreError::too_short());
    if (sealed.size() < kSealOverhead) return std::unexpected(StoreError::decrypt());
    lease.take(store.plaintext_, Store::kKeptPlaintext, sealed.size() - kSealOverhead);
    return store.sealer_.open(store.key_, bytes_of(prefix), sealed, lease.bytes());
  });
  if (!found) return std::unexpected(std::move(found.error()));
  // Used once the statement is reset, so that use may call the store.
  if (*found) use(context, lease.bytes());
  return *found;
}

WriteBatch::Row& WriteBatch::row(std::string_view prefix, std::string_view id) {
  for (Row& row : rows_) {
    if (row.prefix == prefix && row.id == id) return row;
  }
  return rows_.emplace_back(Row{std::string(prefix), std::string(id), std::nullopt});
}

void WriteBatch::put(std::string_view prefix, std::string_view id, ByteView plaintext) {
  row(prefix, id).sealed = seal(*store_, prefix, plaintext);
}

void WriteBatch::remove(std::string_view prefix, std::string_view id) {
  row(prefix, id).sealed.reset();
}

std::expected<void, StoreError> write_batch(Store& store, const WriteBatch& batch) {
  if (batch.store_ != &store) return std::unexpected(StoreError::backend("batch of another store"));
  return store.write_rows(batch);
}

std::expected<void, StoreError> delete_blob(Store& store, std::string_view prefix,
                                            std::string_view id) {
  return store.write_row(StoreOp::Delete, prefix, id, nullptr);
}

}  // namespace zelk::store
