// The sealed record store: one SQLite file with the table "blobs", each row a record's JSON text
// sealed with XChaCha20-Poly1305 under the database key, the record prefix as associated data
// (see sealer.h).
//
// The setup step opens the one Store, the App owns it from then on. Every call is one
// transaction of its own on the file (write_batch puts several rows into that one): no cache, no
// record kept between calls. Not thread-safe,
// not even its const calls, which seal with the Store's own cipher context: one call at a time
// (the App lock sees to it); the Store may move between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/sealer.h"
#include "store/secrets.h"
#include "store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::store {

class StoreFaults;
enum class StoreOp : std::uint8_t;
class Store;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Row changes gathered for write_batch: each put is sealed when it is added, so the batch holds
// no plaintext; a later change of the same row replaces an earlier one in place. Made for one
// Store and used with it only.
class WriteBatch {
 public:
  explicit WriteBatch(const Store& store) : store_(&store) {}
  void put(std::string_view prefix, std::string_view id, ByteView plaintext);
  void remove(std::string_view prefix, std::string_view id);
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] std::size_t size() const { return rows_.size(); }

 private:
  friend class Store;
  friend std::expected<void, StoreError> write_batch(Store&, const WriteBatch&);
  struct Row {
    std::string prefix;
    std::string id;
    std::optional<Bytes> sealed;  // none: the row is removed
  };
  Row& row(std::string_view prefix, std::string_view id);
  const Store* store_;
  std::vector<Row> rows_;  // in the order first added
};

class Store {
 public:
  // Opens the database file at path, creating it (readable by its owner only) when absent, and
  // holds it exclusively until the Store is dropped: a second open, from this process or
  // another, fails with Backend ("database is locked"). Creates the table "blobs" when absent.
  // Every failure is Backend with SQLite's own text (or OpenSSL's lack of the cipher); no record
  // is read or written.
  [[nodiscard]] static std::expected<Store, StoreError> open(const std::filesystem::path& path,
                                                             DbKey key);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the database, then wipes the key.
  ~Store();

 private:
  Store(sqlite3* db, DbKey key, Sealer sealer);
  void close();
  // One write transaction: the upsert of value under (prefix, id), or its removal when value is
  // null.
  std::expected<void, StoreError> write_row(StoreOp op, std::string_view prefix,
                                            std::string_view id, const Bytes* value);
  // The upsert or removal of one row inside the open transaction, with the fault seam asked.
  std::expected<void, StoreError> change_row(StoreOp op, std::string_view prefix,
                                             std::string_view id, const Bytes* value);
  std::expected<void, StoreError> write_rows(const WriteBatch& batch);
  std::expected<Bytes, StoreError> open_sealed(std::string_view prefix, ByteView sealed) const;
  // Looks the row under (prefix, id) up and hands its sealed value to take while the row is
  // current: true when there is such a row, false when there is none.
  template <typename Take>
  std::expected<bool, StoreError> with_row(std::string_view prefix, std::string_view id,
                                           Take&& take);
  std::expected<void, StoreError> clear_rows();

  friend Bytes seal(const Store&, std::string_view, ByteView);
  friend std::expected<Bytes, StoreError> unseal(const Store&, std::string_view, ByteView);
  friend std::expected<void, StoreError> put_blob(Store&, std::string_view, std::string_view,
                                                  ByteView);
  friend std::expected<std::optional<Bytes>, StoreError> get_blob(Store&, std::string_view,
                                                                  std::string_view);
  friend std::expected<void, StoreError> delete_blob(Store&, std::string_view, std::string_view);
  friend std::expected<void, StoreError> clear_all(Store&);
  friend std::expected<void, StoreError> write_batch(Store&, const WriteBatch&);
  friend std::expected<std::vector<std::string>, StoreError> list_ids(Store&, std::string_view);
  friend std::expected<bool, StoreError> read_blob_with(Store&, std::string_view, std::string_view,
                                                        void (*)(void*, ByteView), void*);
  friend struct StoreTesting;

  // Field order matters: the database is closed before the key is wiped.
  sqlite3* db_ = nullptr;
  DbKey key_;
  // Prepared once at open, finalized before the database is closed.
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  // Holds no key or plaintext between calls; mutable since sealing, a const call, uses it.
  mutable Sealer sealer_;
  // Where read_blob unseals values of up to kKeptPlaintext bytes (larger ones get a buffer of
  // their own), so that a read allocates nothing; made at the first such read. Every use is
  // wiped as soon as it ends: no plaintext is kept between calls.
  static constexpr std::size_t kKeptPlaintext = std::size_t{64} << 10;
  std::unique_ptr<std::uint8_t[]> plaintext_;
  std::shared_ptr<StoreFaults> faults_;  // tests only: store_testing.h, among the tests
};

[[nodiscard]] inline std::expected<Store, StoreError> store_open(const std::filesystem::path& path,
                                                                 DbKey key) {
  return Store::open(path, std::move(key));
}

// The row key: prefix, one NUL byte, id.
[[nodiscard]] std::string blob_key(std::string_view prefix, std::string_view id);

// Nonce (24 fresh random bytes), then the ciphertext of plaintext with the tag, under the
// store's key with the prefix bytes as associated data. Never fails.
[[nodiscard]] Bytes seal(const Store& store, std::string_view prefix, ByteView plaintext);
// The plaintext of a sealed value: TooShort below 24 bytes, Decrypt when it does not open under
// the store's key and this prefix (a rest shorter than the tag included).
[[nodiscard]] std::expected<Bytes, StoreError> unseal(const Store& store, std::string_view prefix,
                                                      ByteView sealed);

// Seals plaintext and stores it under (prefix, id), replacing any previous value, in one
// transaction. Backend on a database failure, and the row then keeps its previous value.
[[nodiscard]] std::expected<void, StoreError> put_blob(Store& store, std::string_view prefix,
                                                       std::string_view id, ByteView plaintext);
// The unsealed value under (prefix, id); std::nullopt when there is no such row; Backend,
// TooShort or Decrypt on failure. The plaintext is the caller's to wipe.
[[nodiscard]] std::expected<std::optional<Bytes>, StoreError> get_blob(Store& store,
                                                                       std::string_view prefix,
                                                                       std::string_view id);
// The unsealed value under (prefix, id), handed to use as a ByteView that lives only during the
// call: the bytes lie in a buffer of the store's own, wiped as soon as use returns (or throws),
// so use copies whatever it keeps. use may call the store, read_blob too. True when there was such
// a row and use ran, false when there is none; Backend, TooShort or Decrypt as from get_blob, and
// use then does not run.
template <typename Use>
requires std::invocable<Use&, ByteView>
[[nodiscard]] std::expected<bool, StoreError> read_blob(Store& store, std::string_view prefix,
                                                        std::string_view id, Use&& use) {
  using Callable = std::remove_reference_t<Use>;
  return read_blob_with(
      store, prefix, id,
      [](void* callable, ByteView plaintext) { (*static_cast<Callable*>(callable))(plaintext); },
      const_cast<void*>(static_cast<const void*>(std::addressof(use))));
}
// read_blob without the template: use(context, plaintext).
[[nodiscard]] std::expected<bool, StoreError> read_blob_with(Store& store, std::string_view prefix,
                                                             std::string_view id,
                                                             void (*use)(void*, ByteView),
                                                             void* context);
// Every change of the batch, in its order, in one transaction: after a failure none of them is
// made (Backend, every row keeps its previous value), after success all are. An empty batch
// writes nothing and succeeds. The fault seam is asked once per row, as a put or a delete.
[[nodiscard]] std::expected<void, StoreError> write_batch(Store& store, const WriteBatch& batch);
// Removes the row under (prefix, id) in one transaction; success also when there was none.
// Backend on a database failure, and nothing is then changed.
[[nodiscard]] std::expected<void, StoreError> delete_blob(Store& store, std::string_view prefix,
                                                          std::string_view id);
// The ids of every row under prefix, in byte order of the row keys (empty when there is none).
// Reads keys only: nothing is unsealed, so a damaged value shows only when it is read. Backend
// on a database failure. For record kinds that no list names, read once at start-up.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_ids(Store& store,
                                                                           std::string_view prefix);
// Removes every row in one transaction. Deleted content is overwritten inside the file, and
// the write-ahead log, which still holds earlier images of the rows, is emptied afterwards, so
// no sealed record stays readable under the key. Backend on a database failure: when the
// transaction fails nothing is removed; when only the emptying of the log fails, the rows are
// gone from the table but their old images may remain in the log until a later write.
[[nodiscard]] std::expected<void, StoreError> clear_all(Store& store);

}  // namespace zelk::store
