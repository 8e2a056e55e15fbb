// Typed records through the store: put_json and get_json for the program's record types and for
// any writer and reader handed in, against real SQLite files that are closed and reopened.
#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "store/record_codecs.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/temp_dir.h"

namespace zelk::store {
namespace {

using records::AccountMeta;
using records::Space;
using records::Thread;

// All opens in these tests use this one key, so a store closed and reopened on the same path can
// read what the earlier one sealed.
DbKey key_one() {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  bytes.fill(1);
  return DbKey(bytes);
}

// Throws instead of using ASSERT_TRUE, because gtest's fatal assertions only work in functions
// returning void. An exception that escapes the test body is reported by gtest as a failure of
// that test, with the store's own message in it.
Store open_ok(const std::filesystem::path& path) {
  auto store = store_open(path, key_one());
  if (!store) throw std::runtime_error("store_open: " + display_store_error(store.error()));
  return std::move(*store);
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Id16 id_of(std::uint8_t b) {
  Id16 id;
  id.bytes.fill(b);
  return id;
}

Thread sample_thread() {
  Thread t;
  t.id = id_of(0x31);
  // The tab and the non-ASCII letters, like the quotes in the message text below, must come
  // through JSON escaping and UTF-8 unchanged.
  t.name = "Ужин\tпо пятницам";
  t.is_group = true;
  t.max_seats = 5;
  records::Member m;
  m.identity.bytes.fill(0x44);
  m.nickname = "Ana";
  m.leg = id_of(0x55);
  m.epoch = 2;
  t.members.push_back(m);
  records::MessageDto msg;
  msg.n = 7;
  msg.direction = "in";
  msg.text = "hello \"there\"";
  // Larger than 2^32 (4294967296), so a timestamp squeezed into 32 bits anywhere on the way would
  // come back different.
  msg.ts = 1700000000000;
  msg.delivered = true;
  msg.sender = "Ana";
  t.messages.push_back(msg);
  t.unread = 1;
  t.last_preview = "hello";
  t.space_id = id_of(0x66);
  t.space_name = "Home";
  return t;
}

class JsonRecords : public ::testing::Test {
 protected:
  // Must stay above path_: members are initialised in declaration order, and path_ is built from
  // dir_. gtest makes a new fixture object for each test, so tests share neither member.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "zelk.db";
};

TEST_F(JsonRecords, EachRecordTypeSurvivesAReopen) {
  const Thread thread = sample_thread();
  AccountMeta meta;
  meta.nickname = "me";
  meta.ready = true;
  // The account lists its threads by the same hex text that serves as the thread's id under
  // kThreadsPrefix.
  meta.threads = {id_to_hex(thread.id)};
  meta.user_id.bytes.fill(9);
  Space space;
  space.id = id_of(0x66);
  space.name = "Home";
  space.owner.bytes.fill(0x44);
  space.channels.push_back({id_of(0x31), "general"});
  space.my_role = records::Role::Admin;
  {
    // The block ends this store's life before the file is opened again, so the reads below come
    // from what reached the file and not from anything the first store held in memory.
    Store store = open_ok(path_);
    ASSERT_TRUE(put_json(store, kThreadsPrefix, id_to_hex(thread.id), thread));
    ASSERT_TRUE(put_json(store, kAccountPrefix, kAccountMetaId, meta));
    ASSERT_TRUE(put_json(store, kSpacesPrefix, id_to_hex(space.id), space));
  }
  Store store = open_ok(path_);
  // get_json gives an expected holding an optional. Comparing it with a plain record passes only
  // when the call succeeded and the record was there, so no separate check for an error is needed.
  EXPECT_EQ(get_json<Thread>(store, kThreadsPrefix, id_to_hex(thread.id)), thread);
  EXPECT_EQ(get_json<AccountMeta>(store, kAccountPrefix, kAccountMetaId), meta);
  EXPECT_EQ(get_json<Space>(store, kSpacesPrefix, id_to_hex(space.id)), space);
  // An id that was not written is a success without a value, not an error.
  EXPECT_EQ(get_json<Thread>(store, kThreadsPrefix, id_to_hex(id_of(0))), std::nullopt);
}

// Pins the stored form: after unsealing, the blob is byte for byte what serialize_thread gives,
// with no wrapper or extra whitespace. A reader of the raw blob may rely on that.
TEST_F(JsonRecords, StoredTextIsTheRecordsCompactJson) {
  const Thread thread = sample_thread();
  Store store = open_ok(path_);
  ASSERT_TRUE(put_json(store, kThreadsPrefix, "t", thread));
  const auto plain = get_blob(store, kThreadsPrefix, "t");
  // The first check rules out a store error, the second an absent record.
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(std::string((*plain)->begin(), (*plain)->end()), records::serialize_thread(thread));
}

TEST_F(JsonRecords, TextTheReaderRefusesIsASerializationError) {
  const std::string good = records::serialize_account_meta(AccountMeta{});
  struct Case {
    const char* name;
    std::string text;
    // Compared with starts_with, so a text may stop where the details begin: the first case leaves
    // out the column number, and the last two pin only the kind of error.
    const char* want;  // the reader's own words, as the store shows them
  };
  const Case cases[] = {
      {"trailing text after the object", good + " x",
       "serialization error: trailing characters at line 1 column "},
      {"trailing second object", good + good, "serialization error: trailing characters"},
      {"missing required key", R"({"ready":true})",
       "serialization error: missing field `nickname`"},
      {"repeated key", R"({"nickname":"a","nickname":"b"})",
       "serialization error: duplicate field `nickname`"},
      {"not JSON", "nickname", "serialization error: "},
      {"empty", "", "serialization error: "},
  };
  {
    Store store = open_ok(path_);
    // Written with put_blob, past the JSON writer, so each text is properly sealed and only the
    // JSON reader is left to refuse it.
    for (const auto& c : cases)
      ASSERT_TRUE(put_blob(store, kAccountPrefix, c.name, bytes_of(c.text)));
  }
  Store store = open_ok(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = get_json<AccountMeta>(store, kAccountPrefix, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::Serialization);
    EXPECT_TRUE(display_store_error(got.error()).starts_with(c.want))
        << display_store_error(got.error());
  }
  // Whitespace after the value is no trailing text.
  {
    ASSERT_TRUE(put_blob(store, kAccountPrefix, "spaced", bytes_of(good + " \n\t")));
    EXPECT_EQ(get_json<AccountMeta>(store, kAccountPrefix, "spaced"), AccountMeta{});
  }
}

TEST_F(JsonRecords, ARecordUnderAnotherPrefixDoesNotOpen) {
  Store store = open_ok(path_);
  ASSERT_TRUE(put_json(store, kThreadsPrefix, "x", sample_thread()));
  // Prefix and id together name a record: "x" exists under threads, but under spaces it is simply
  // absent.
  EXPECT_EQ(get_json<Space>(store, kSpacesPrefix, "x"), std::nullopt);
  // The same bytes moved under "spaces" are refused before any JSON is read.
  const auto sealed =
      seal(store, kThreadsPrefix, bytes_of(records::serialize_thread(sample_thread())));
  // The error is decrypt and not Serialization, which shows that the prefix is bound into the seal
  // itself.
  EXPECT_EQ(unseal(store, kSpacesPrefix, sealed), std::unexpected(StoreError::decrypt()));
}

// Writers and readers handed in directly, in the shapes a codec may give them.
struct Note {
  std::string text;
  // EXPECT_EQ below needs it to compare notes.
  friend bool operator==(const Note&, const Note&) = default;
};

TEST_F(JsonRecords, AnyWriterAndReaderCanBeHandedIn) {
  // Returns a bare string, while the failing writer in the next test returns an expected: put_json
  // takes both shapes. Nothing is escaped here, which is enough for a text without quotes.
  auto write = [](const Note& n) { return "\"" + n.text + "\""; };
  auto read = [](std::string_view json) -> std::expected<Note, std::string> {
    // The size test comes first because front() and back() need a non-empty view, and because a
    // lone quote would otherwise count as both the opening and the closing one. For "first" in
    // quotes, 7 characters, substr(1, 5) gives the inner text.
    if (json.size() < 2 || json.front() != '"' || json.back() != '"')
      return std::unexpected("not a note");
    return Note{std::string(json.substr(1, json.size() - 2))};
  };
  {
    Store store = open_ok(path_);
    ASSERT_TRUE(put_json(store, "notes", "1", Note{"first"}, write));
  }
  Store store = open_ok(path_);
  EXPECT_EQ(get_json<Note>(store, "notes", "1", read), Note{"first"});
  EXPECT_EQ(get_json<Note>(store, "notes", "2", read), std::nullopt);
  ASSERT_TRUE(put_blob(store, "notes", "bad", bytes_of("{}")));
  // The reader's plain string becomes the text of a serialization error. "{}" is long enough to
  // pass the size test and is refused for its first character.
  EXPECT_EQ(get_json<Note>(store, "notes", "bad", read),
            std::unexpected(StoreError::serialization("not a note")));
}

TEST_F(JsonRecords, FailingWriterWritesNothing) {
  const codec::JsonError error{codec::JsonErrorKind::InvalidValue, "a value", 1, 3};
  auto failing = [&](const Note&) -> std::expected<std::string, codec::JsonError> {
    return std::unexpected(error);
  };
  // Accepts any text, so the last check shows whatever is stored under the id, even if it were
  // half written.
  auto read = [](std::string_view json) -> std::expected<Note, std::string> {
    return Note{std::string(json)};
  };
  Store store = open_ok(path_);
  ASSERT_TRUE(put_json(store, "notes", "1", Note{"kept"}, [](const Note& n) { return n.text; }));
  // Uses the id that already holds "kept", so a write made in spite of the writer's error would
  // replace it and show up at the end.
  const auto failed = put_json(store, "notes", "1", Note{"lost"}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreErrorKind::Serialization);
  EXPECT_EQ(display_store_error(failed.error()), "serialization error: " + error.text());
  EXPECT_EQ(get_json<Note>(store, "notes", "1", read), Note{"kept"});
}

TEST_F(JsonRecords, StoreFailuresPassThroughUnchanged) {
  Store store = open_ok(path_);
  auto plan = inject_faults(store);
  // Faults are set per operation and prefix: only puts under threads and gets under spaces fail,
  // and the other calls work normally.
  plan->fail_on(StoreOp::Put, std::string(kThreadsPrefix)).text("disk I/O error");
  plan->fail_on(StoreOp::Get, std::string(kSpacesPrefix)).text("disk I/O error");
  EXPECT_EQ(put_json(store, kThreadsPrefix, "t", sample_thread()),
            std::unexpected(StoreError::backend("disk I/O error")));
  EXPECT_EQ(get_json<Space>(store, kSpacesPrefix, "s"),
            std::unexpected(StoreError::backend("disk I/O error")));
  // Gets under threads have no fault set, so this one reaches the store and shows that the failed
  // put left no record behind.
  EXPECT_EQ(get_json<Thread>(store, kThreadsPrefix, "t"), std::nullopt);
}

}  // namespace
}  // namespace zelk::store
