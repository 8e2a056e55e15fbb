// The relay's store on its own: every bound refuses and drops nothing, expiry makes room,
// reopening a file replays it under the same rules, and the file is private and held by one
// store at a time. Real SQLite files in temporary folders.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "relay_store.h"
#include "support/temp_dir.h"

namespace zelk::relay {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string key(char c) {
  return std::string(64, c);
}

std::string record(int i, std::size_t pad = 0) {
  return "{\"i\":" + std::to_string(i) + ",\"p\":\"" + std::string(pad, 'x') + "\"}";
}

std::unique_ptr<RelayStore> open_store(Limits limits, const std::filesystem::path& path = {},
                                       std::uint64_t now = kNow) {
  auto s = RelayStore::open(path.string(), limits, now);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : nullptr;
}

std::optional<StoreRefusal> append(RelayStore& s, const std::string& k, int i,
                                   std::size_t pad = 0) {
  auto r = s.inbox_append(k, record(i, pad), kNow);
  if (r) return std::nullopt;
  return r.error().kind;
}

std::optional<StoreRefusal> refusal_of(const std::expected<void, StoreError>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(RelayStore, EveryBoundRefusesAndKeepsWhatIsStored) {
  // Five records of about 20 bytes into inbox a; the sixth post goes to inbox b.
  const std::size_t one = record(0).size() + 1;
  const struct {
    const char* what;
    Limits limits;
    std::size_t kept;  // records of inbox a that got in
    std::optional<StoreRefusal> refusal;
    std::optional<StoreRefusal> second_inbox;  // the post to b
  } cases[] = {
      {"no bound reached", Limits{}, 5, std::nullopt, std::nullopt},
      {"count", Limits{.inbox_max_count = 3}, 3, StoreRefusal::InboxFull, std::nullopt},
      {"bytes", Limits{.inbox_max_bytes = 2 * one + 1}, 2, StoreRefusal::InboxFull, std::nullopt},
      {"inboxes", Limits{.max_inboxes = 1}, 5, std::nullopt, StoreRefusal::TooManyInboxes},
      {"total bytes", Limits{.max_bytes = kInboxOverhead + 4 * (one + kEntryOverhead) + one / 2}, 4,
       StoreRefusal::StoreFull, StoreRefusal::StoreFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open_store(c.limits);
    std::size_t accepted = 0;
    std::optional<StoreRefusal> last;
    for (int i = 0; i < 5; ++i) {
      if (auto r = append(*s, key('a'), i)) {
        last = r;
      } else {
        ++accepted;
      }
    }
    EXPECT_EQ(accepted, c.kept);
    EXPECT_EQ(last, c.refusal);
    EXPECT_EQ(append(*s, key('b'), 9), c.second_inbox);
    // The first records are the ones kept, in order.
    std::string expected = "[";
    for (std::size_t i = 0; i < c.kept; ++i)
      expected += (i ? "," : "") + record(static_cast<int>(i));
    EXPECT_EQ(s->inbox_json(key('a'), kNow), expected + "]");
  }
}

TEST(RelayStore, RefusalTexts) {
  const struct {
    StoreRefusal refusal;
    std::string_view text;
  } cases[] = {
      {StoreRefusal::InboxFull, "inbox full"},
      {StoreRefusal::TooManyInboxes, "too many inboxes"},
      {StoreRefusal::StoreFull, "relay full"},
      {StoreRefusal::BootstrapFull, "bootstrap area full"},
      {StoreRefusal::Storage, "storage error"},
      {StoreRefusal::SenderFull, "sender quota full"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_refusal_text(c.refusal), c.text);
}

TEST(RelayStore, TheBootstrapAreaRefusesNewBlobsWhenFullAndStillReplaces) {
  auto s = open_store(Limits{.bootstrap_max_count = 2});
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  ASSERT_TRUE(s->bootstrap_put(a, "1", kNow));
  ASSERT_TRUE(s->bootstrap_put(b, "2", kNow));
  auto full = s->bootstrap_put(c, "3", kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StoreRefusal::BootstrapFull);
  EXPECT_TRUE(s->bootstrap_put(a, "1 again", kNow));
  EXPECT_EQ(s->bootstrap_get(a, kNow), "1 again");
  EXPECT_EQ(s->bootstrap_get(b, kNow), "2");
  EXPECT_EQ(s->bootstrap_get(c, kNow), std::nullopt);
  ASSERT_EQ(s->bootstrap_delete(b), true);
  EXPECT_TRUE(s->bootstrap_put(c, "3", kNow));
  // A blob past its age makes room as well.
  const std::uint64_t later = kNow + s->limits().bootstrap_max_age_ms + 1;
  EXPECT_TRUE(s->bootstrap_put(b, "2", later));
  EXPECT_TRUE(s->bootstrap_put(std::string(32, 'd'), "4", later));
}

TEST(RelayStore, ExpiredRecordsMakeRoomAndTheCountOfBytesReturnsToZero) {
  Limits limits{.inbox_max_count = 2};
  auto s = open_store(limits);
  ASSERT_EQ(s->bytes_held(), 0u);
  ASSERT_FALSE(append(*s, key('a'), 1));
  ASSERT_FALSE(append(*s, key('a'), 2));
  ASSERT_EQ(append(*s, key('a'), 3), StoreRefusal::InboxFull);
  ASSERT_TRUE(s->bootstrap_put(std::string(32, 'a'), "blob", kNow));
  const std::uint64_t later = kNow + limits.inbox_max_age_ms + 1;
  ASSERT_TRUE(s->inbox_append(key('a'), record(4), later));
  EXPECT_EQ(s->inbox_json(key('a'), later), "[" + record(4) + "]");
  s->sweep(later + limits.bootstrap_max_age_ms + limits.inbox_max_age_ms);
  EXPECT_EQ(s->inbox_count(), 0u);
  EXPECT_EQ(s->bytes_held(), 0u);
}

TEST(RelayStore, AFileIsPrivateAndReplaysInArrivalOrderUnderTheNewBounds) {
  test::TempDir dir;
  const auto path = dir / "relay.db";
  {
    auto s = open_store({}, path);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(append(*s, key('a'), i));
    ASSERT_FALSE(append(*s, key('b'), 7));
    ASSERT_TRUE(s->bootstrap_put(std::string(32, 'a'), "blob", kNow));
    // The database and its write-ahead log, while they are in use.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      SCOPED_TRACE(entry.path().filename().string());
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ++files;
    }
    EXPECT_GE(files, 2u);
  }
  {
    // Lowered bounds: what would have been refused is gone, from the file as well.
    auto s = open_store(Limits{.inbox_max_count = 3, .max_inboxes = 1}, path);
    EXPECT_EQ(s->inbox_json(key('a'), kNow),
              "[" + record(0) + "," + record(1) + "," + record(2) + "]");
    EXPECT_EQ(s->inbox_json(key('b'), kNow), "[]");
  }
  auto s = open_store({}, path);
  EXPECT_EQ(s->inbox_size(key('a')), 3u);
  EXPECT_EQ(s->inbox_size(key('b')), 0u);
  EXPECT_EQ(s->bootstrap_get(std::string(32, 'a'), kNow), "blob");
  ASSERT_FALSE(append(*s, key('a'), 8));  // numbering goes on after the file's last record
  EXPECT_TRUE(s->inbox_json(key('a'), kNow).ends_with(record(8) + "]"));
}

// One sender that posts without end, to inboxes of its choosing, is refused once it holds its
// share; every other sender still gets in, to those inboxes too, until the whole is reached.
TEST(RelayStore, ASenderPastItsShareIsRefusedAndOthersStillGetIn) {
  // It takes four senders to fill a relay of the default bounds.
  EXPECT_EQ(Limits{}.sender_max_bytes * 4, Limits{}.max_bytes);
  EXPECT_EQ(Limits{}.sender_max_blobs * 4, Limits{}.bootstrap_max_count);
  const std::size_t one = record(0, 100).size() + 1 + kEntryOverhead;
  const Limits limits{.max_bytes = 40 * one + 8 * kInboxOverhead, .sender_max_bytes = 10 * one};
  auto s = open_store(limits);
  const std::string flooder = "192.0.2.7", other = "2001:db8:1:2::/64";
  int posted = 0;
  std::optional<StoreRefusal> refusal;
  for (int i = 0; i < 100 && !refusal; ++i) {
    auto r = s->inbox_append(key(static_cast<char>('a' + i % 4)), record(i, 100), kNow, flooder);
    if (r) ++posted;
    refusal = refusal_of(r);
  }
  EXPECT_EQ(posted, 10);
  EXPECT_EQ(refusal, StoreRefusal::SenderFull);
  EXPECT_EQ(s->sender_bytes(flooder), 10 * one);
  // A blob of the flooder is past its share as well; one of another sender is not.
  EXPECT_EQ(refusal_of(s->bootstrap_put(std::string(32, 'a'), "x", kNow, flooder)),
            StoreRefusal::SenderFull);
  EXPECT_TRUE(s->bootstrap_put(std::string(32, 'a'), "x", kNow, other));
  for (char inbox : {'a', 'b', 'e'}) {
    SCOPED_TRACE(inbox);
    EXPECT_TRUE(s->inbox_append(key(inbox), record(1, 100), kNow, other));
  }
  // What the relay stores itself is charged to nobody.
  EXPECT_TRUE(s->inbox_append(key('a'), record(2, 100), kNow));
  EXPECT_EQ(s->sender_bytes(""), 0u);
  // Expired records give the share back.
  const std::uint64_t later = kNow + limits.inbox_max_age_ms + 1;
  s->sweep(later);
  EXPECT_EQ(s->sender_bytes(flooder), 0u);
  EXPECT_TRUE(s->inbox_append(key('a'), record(3, 100), later, flooder));
}

TEST(RelayStore, ABlobIsChargedToWhoeverStoredItLast) {
  auto s = open_store(Limits{.sender_max_bytes = 1000});
  const std::string id(32, 'a');
  ASSERT_TRUE(s->bootstrap_put(id, std::string(600, 'x'), kNow, "192.0.2.1"));
  EXPECT_EQ(s->sender_bytes("192.0.2.1"), 600 + kBlobOverhead);
  // Replacing its own blob counts only the new one; a second blob of the same size would not fit.
  EXPECT_TRUE(s->bootstrap_put(id, std::string(700, 'y'), kNow, "192.0.2.1"));
  EXPECT_EQ(s->sender_bytes("192.0.2.1"), 700 + kBlobOverhead);
  EXPECT_EQ(
      refusal_of(s->bootstrap_put(std::string(32, 'b'), std::string(700, 'y'), kNow, "192.0.2.1")),
      StoreRefusal::SenderFull);
  ASSERT_TRUE(s->bootstrap_put(id, "z", kNow, "192.0.2.2"));
  EXPECT_EQ(s->sender_bytes("192.0.2.1"), 0u);
  EXPECT_EQ(s->sender_bytes("192.0.2.2"), 1 + kBlobOverhead);
  ASSERT_EQ(s->bootstrap_delete(id), true);
  EXPECT_EQ(s->sender_bytes("192.0.2.2"), 0u);
}

// Reopening a file charges every record to its sender again; a file written before records
// had senders opens with its records charged to nobody.
TEST(RelayStore, SendersSurviveAReopenAndAnOlderFileStillOpens) {
  test::TempDir dir;
  const auto path = dir / "relay.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string insert =
        "CREATE TABLE inbox(seq INTEGER PRIMARY KEY, key TEXT NOT NULL, ts INTEGER NOT NULL, "
        "record TEXT NOT NULL);"
        "CREATE TABLE bootstrap(id TEXT PRIMARY KEY, ts INTEGER NOT NULL, blob BLOB NOT NULL);"
        "INSERT INTO inbox VALUES(1, '" +
        key('a') + "', " + std::to_string(kNow) + ", '" + record(1) +
        "');"
        "INSERT INTO bootstrap VALUES('" +
        std::string(32, 'a') + "', " + std::to_string(kNow) + ", x'0102');";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::size_t cost = record(2).size() + 1 + kEntryOverhead;
  {
    auto s = open_store({}, path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->inbox_json(key('a'), kNow), "[" + record(1) + "]");
    EXPECT_EQ(s->bootstrap_get(std::string(32, 'a'), kNow), std::string("\x01\x02"));
    ASSERT_TRUE(s->inbox_append(key('a'), record(2), kNow, "192.0.2.1"));
    ASSERT_TRUE(s->inbox_append(key('b'), record(2), kNow, "192.0.2.1"));
    EXPECT_EQ(s->sender_bytes("192.0.2.1"), 2 * cost);
  }
  {
    auto s = open_store({}, path);
    EXPECT_EQ(s->sender_bytes("192.0.2.1"), 2 * cost);
    EXPECT_EQ(s->inbox_size(key('a')), 2u);
  }
  // A lowered share keeps the sender's oldest records, as a lowered bound keeps an inbox's.
  auto s = open_store(Limits{.sender_max_bytes = cost}, path);
  EXPECT_EQ(s->sender_bytes("192.0.2.1"), cost);
  EXPECT_EQ(s->inbox_json(key('a'), kNow), "[" + record(1) + "," + record(2) + "]");
  EXPECT_EQ(s->inbox_size(key('b')), 0u);
}

TEST(RelayStore, OnlyOneStoreHoldsAFile) {
  test::TempDir dir;
  const auto path = dir / "relay.db";
  auto first = open_store({}, path);
  ASSERT_FALSE(append(*first, key('a'), 1));
  auto second = RelayStore::open(path.string(), {}, kNow);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), path.string() + " is in use by another relay");
  // The first store is unharmed by the attempt.
  ASSERT_FALSE(append(*first, key('a'), 2));
  first.reset();
  auto third = open_store({}, path);
  EXPECT_EQ(third->inbox_size(key('a')), 2u);
}

}  // namespace
}  // namespace zelk::relay
