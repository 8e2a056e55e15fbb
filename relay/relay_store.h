// The relay's data: one inbox of stored envelope records per device key and the bootstrap
// blobs per invite id, in memory, optionally written through to an SQLite file so that a
// local relay survives a restart. What is stored stays until it is older than the age limits
// (or its blob is deleted): a post that would take an inbox, the number of inboxes, the
// bootstrap area, its sender's share or the whole store past its bound is refused and drops
// nothing, so nobody's traffic can push out somebody else's mail. Each record and blob is
// charged to its sender (the address it came from, see sender_of_address), and one sender may
// hold only a share of the whole, so that a single flooding sender cannot fill the relay
// and lock every other sender out until its records expire. Not synchronised: the service
// owns it and uses it under its own lock only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::relay {

// The largest inbox a client reads back: its body cap less the array's two brackets. The
// client never deletes records, so an inbox allowed to grow past it could not be read again.
inline constexpr std::size_t kClientInboxCap = 10 * 1024 * 1024 - 2;

struct Limits {
  // A busy device's week fits: 400 messages a day in a chat, with their acknowledgements and
  // the copies to and from the user's two other devices, come to some 2,000 records (under
  // 1 MiB) a day in the inbox of the device that writes, about 7 MiB in a week. The byte bound
  // is what a client reads back; the count binds only for records of under 262 bytes, smaller
  // than the smallest real envelope (an acknowledgement, about 340).
  std::size_t inbox_max_count = 40000;
  std::uint64_t inbox_max_age_ms = 7ull * 24 * 3600 * 1000;
  // The sum of the records' lengths (plus one separator each) in one inbox.
  std::size_t inbox_max_bytes = kClientInboxCap;
  std::size_t envelope_max_bytes = 256 * 1024;
  std::size_t bootstrap_max_bytes = 4096;
  std::size_t bootstrap_max_count = 100000;
  // Blobs one sender may hold of bootstrap_max_count, a quarter as with the bytes, so that a
  // single sender cannot fill the bootstrap area and stop everybody else making invites.
  std::size_t sender_max_blobs = 25000;
  // Invites expire after 14 days; their blobs may go a day later.
  std::uint64_t bootstrap_max_age_ms = 15ull * 24 * 3600 * 1000;
  // Inboxes that hold at least one record.
  std::size_t max_inboxes = 20000;
  // Everything held: records and blobs with a fixed allowance for the bookkeeping of each
  // record, inbox and blob (kEntryOverhead and the like below), so that the bound follows the
  // memory used rather than the payload alone.
  std::size_t max_bytes = 256 * 1024 * 1024;
  // What one sender may hold of max_bytes, counted the same way (without the inboxes'
  // bookkeeping); a quarter by default, so that it takes four senders to fill the relay.
  std::size_t sender_max_bytes = 64 * 1024 * 1024;
};

// What max_bytes counts beyond the payloads.
inline constexpr std::size_t kEntryOverhead = 64;
inline constexpr std::size_t kInboxOverhead = 1024;
inline constexpr std::size_t kBlobOverhead = 160;

enum class StoreRefusal : std::uint8_t {
  InboxFull,       // the inbox holds inbox_max_count records or would pass inbox_max_bytes
  TooManyInboxes,  // a new inbox while max_inboxes hold records
  StoreFull,       // max_bytes would be passed
  BootstrapFull,   // a new blob while bootstrap_max_count are held
  Storage,         // the file could not be written; nothing changed in memory either
  SenderFull,      // its sender would pass sender_max_bytes or sender_max_blobs
};

// "inbox full", "too many inboxes", "relay full", "bootstrap area full", "storage error",
// "sender quota full": the texts a refused client is answered with.
[[nodiscard]] std::string_view store_refusal_text(StoreRefusal refusal);

struct StoreError {
  StoreRefusal kind = StoreRefusal::Storage;
  std::string detail;  // SQLite's message for Storage; for the log, never for a client
};

class RelayStore {
 public:
  // An empty path keeps everything in memory. A file is created 0600 when it does not exist
  // (SQLite gives its -wal file the same mode) and held exclusively while the store is open:
  // a second store on the same file, in this process or another, fails to open. Opening
  // loads the file in arrival order under the same rules as new posts, and deletes from it
  // what they no longer admit (entries past the age limits, or beyond lowered bounds).
  [[nodiscard]] static std::expected<std::unique_ptr<RelayStore>, std::string> open(
      const std::string& path, Limits limits, std::uint64_t now_ms);
  ~RelayStore();
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  const Limits& limits() const { return limits_; }

  // The inbox as the JSON array of its records, oldest first ("[]" when there is none).
  // Records past the age limit go first.
  [[nodiscard]] std::string inbox_json(const std::string& key, std::uint64_t now_ms);
  // Appends one record (JSON text, already checked by the caller) unless a bound refuses it;
  // a refusal changes nothing. The record is charged to `sender`; an empty sender (a record
  // the relay itself put there) is charged to nobody.
  [[nodiscard]] std::expected<void, StoreError> inbox_append(const std::string& key,
                                                             std::string record,
                                                             std::uint64_t now_ms,
                                                             const std::string& sender = {});
  [[nodiscard]] std::size_t inbox_size(const std::string& key) const;
  [[nodiscard]] std::size_t inbox_count() const { return inboxes_.size(); }
  [[nodiscard]] std::size_t bytes_held() const { return bytes_held_; }
  // What the records and blobs sent by `sender` count against sender_max_bytes.
  [[nodiscard]] std::size_t sender_bytes(const std::string& sender) const;
  // The blobs `sender` holds, against sender_max_blobs.
  [[nodiscard]] std::size_t sender_blobs(const std::string& sender) const;

  // std::nullopt when there is no such blob or it is past its age.
  [[nodiscard]] std::optional<std::string> bootstrap_get(const std::string& id,
                                                         std::uint64_t now_ms);
  // Stores or replaces a blob, charged to `sender` like a record; a new id is refused when
  // the area is full, and a blob new to its sender when it holds its share of their number.
  [[nodiscard]] std::expected<void, StoreError> bootstrap_put(const std::string& id,
                                                              std::string blob,
                                                              std::uint64_t now_ms,
                                                              const std::string& sender = {});
  // False when there was no such blob.
  [[nodiscard]] std::expected<bool, StoreError> bootstrap_delete(const std::string& id);

  // Drops every entry older than the limits allow, in all inboxes and blobs, and the inboxes
  // left empty.
  void sweep(std::uint64_t now_ms);

 private:
  struct Entry {
    std::int64_t seq = 0;
    std::uint64_t ts = 0;
    std::string record;
    std::string sender;
  };
  struct Inbox {
    std::deque<Entry> entries;
    std::size_t bytes = 0;  // records plus one separator each, as inbox_max_bytes counts
  };
  struct Blob {
    std::uint64_t ts = 0;
    std::string data;
    std::string sender;
  };

  explicit RelayStore(Limits limits) : limits_(limits) {}
  // The refusal, if any, of one more record of `size` bytes for the inbox `key`.
  [[nodiscard]] std::optional<StoreRefusal> admit_entry(const std::string& key, std::size_t size,
                                                        const std::string& sender) const;
  [[nodiscard]] std::optional<StoreRefusal> admit_blob(const std::string& id, std::size_t size,
                                                       const std::string& sender) const;
  // Whether `sender` may take `more` bytes beyond what it holds once `less` are given back.
  [[nodiscard]] bool sender_admits(const std::string& sender, std::size_t more,
                                   std::size_t less = 0) const;
  // Whether `sender` may hold one blob more.
  [[nodiscard]] bool sender_takes_blob(const std::string& sender) const;
  void count_blob(const std::string& sender);
  void uncount_blob(const std::string& sender);
  void charge(const std::string& sender, std::size_t bytes);
  void refund(const std::string& sender, std::size_t bytes);
  void drop_entry(Inbox& inbox);
  void add_entry(const std::string& key, Entry e);
  void add_blob(const std::string& id, Blob b);
  // Drops the records of `inbox` that are past the age limit; true when it is left empty.
  bool expire(Inbox& inbox, std::uint64_t now_ms);
  void expire_blobs(std::uint64_t now_ms);
  void erase_blob(const std::string& id);
  void delete_row(sqlite3_stmt* st, std::int64_t seq);
  [[nodiscard]] std::expected<void, std::string> add_sender_column(const char* table);
  [[nodiscard]] std::expected<void, std::string> exec(const char* sql);
  [[nodiscard]] std::expected<void, std::string> load(std::uint64_t now_ms);

  Limits limits_;
  std::unordered_map<std::string, Inbox> inboxes_;
  std::unordered_map<std::string, Blob> blobs_;
  std::set<std::pair<std::uint64_t, std::string>> blob_order_;  // (ts, id), oldest first
  std::size_t bytes_held_ = 0;
  // Bytes held per non-empty sender; a sender that holds nothing has no entry.
  std::unordered_map<std::string, std::size_t> sender_bytes_;
  // Blobs held per non-empty sender, the same way.
  std::unordered_map<std::string, std::size_t> sender_blobs_;
  std::int64_t next_seq_ = 1;
  sqlite3* db_ = nullptr;  // null when in memory only
  sqlite3_stmt* insert_entry_ = nullptr;
  sqlite3_stmt* delete_entry_ = nullptr;
  sqlite3_stmt* put_blob_ = nullptr;
  sqlite3_stmt* delete_blob_ = nullptr;
};

}  // namespace zelk::relay
