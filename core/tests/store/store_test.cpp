// The sealed record store against real SQLite files: written, closed, reopened, then read;
// stored values altered underneath through SQLite itself.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/random.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/temp_dir.h"

namespace zelk::store {
namespace {

// Fills the key with consecutive bytes from the seed, wrapping at 256: seed 5 gives 5, 6, 7 and so
// on. Equal seeds give equal keys and different seeds give different ones, so a test can reopen a
// store with its own key or on purpose with another.
DbKey test_key(std::uint8_t seed) {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return DbKey(bytes);
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Byte i is seed + 7 * i modulo 256, so seed 3 begins 3, 10, 17. As 7 is odd, the sequence repeats
// only after 256 bytes, and a value that came back truncated or shifted by a few bytes would not
// compare equal.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Throws on failure because GoogleTest's ASSERT macros work only in functions returning void; the
// framework reports the exception as a failure of the running test. Tests that expect an open to
// fail call store_open directly.
Store open_ok(const std::filesystem::path& path, std::uint8_t seed = 1) {
  auto store = store_open(path, test_key(seed));
  if (!store) throw std::runtime_error("store_open: " + display_store_error(store.error()));
  return std::move(*store);
}

// Folds an error into std::nullopt, but records a test failure first, so an error cannot pass for
// an absent row. A present but empty value comes back as an engaged optional holding no bytes.
// Tests that expect an error call get_blob instead.
std::optional<Bytes> get_ok(Store& store, std::string_view prefix, std::string_view id) {
  auto got = get_blob(store, prefix, id);
  EXPECT_TRUE(got.has_value()) << display_store_error(got.error());
  return got ? std::move(*got) : std::nullopt;
}

// The file seen through SQLite alone, while no Store holds it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database. The
    // Store locks its file while open, so each test closes its Store before it builds a RawDb.
    if (sqlite3_open_v2(path.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "raw open: " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Returns std::nullopt only when no row has the key. A zero-length blob and SQL NULL both come
  // back as empty Bytes, since SQLite gives a null pointer for either.
  std::optional<Bytes> get(std::string_view key) {
    sqlite3_stmt* stmt = prepare("SELECT value FROM blobs WHERE key = ?1");
    // The key has to be bound as a blob: SQLite never treats a text value and a blob as equal, so
    // a text key would match no row. The explicit length also carries the NUL inside the key.
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    std::optional<Bytes> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      out = p ? Bytes(p, p + sqlite3_column_bytes(stmt, 0)) : Bytes{};
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // A value of std::nullopt stores SQL NULL.
  void put(std::string_view key, const std::optional<Bytes>& value) {
    sqlite3_stmt* stmt = prepare("INSERT OR REPLACE INTO blobs(key, value) VALUES(?1, ?2)");
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    static const std::uint8_t kEmpty = 0;
    if (value) {
      // Binding a null pointer would store SQL NULL, and data() of an empty vector may be null.
      // The address of kEmpty with length 0 stores a zero-length blob instead, which keeps the two
      // cases apart.
      sqlite3_bind_blob(stmt, 2, value->empty() ? &kEmpty : value->data(),
                        static_cast<int>(value->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt, 2);
    }
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

  struct Row {
    std::string key;
    std::string key_type;
  };
  // Lists the rows in key order, which for blobs is plain byte order, together with the storage
  // class SQLite reports for each key.
  std::vector<Row> rows() {
    sqlite3_stmt* stmt = prepare("SELECT key, typeof(key) FROM blobs ORDER BY key");
    std::vector<Row> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* k = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      // Built from pointer and length because the key contains a NUL, where a C string would end.
      std::string key(k, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      out.push_back({std::move(key), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))});
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  // The caller finalizes the returned statement. A failed prepare is recorded as a test failure
  // and leaves the pointer null, and the helper carries on.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    return stmt;
  }

  sqlite3* db_ = nullptr;
};

class StoreFile : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in
  // declaration order.
  std::filesystem::path path_ = dir_ / "zelk.db";
};

TEST_F(StoreFile, RecordsSurviveCloseAndReopen) {
  struct Case {
    const char* prefix;
    std::string id;
    Bytes value;
  };
  // Covers non-ASCII text, a value of 1 MiB, an empty value and one made of zero bytes. The last
  // two would come back wrong if a length were taken from a terminator or if empty were treated as
  // absent.
  const Case cases[] = {
      {"account", "self", bytes_of(R"({"pickle":"x"})")},
      {"account", "meta", bytes_of(R"({"nickname":"Дарья","ready":true})")},
      {"threads", std::string(32, 'a'), pattern(1000, 3)},
      {"conversations", std::string(32, '0'), pattern(1 << 20, 9)},
      {"spaces", std::string(32, 'f'), Bytes{}},
      {"spaces", std::string(32, 'e'), Bytes{0, 0, 0}},
  };
  {
    // The inner scope closes this store before the next open. While it lived, opening the same
    // path again would be refused as locked.
    Store store = open_ok(path_);
    for (const auto& c : cases) ASSERT_TRUE(put_blob(store, c.prefix, c.id, c.value));
  }
  Store store = open_ok(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "/" + c.id);
    EXPECT_EQ(get_ok(store, c.prefix, c.id), c.value);
  }
}

// A batch is one transaction: a failure at any of its rows (the fault plan fails it inside the
// transaction) leaves every row as it was, after the reopen too; success writes all of them,
// the last change of a row counting.
TEST_F(StoreFile, ABatchWritesAllOfItsRowsOrNone) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", a, bytes_of("old a")));
    ASSERT_TRUE(put_blob(store, "conversations", b, bytes_of("old b")));
    // The batch comes down to two rows, so failing each in turn covers a failure at the first row
    // and one at the last, whichever order the rows are written in.
    for (const char* failing : {"conversations", "threads"}) {
      SCOPED_TRACE(failing);
      auto plan = inject_faults(store);
      // The last change to the threads row is a removal, so the batch performs a Delete there and
      // a Put rule would never match. The conversations row is still written with a Put.
      plan->fail_on(std::string(failing) == "threads" ? StoreOp::Delete : StoreOp::Put, failing);
      WriteBatch batch(store);
      batch.put("conversations", b, bytes_of("new b"));
      batch.put("threads", a, bytes_of("new a"));
      batch.remove("threads", a);
      // Three changes were queued but they touch two rows; the removal replaced the earlier put of
      // the same row.
      EXPECT_EQ(batch.size(), 2u);
      EXPECT_FALSE(write_batch(store, batch));
      // Exactly one injected failure ties the refused batch to the rule and not to some other
      // error.
      EXPECT_EQ(plan->failures(), 1u);
      StoreTesting::set_faults(store, nullptr);
    }
  }
  {
    Store store = open_ok(path_);
    EXPECT_EQ(get_ok(store, "threads", a), bytes_of("old a"));
    EXPECT_EQ(get_ok(store, "conversations", b), bytes_of("old b"));
    WriteBatch batch(store);
    // An empty batch counts as a success. The same batch object is then filled and written below.
    EXPECT_TRUE(write_batch(store, batch));
    batch.put("threads", a, bytes_of("first"));
    batch.put("conversations", b, bytes_of("new b"));
    batch.put("threads", a, bytes_of("new a"));
    ASSERT_TRUE(write_batch(store, batch));
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "threads", a), bytes_of("new a"));
  EXPECT_EQ(get_ok(store, "conversations", b), bytes_of("new b"));
}

TEST_F(StoreFile, NeverWrittenRowsGiveNothingAndDeleteQuietly) {
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "kept", bytes_of("{}")));
    ASSERT_TRUE(put_blob(store, "threads", "gone", bytes_of("{}")));
    EXPECT_EQ(get_ok(store, "threads", "never"), std::nullopt);
    // Deleting a row that was never written succeeds, and so does the second delete of "gone"
    // below; a caller cannot tell from the result whether a row was there.
    EXPECT_TRUE(delete_blob(store, "threads", "never"));
    EXPECT_TRUE(delete_blob(store, "threads", "gone"));
    EXPECT_TRUE(delete_blob(store, "threads", "gone"));
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "threads", "never"), std::nullopt);
  EXPECT_EQ(get_ok(store, "threads", "gone"), std::nullopt);
  EXPECT_EQ(get_ok(store, "threads", "kept"), bytes_of("{}"));
  // The same id under another prefix is another row.
  EXPECT_EQ(get_ok(store, "spaces", "kept"), std::nullopt);
}

TEST_F(StoreFile, ListedIdsAreThoseOfThePrefixAloneInKeyOrder) {
  {
    Store store = open_ok(path_);
    auto none = list_ids(store, "invitations");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Neighbours on both sides of the prefix's key range, and a value too short to open.
    ASSERT_TRUE(put_blob(store, "invitations", "bb", bytes_of("{}")));
    ASSERT_TRUE(put_blob(store, "invitations", "aa", bytes_of("{}")));
    // The NUL after the prefix decides these neighbours. "invitation" plus NUL sorts before
    // "invitations", since NUL is less than 's', and "invitationsX" sorts after "invitations" plus
    // NUL, since 'X' is greater than NUL.
    ASSERT_TRUE(put_blob(store, "invitation", "cc", bytes_of("{}")));
    ASSERT_TRUE(put_blob(store, "invitationsX", "dd", bytes_of("{}")));
    ASSERT_TRUE(put_blob(store, "threads", "ee", bytes_of("{}")));
    // An empty id is allowed. Its key is the prefix and the NUL alone, the very first key of the
    // range, so a range that left out its lower bound would miss it.
    ASSERT_TRUE(put_blob(store, "invitations", "", bytes_of("{}")));
    ASSERT_TRUE(delete_blob(store, "invitations", "bb"));
  }
  {
    RawDb raw(path_);
    // The length 14 is 11 bytes of prefix, the NUL and 2 bytes of id. Without it the view would
    // end at the NUL and name a different key.
    raw.put(std::string_view("invitations\0zz", 14), Bytes{1});
  }
  Store store = open_ok(path_);
  auto ids = list_ids(store, "invitations");
  ASSERT_TRUE(ids);
  // "bb" is gone because it was deleted. The empty id comes before "aa" although it was written
  // later, so the order is that of the keys, not of insertion. "zz" appears although its one-byte
  // value cannot be opened: listing ids does not depend on unsealing the values.
  EXPECT_EQ(*ids, (std::vector<std::string>{"", "aa", "zz"}));
}

TEST_F(StoreFile, RowKeysArePrefixNulIdStoredAsBlobs) {
  const std::string conversation(32, 'c');
  // 13 bytes of prefix, 1 NUL and 32 bytes of id make 46.
  EXPECT_EQ(blob_key("conversations", conversation).size(), 46u);
  EXPECT_EQ(blob_key("account", "self"), std::string("account\0self", 12));
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "conversations", conversation, bytes_of("{}")));
    ASSERT_TRUE(put_blob(store, "account", "self", bytes_of("{}")));
    // The repeated put must replace the row, not add one, which is why two rows are expected from
    // three puts.
    ASSERT_TRUE(put_blob(store, "account", "self", bytes_of("{}")));
  }
  RawDb raw(path_);
  const auto rows = raw.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, blob_key("account", "self"));
  EXPECT_EQ(rows[1].key, blob_key("conversations", conversation));
  // SQLite would accept text in the key column too, but lookups that bind a blob would not find
  // such a row, and text sorts apart from blobs.
  for (const auto& row : rows) EXPECT_EQ(row.key_type, "blob");
}

TEST_F(StoreFile, SealedValueIsNonceCiphertextTagWithThePrefixAsAssociatedData) {
  const Bytes plain = bytes_of(R"({"id":[1,2,3],"name":"x"})");
  {
    Store store = open_ok(path_, 5);
    ASSERT_TRUE(put_blob(store, "threads", "abc", plain));
  }
  RawDb raw(path_);
  const auto sealed = raw.get(blob_key("threads", "abc"));
  ASSERT_TRUE(sealed);
  // The overhead of 40 bytes is a 24-byte nonce in front and a 16-byte tag at the end. The 25
  // bytes of plaintext here therefore become 65 stored bytes.
  ASSERT_EQ(sealed->size(), plain.size() + 40);

  // Opened here with libsodium alone: the prefix bytes are the whole associated data.
  const DbKey key = test_key(5);
  // Splits the stored value by hand: the nonce is the first 24 bytes, and the rest is ciphertext
  // followed by the tag, the layout libsodium's combined mode expects. A different associated data
  // fails the tag check and gives std::nullopt.
  auto open_with = [&](std::string_view ad) -> std::optional<Bytes> {
    Bytes out(sealed->size() - 40);
    unsigned long long n = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &n, nullptr, sealed->data() + 24, sealed->size() - 24,
            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), sealed->data(),
            key.bytes().data()) != 0) {
      return std::nullopt;
    }
    return out;
  };
  EXPECT_EQ(open_with("threads"), plain);
  // The full row key, the prefix with its NUL and another prefix must all fail. This pins the
  // associated data to the bare prefix; a change to it would make rows already stored unreadable.
  EXPECT_EQ(open_with(blob_key("threads", "abc")), std::nullopt);
  EXPECT_EQ(open_with(std::string("threads\0", 8)), std::nullopt);
  EXPECT_EQ(open_with("spaces"), std::nullopt);
}

TEST_F(StoreFile, SealAndUnseal) {
  Store store = open_ok(path_);
  for (std::size_t size : {0u, 1u, 40u, 4096u}) {
    SCOPED_TRACE(size);
    const Bytes plain = pattern(size, 1);
    const Bytes a = seal(store, "threads", plain);
    const Bytes b = seal(store, "threads", plain);
    EXPECT_EQ(a.size(), size + kSealOverhead);
    EXPECT_NE(a, b) << "every seal draws a new nonce";
    EXPECT_EQ(unseal(store, "threads", a), plain);
    EXPECT_EQ(unseal(store, "threads", b), plain);
    // The bytes are intact and the key is the right one; the prefix alone differs, and that is
    // enough to fail the tag check.
    EXPECT_EQ(unseal(store, "spaces", a), std::unexpected(StoreError::decrypt()));
  }
}

TEST_F(StoreFile, ShortStoredValues) {
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "x", bytes_of("{}")));
  }
  struct Case {
    std::optional<std::size_t> size;  // nullopt: SQL NULL
    StoreError want;
  };
  std::vector<Case> cases = {{std::nullopt, StoreError::too_short()}};
  // Up to 23 bytes there is not even a whole 24-byte nonce, which is reported as too short. From
  // 24 to 39 bytes the nonce is there but the 16-byte tag cannot be complete, which is reported as
  // a decryption failure. 40 bytes is the least a sealed value can have.
  for (std::size_t n = 0; n <= 23; ++n) cases.push_back({n, StoreError::too_short()});
  for (std::size_t n = 24; n <= 39; ++n) cases.push_back({n, StoreError::decrypt()});
  {
    RawDb raw(path_);
    for (const auto& c : cases) {
      // The SQL NULL case has no size, so it goes under "len999", a name none of the sizes 0 to 39
      // uses.
      raw.put(blob_key("threads", "len" + std::to_string(c.size.value_or(999))),
              c.size ? std::optional<Bytes>(pattern(*c.size, 0)) : std::nullopt);
    }
  }
  Store store = open_ok(path_);
  for (const auto& c : cases) {
    const std::string id = "len" + std::to_string(c.size.value_or(999));
    SCOPED_TRACE(id);
    // Calls get_blob directly, since get_ok would record the expected error as a test failure.
    EXPECT_EQ(get_blob(store, "threads", id), std::unexpected(c.want));
  }
  EXPECT_EQ(display_store_error(StoreError::too_short()), "stored blob is malformed (too short)");
}

TEST_F(StoreFile, CopiedValueOpensUnderAnotherIdOfTheSamePrefixOnly) {
  const Bytes plain = bytes_of(R"({"name":"copied"})");
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "original", plain));
  }
  {
    RawDb raw(path_);
    const auto sealed = raw.get(blob_key("threads", "original"));
    ASSERT_TRUE(sealed);
    // The id is not part of the associated data, so a sealed value stays valid under any id of its
    // prefix. The seal does not tie a value to its row; a caller that needs this must check it in
    // the plaintext.
    raw.put(blob_key("threads", "copy"), sealed);
    raw.put(blob_key("spaces", "original"), sealed);
    raw.put(blob_key("conversations", "copy"), sealed);
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "threads", "copy"), plain);
  EXPECT_EQ(get_blob(store, "spaces", "original"), std::unexpected(StoreError::decrypt()));
  EXPECT_EQ(get_blob(store, "conversations", "copy"), std::unexpected(StoreError::decrypt()));
}

TEST_F(StoreFile, AnyFlippedByteFailsToOpen) {
  const Bytes plain = bytes_of(R"({"n":1})");
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "original", plain));
  }
  // Every variant goes under another id of the same prefix, where the intact value would open.
  std::vector<std::string> ids;
  {
    RawDb raw(path_);
    const auto sealed = raw.get(blob_key("threads", "original"));
    ASSERT_TRUE(sealed);
    // The 7 bytes of plaintext make a sealed value of 47 bytes. Walking over all of them reaches
    // the nonce, the ciphertext and the tag, and three masks for each give 141 altered rows.
    for (std::size_t at = 0; at < sealed->size(); ++at) {
      // The masks flip the lowest bit, the highest bit and all eight bits of a byte.
      for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        Bytes changed = *sealed;
        changed[at] ^= mask;
        ids.push_back("flip-" + std::to_string(at) + "-" + std::to_string(mask));
        raw.put(blob_key("threads", ids.back()), changed);
      }
    }
  }
  Store store = open_ok(path_);
  // Shows that the untouched value still opens with this key, so the failures below come from the
  // flipped bits.
  EXPECT_EQ(get_ok(store, "threads", "original"), plain);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(get_blob(store, "threads", id), std::unexpected(StoreError::decrypt()));
  }
}

TEST_F(StoreFile, AnotherKeyFailsToOpen) {
  {
    Store store = open_ok(path_, 1);
    ASSERT_TRUE(put_blob(store, "account", "meta", bytes_of("{}")));
  }
  // Opening with the wrong key succeeds, or open_ok would throw. The mismatch shows only when a
  // value is read.
  Store store = open_ok(path_, 2);
  const auto got = get_blob(store, "account", "meta");
  ASSERT_EQ(got, std::unexpected(StoreError::decrypt()));
  EXPECT_EQ(display_store_error(got.error()),
            "at-rest decryption failed (wrong key or corrupt/tampered data)");
}

TEST_F(StoreFile, RewriteKeepsOnlyTheLastValueUnderAFreshNonce) {
  const Bytes plain = bytes_of(R"({"same":true})");
  std::optional<Bytes> first;
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "t", plain));
  }
  // The temporary RawDb closes its connection at the end of this statement, before the store is
  // opened again.
  first = RawDb(path_).get(blob_key("threads", "t"));
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "t", plain));
  }
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.rows().size(), 1u);
    const auto second = raw.get(blob_key("threads", "t"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The first 24 bytes are the nonce. With the same key, prefix and plaintext, a repeated nonce
    // would give exactly the same sealed bytes, so this check shows that the rewrite drew a new
    // one.
    EXPECT_FALSE(std::equal(first->begin(), first->begin() + 24, second->begin()));
  }

  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "t", bytes_of("{\"v\":2}")));
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "threads", "t"), bytes_of("{\"v\":2}"));
}

TEST_F(StoreFile, SecondOpenWhileHeldIsLocked) {
  Store first = open_ok(path_);
  ASSERT_TRUE(put_blob(first, "account", "self", bytes_of("{}")));
  auto second = store_open(path_, test_key(1));
  ASSERT_FALSE(second);
  // The text after the label is SQLite's own message for a busy database, and callers see it
  // unchanged.
  EXPECT_EQ(second.error(), StoreError::backend("database is locked"));
  EXPECT_EQ(display_store_error(second.error()), "store backend error: database is locked");
  // The failed attempt must not have loosened the first store's hold on the file.
  EXPECT_TRUE(put_blob(first, "account", "meta", bytes_of("{}")));
  EXPECT_FALSE(store_open(path_, test_key(1)));

  first = std::move(*store_open(dir_ / "other.db", test_key(1)));  // drops the first store
  // This open succeeds only because the assignment above released the lock; the variable first now
  // holds the other file.
  Store again = open_ok(path_);
  EXPECT_EQ(get_ok(again, "account", "meta"), bytes_of("{}"));
}

TEST_F(StoreFile, NewFileIsReadableByItsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX; on Windows the file takes the access rules of the "
                  "user's own data folder";
#else
  // With a umask of 022 a file created with mode 0644 or 0666 would be readable by everyone. Mode
  // 0600 therefore has to come from the store and cannot be an effect of a strict umask in the
  // environment.
  const mode_t old_mask = ::umask(022);
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "t", pattern(10000, 1)));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Has to be looked at while the store is open, because SQLite normally removes the write-ahead
    // log when the last connection closes. The log holds the same sealed rows, so it needs the
    // same permissions.
    const auto wal = path_.string() + "-wal";
    ASSERT_EQ(::stat(wal.c_str(), &st), 0) << "the store writes ahead into " << wal;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::stat((path_.string() + "-shm").c_str(), &st), 0)
        << "an exclusive store keeps its log index in memory";
  }
  ::umask(old_mask);
#endif
}

TEST_F(StoreFile, OpenFailuresCarrySqlitesText) {
  {
    std::ofstream junk(dir_ / "junk.db", std::ios::binary);
    // 4096 bytes of 'j' lack the header of a SQLite file, so the path can be opened as a file but
    // is refused as a database.
    junk << std::string(4096, 'j');
  }
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    std::filesystem::path path;
    const char* want;
  };
  const Case cases[] = {
      {dir_ / "missing" / "zelk.db", "store backend error: unable to open database file"},
      {dir_ / "junk.db", "store backend error: file is not a database"},
      {dir_ / "folder", "store backend error: unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto store = store_open(c.path, test_key(1));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreErrorKind::Backend);
    EXPECT_EQ(display_store_error(store.error()), c.want);
  }
}

TEST_F(StoreFile, NameThatLooksLikeAUriIsAPlainFileName) {
#ifdef _WIN32
  GTEST_SKIP() << "\":\" and \"?\" cannot be part of a Windows file name";
#endif
  const auto old_dir = std::filesystem::current_path();
  // SQLite looks for a URI only in names that begin with "file:". The name has to be passed as a
  // relative path to begin that way, which needs the working directory to be the temporary one.
  std::filesystem::current_path(dir_.path());
  const std::string name = "file:zelk.db?mode=ro&vfs=unix-none";
  {
    Store store = open_ok(name);
    EXPECT_TRUE(put_blob(store, "threads", "t", bytes_of("{}")));
  }
  // Read as a URI, the name would have meant the file zelk.db with two parameters. Finding a file
  // under the whole literal name shows that nothing in it was interpreted.
  EXPECT_TRUE(std::filesystem::exists(dir_ / name));
  Store store = open_ok(dir_ / name);
  EXPECT_EQ(get_ok(store, "threads", "t"), bytes_of("{}"));
  std::filesystem::current_path(old_dir);
}

TEST_F(StoreFile, MovedStoreKeepsWorkingAndItsHusksRefuse) {
  Store store = open_ok(path_);
  Store moved = std::move(store);
  ASSERT_TRUE(put_blob(moved, "threads", "t", bytes_of("{}")));
  EXPECT_EQ(get_ok(moved, "threads", "t"), bytes_of("{}"));
  // A moved-from store stays usable as an object: reads, writes and deletes return an ordinary
  // backend error instead of reaching for the connection it gave away.
  EXPECT_EQ(get_blob(store, "threads", "t"),
            std::unexpected(StoreError::backend("store is closed")));
  EXPECT_EQ(put_blob(store, "threads", "t", {}),
            std::unexpected(StoreError::backend("store is closed")));
  EXPECT_EQ(delete_blob(store, "threads", "t"),
            std::unexpected(StoreError::backend("store is closed")));
}

// Stores written before the seal moved to OpenSSL were sealed by libsodium alone; their rows
// must go on opening, whatever their length.
TEST_F(StoreFile, ValuesSealedByLibsodiumStillOpen) {
  const DbKey key = test_key(1);
  // The sizes lie on and beside the 16-byte blocks of Poly1305 and the 64-byte blocks of ChaCha20,
  // then around 1024 bytes and well beyond, where an implementation may switch to another code
  // path.
  const std::size_t sizes[] = {0, 1, 15, 16, 63, 64, 65, 1023, 1024, 4096, 100000};
  { Store store = open_ok(path_); }
  {
    RawDb raw(path_);
    for (std::size_t size : sizes) {
      const Bytes plain = pattern(size, static_cast<std::uint8_t>(size));
      Bytes sealed(kSealOverhead + size);
      random_fill(std::span<std::uint8_t>(sealed.data(), kNonceBytes));
      unsigned long long written = 0;
      // Writes ciphertext and tag directly behind the nonce. The associated data is the 7 letters
      // of "threads" without the literal's terminating NUL; counting it would give a value the
      // store refuses.
      ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                    sealed.data() + kNonceBytes, &written, plain.empty() ? nullptr : plain.data(),
                    plain.size(), reinterpret_cast<const unsigned char*>("threads"), 7, nullptr,
                    sealed.data(), key.bytes().data()),
                0);
      raw.put(blob_key("threads", "len" + std::to_string(size)), sealed);
    }
  }
  Store store = open_ok(path_);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string id = "len" + std::to_string(size);
    const Bytes plain = pattern(size, static_cast<std::uint8_t>(size));
    EXPECT_EQ(get_ok(store, "threads", id), plain);
    Bytes seen;
    const auto read = read_blob(store, "threads", id,
                                [&](ByteView bytes) { seen.assign(bytes.begin(), bytes.end()); });
    // true means the row was found and opened, false that there is no such row; failures come back
    // as a StoreError.
    EXPECT_EQ(read, true);
    EXPECT_EQ(seen, plain);
    // And what the store seals now opens with libsodium alone.
    const Bytes resealed = seal(store, "threads", plain);
    // One byte more than needed, so that data() is a real pointer for the empty value as well. The
    // resize to the reported length drops it again.
    Bytes opened(size + 1);
    unsigned long long length = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  opened.data(), &length, nullptr, resealed.data() + kNonceBytes,
                  resealed.size() - kNonceBytes, reinterpret_cast<const unsigned char*>("threads"),
                  7, resealed.data(), key.bytes().data()),
              0);
    opened.resize(length);
    EXPECT_EQ(opened, plain);
  }
}

TEST_F(StoreFile, ReadBlobHandsOverThePlaintextAndWipesItAfterUse) {
  // Around the size of the buffer the store keeps for reads, which larger values do without.
  const std::size_t sizes[] = {0, 1, 1000, (64u << 10) - 1, 64u << 10, (64u << 10) + 1, 1u << 20};
  {
    Store store = open_ok(path_);
    for (std::size_t size : sizes) {
      ASSERT_TRUE(put_blob(store, "threads", std::to_string(size), pattern(size, 5)));
    }
  }
  Store store = open_ok(path_);
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::uint8_t* where = nullptr;
    Bytes seen;
    const auto read = read_blob(store, "threads", std::to_string(size), [&](ByteView bytes) {
      where = bytes.data();
      // The bytes are copied inside the callback because the store wipes them once it returns; a
      // view kept for later would not show the value.
      seen.assign(bytes.begin(), bytes.end());
    });
    ASSERT_EQ(read, true);
    EXPECT_EQ(seen, pattern(size, 5));
    // The kept buffer outlives the call, and holds nothing of the value any more.
    if (size != 0 && size <= (64u << 10)) {
      EXPECT_TRUE(std::all_of(where, where + size, [](std::uint8_t b) { return b == 0; }));
    }
  }
}

TEST_F(StoreFile, ReadBlobRunsUseOnlyForAValueThatOpens) {
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "good", bytes_of("{}")));
  }
  {
    RawDb raw(path_);
    raw.put(blob_key("threads", "short"), Bytes(23));
    raw.put(blob_key("threads", "null"), std::nullopt);
    raw.put(blob_key("threads", "untagged"), Bytes(39));
    auto sealed = raw.get(blob_key("threads", "good"));
    ASSERT_TRUE(sealed);
    // The last byte belongs to the tag, so the ciphertext itself is unchanged and would decrypt to
    // the right text. The callback must still not run.
    sealed->back() ^= 1;
    raw.put(blob_key("threads", "tampered"), sealed);
  }
  struct Case {
    const char* id;
    // Three outcomes: true when the callback ran, false for an absent row, and an error for a row
    // that could not be read or opened.
    std::expected<bool, StoreError> want;
  };
  const Case cases[] = {
      {"absent", false},
      {"short", std::unexpected(StoreError::too_short())},
      {"null", std::unexpected(StoreError::too_short())},
      {"untagged", std::unexpected(StoreError::decrypt())},
      {"tampered", std::unexpected(StoreError::decrypt())},
  };
  Store store = open_ok(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    int uses = 0;
    EXPECT_EQ(read_blob(store, "threads", c.id, [&](ByteView) { ++uses; }), c.want);
    // Neither an absent row nor a failed one may reach the callback, so code inside it can rely on
    // having verified plaintext.
    EXPECT_EQ(uses, 0);
  }
  auto plan = inject_faults(store);
  plan->fail_on(StoreOp::Get, "threads").id("good").text("read fault");
  EXPECT_EQ(read_blob(store, "threads", "good", [](ByteView) {}),
            std::unexpected(StoreError::backend("read fault")));
  StoreTesting::set_faults(store, nullptr);
  EXPECT_EQ(read_blob(store, "threads", "good", [](ByteView) {}), true);

  Store moved = std::move(store);
  EXPECT_EQ(read_blob(store, "threads", "good", [](ByteView) {}),
            std::unexpected(StoreError::backend("store is closed")));
  EXPECT_EQ(read_blob(moved, "threads", "good", [](ByteView) {}), true);
}

TEST_F(StoreFile, UseMayReadTheStoreAgain) {
  Store store = open_ok(path_);
  ASSERT_TRUE(put_blob(store, "threads", "outer", pattern(300, 1)));
  ASSERT_TRUE(put_blob(store, "threads", "inner", pattern(200, 2)));
  Bytes outer_before;
  Bytes outer_after;
  Bytes inner;
  const auto read = read_blob(store, "threads", "outer", [&](ByteView outer) {
    outer_before.assign(outer.begin(), outer.end());
    // Reads a second value while the outer view is still in use. If both shared one buffer, the
    // 200 inner bytes would overwrite the first 200 of the 300 outer ones, and the wipe after the
    // inner read would clear them.
    EXPECT_EQ(read_blob(store, "threads", "inner",
                        [&](ByteView bytes) { inner.assign(bytes.begin(), bytes.end()); }),
              true);
    // A write from inside the callback has to work too, and must leave the outer view intact.
    EXPECT_TRUE(put_blob(store, "threads", "written inside", bytes_of("x")));
    outer_after.assign(outer.begin(), outer.end());
  });
  EXPECT_EQ(read, true);
  EXPECT_EQ(outer_before, pattern(300, 1));
  EXPECT_EQ(outer_after, pattern(300, 1)) << "the inner read used a buffer of its own";
  EXPECT_EQ(inner, pattern(200, 2));
  EXPECT_EQ(get_ok(store, "threads", "written inside"), bytes_of("x"));
}

// Backend and serialization errors put their own detail after a fixed label, while the other two
// kinds have one fixed text each.
TEST(StoreErrorText, EveryVariant) {
  struct Case {
    StoreError error;
    const char* text;
  };
  const Case cases[] = {
      {StoreError::backend("disk I/O error"), "store backend error: disk I/O error"},
      {StoreError::serialization("missing field `name` at line 1 column 2"),
       "serialization error: missing field `name` at line 1 column 2"},
      {StoreError::decrypt(), "at-rest decryption failed (wrong key or corrupt/tampered data)"},
      {StoreError::too_short(), "stored blob is malformed (too short)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_store_error(c.error), c.text);
  }
}

// Adds nothing to the fixture; it gives the fault tests a suite name of their own, so they can be
// selected separately.
class InjectedFaults : public StoreFile {};

TEST_F(InjectedFaults, FailedPutKeepsThePreviousValue) {
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "threads", "t", bytes_of("old")));
    auto plan = inject_faults(store);
    plan->fail_on(StoreOp::Put, "threads").id("t").text("disk is full");
    const auto failed = put_blob(store, "threads", "t", bytes_of("new"));
    ASSERT_EQ(failed, std::unexpected(StoreError::backend("disk is full")));
    EXPECT_EQ(display_store_error(failed.error()), "store backend error: disk is full");
    EXPECT_TRUE(put_blob(store, "threads", "never", bytes_of("x")));  // the rule names "t" only
    EXPECT_EQ(get_ok(store, "threads", "t"), bytes_of("old"));
    // Only the put of "t" counts. The put under the id "never" has the same operation and prefix
    // but does not match the rule's id.
    EXPECT_EQ(plan->failures(), 1u);
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "threads", "t"), bytes_of("old"));
  EXPECT_EQ(get_ok(store, "threads", "never"), bytes_of("x"));
}

TEST_F(InjectedFaults, FailedFirstPutLeavesTheRowAbsent) {
  {
    Store store = open_ok(path_);
    // The handle returned here is dropped at once, yet the rule still applies to the put below, so
    // the store itself keeps the plan alive.
    inject_faults(store)->fail_on(StoreOp::Put, "spaces");
    EXPECT_FALSE(put_blob(store, "spaces", "s", bytes_of("{}")));
    EXPECT_EQ(get_ok(store, "spaces", "s"), std::nullopt);
  }
  RawDb raw(path_);
  // Looks past get_blob to show that the failed put left no row at all. The query also needs the
  // blobs table, which therefore exists even though no put succeeded.
  EXPECT_TRUE(raw.rows().empty());
}

TEST_F(InjectedFaults, FailedDeleteKeepsTheRow) {
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_blob(store, "conversations", "c", bytes_of("{}")));
    inject_faults(store)->fail_on(StoreOp::Delete, "conversations");
    // A rule without text() reports "injected failure".
    EXPECT_EQ(delete_blob(store, "conversations", "c"),
              std::unexpected(StoreError::backend("injected failure")));
    EXPECT_EQ(get_ok(store, "conversations", "c"), bytes_of("{}"));
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_ok(store, "conversations", "c"), bytes_of("{}"));
}

TEST_F(InjectedFaults, RulesSkipCountAndStop) {
  Store store = open_ok(path_);
  auto plan = inject_faults(store);
  // Counted over the five puts below: t0 is skipped, t1 and t2 fail, and from t3 on the rule is
  // used up and puts succeed again.
  plan->fail_on(StoreOp::Put, "threads").skip(1).times(2);
  plan->fail_on(StoreOp::Get, "account").id("meta").text("read fault");
  const bool want_ok[] = {true, false, false, true, true};
  for (std::size_t i = 0; i < std::size(want_ok); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(put_blob(store, "threads", "t" + std::to_string(i), {}).has_value(), want_ok[i]);
  }
  // This row was never written, so without the rule the read would give nothing instead of an
  // error, as it does below once the faults are removed.
  EXPECT_EQ(get_blob(store, "account", "meta"), std::unexpected(StoreError::backend("read fault")));
  EXPECT_EQ(get_ok(store, "account", "self"), std::nullopt);
  // Two failed puts and one failed read. Calls that a rule skipped or did not match are not
  // counted.
  EXPECT_EQ(plan->failures(), 3u);

  StoreTesting::set_faults(store, nullptr);
  EXPECT_EQ(get_ok(store, "account", "meta"), std::nullopt);
  // The plan outlives a move of the store: a test keeps its handle after the App takes it.
  plan = inject_faults(store);
  plan->fail_on(StoreOp::Delete, "threads");
  Store moved = std::move(store);
  // The put of t0 succeeded above, so this failure comes from the rule, which has moved to the new
  // store along with the connection.
  EXPECT_FALSE(delete_blob(moved, "threads", "t0"));
  // The count starts from zero with the new plan; the three failures above belong to the earlier
  // one.
  EXPECT_EQ(plan->failures(), 1u);
}

TEST(StoreError, TextsOfEveryKind) {
  struct Case {
    StoreError error;
    std::string_view text;
  };
  const Case cases[] = {
      {StoreError::backend("disk I/O error"), "store backend error: disk I/O error"},
      {StoreError::serialization("missing field `id` at line 1 column 2"),
       "serialization error: missing field `id` at line 1 column 2"},
      {StoreError::decrypt(), "at-rest decryption failed (wrong key or corrupt/tampered data)"},
      {StoreError::too_short(), "stored blob is malformed (too short)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_store_error(c.error), c.text);
  }
}

}  // namespace
}  // namespace zelk::store
