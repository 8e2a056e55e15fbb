// The relay's data: one inbox of stored envelope records per device key and the bootstrap
// blobs per invite id, in memory, optionally written through to an SQLite file so that a
// local relay survives a restart. Every inbox is bounded by age, count and bytes (oldest
// entries go first), so a whole inbox always stays far below what a client will read, and
// the bootstrap area by age and count. Owned and used by the server's one I/O thread only;
// not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::relay {

struct Limits {
  std::size_t inbox_max_count = 500;
  std::uint64_t inbox_max_age_ms = 7ull * 24 * 3600 * 1000;
  // The sum of the records' lengths (plus one separator each) in one inbox.
  std::size_t inbox_max_bytes = 4 * 1024 * 1024;
  std::size_t envelope_max_bytes = 256 * 1024;
  std::size_t bootstrap_max_bytes = 4096;
  std::size_t bootstrap_max_count = 100000;
  // Invites expire after 14 days; their blobs may go a day later.
  std::uint64_t bootstrap_max_age_ms = 15ull * 24 * 3600 * 1000;
};

class RelayStore {
 public:
  // An empty path keeps everything in memory. Opening a file loads what it holds and drops
  // what the limits no longer allow.
  [[nodiscard]] static std::expected<std::unique_ptr<RelayStore>, std::string> open(
      const std::string& path, Limits limits, std::uint64_t now_ms);
  ~RelayStore();
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  const Limits& limits() const { return limits_; }

  // The inbox as the JSON array of its records, oldest first ("[]" when there is none).
  [[nodiscard]] std::string inbox_json(const std::string& key, std::uint64_t now_ms);
  // Appends one record (JSON text, already checked by the caller), then evicts the oldest
  // entries beyond the limits. Fails only when the file cannot be written.
  [[nodiscard]] std::expected<void, std::string> inbox_append(const std::string& key,
                                                              std::string record,
                                                              std::uint64_t now_ms);
  [[nodiscard]] std::size_t inbox_size(const std::string& key) const;

  [[nodiscard]] std::optional<std::string> bootstrap_get(const std::string& id,
                                                         std::uint64_t now_ms);
  [[nodiscard]] std::expected<void, std::string> bootstrap_put(const std::string& id,
                                                               std::string blob,
                                                               std::uint64_t now_ms);
  // False when there was no such blob.
  [[nodiscard]] std::expected<bool, std::string> bootstrap_delete(const std::string& id);

  // Drops every entry older than the limits allow, in all inboxes and blobs.
  void sweep(std::uint64_t now_ms);

 private:
  struct Entry {
    std::int64_t seq = 0;
    std::uint64_t ts = 0;
    std::string record;
  };
  struct Inbox {
    std::deque<Entry> entries;
    std::size_t bytes = 0;
  };
  struct Blob {
    std::uint64_t ts = 0;
    std::string data;
  };

  explicit RelayStore(Limits limits) : limits_(limits) {}
  void evict(Inbox& inbox, std::uint64_t now_ms);
  void erase_blob(std::string id);
  [[nodiscard]] std::expected<void, std::string> exec(const char* sql);
  [[nodiscard]] std::expected<void, std::string> load();

  Limits limits_;
  std::unordered_map<std::string, Inbox> inboxes_;
  std::unordered_map<std::string, Blob> blobs_;
  std::set<std::pair<std::uint64_t, std::string>> blob_order_;  // (ts, id), oldest first
  std::int64_t next_seq_ = 1;
  sqlite3* db_ = nullptr;  // null when in memory only
  sqlite3_stmt* insert_entry_ = nullptr;
  sqlite3_stmt* delete_entry_ = nullptr;
  sqlite3_stmt* put_blob_ = nullptr;
  sqlite3_stmt* delete_blob_ = nullptr;
};

}  // namespace zelk::relay
