// Loading and saving the App against real store files. Each test writes what it needs, drops
// the App (which closes the file), then loads or reads the file again. A StoreLog attached to
// the store sees every get, put and delete in the order they happen, and can fail chosen ones
// through a FaultPlan. Conversations are real Olm sessions with peers made in the test through
// first contact; the relay client points at a loopback port that nothing ever contacts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/persistence.h"
#include "base/random.h"
#include "olm/account.h"
#include "session/conversation.h"
#include "session/first_contact.h"
#include "session/snapshot.h"
#include "store/record_codecs.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "support/app_records.h"
#include "support/core_error_testing.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

namespace zelk::app {
namespace {

// The tests end one run of the app by letting its App go out of scope, which closes the store
// file. That works only with a single owner, so a copy must not compile. Moving has to stay
// possible because load() hands the App out of a std::expected by value.
static_assert(!std::is_copy_constructible_v<App> && !std::is_copy_assignable_v<App>);
static_assert(std::is_move_constructible_v<App> && std::is_move_assignable_v<App>);

using store::StoreOp;

// The discard port on loopback: building the relay client makes no request, and loading and
// saving never make one.
constexpr std::string_view kUnusedRelay = "http://127.0.0.1:9";
constexpr std::string_view kRelayToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Damaged rows are compared with these whole errors, not just their kind. A load that fails for a
// different store reason therefore does not pass.
const CoreError kDecrypt(store::StoreError::decrypt());
const CoreError kTooShort(store::StoreError::too_short());

// A fixed pattern, so every call yields the same key and a store opened later in a test can read
// what an earlier one sealed. Byte 0 is 3, byte 1 is 10, byte 2 is 17; the cast keeps the low
// eight bits if the sum passes 255.
store::DbKey test_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(7 * i + 3);
  return store::DbKey(bytes);
}

using test::bytes_of;

std::string hex(const Id16& id) {
  return id_to_hex(id);
}

using test::error_of;

// Every store operation in order, as "get threads/<hex>", with " FAILED" after one that the
// plan failed. Passes each operation on to the plan, when there is one.
class StoreLog final : public store::StoreFaults {
 public:
  // The plan may be null. fail() then only records and lets each operation through.
  explicit StoreLog(std::shared_ptr<store::FaultPlan> plan) : plan_(std::move(plan)) {}

  // Asks the plan first and writes the entry afterwards, so an operation that is made to fail
  // still appears, for example as "put account/meta FAILED". Returning nullopt means no failure is
  // injected. The tests compare whole op lists, so any change to this text format changes their
  // expected values too.
  std::optional<std::string> fail(StoreOp op, std::string_view prefix,
                                  std::string_view id) override {
    std::optional<std::string> failure = plan_ ? plan_->fail(op, prefix, id) : std::nullopt;
    std::string entry = op == StoreOp::Get ? "get " : op == StoreOp::Put ? "put " : "delete ";
    entry.append(prefix).append("/").append(id);
    if (failure) entry += " FAILED";
    ops_.push_back(std::move(entry));
    return failure;
  }

  const std::vector<std::string>& ops() const { return ops_; }
  // Drops the entries of earlier steps, so that a following comparison covers a single call.
  void clear() { ops_.clear(); }

 private:
  std::shared_ptr<store::FaultPlan> plan_;
  std::vector<std::string> ops_;
};

// Attaches a new log, with a new (empty) fault plan behind it.
struct Watch {
  // Must stay declared before log: members are initialised in declaration order, and log's
  // initialiser copies this pointer.
  std::shared_ptr<store::FaultPlan> plan = std::make_shared<store::FaultPlan>();
  std::shared_ptr<StoreLog> log = std::make_shared<StoreLog>(plan);
};

// The store and the returned Watch share one log, and the log shares the plan. A rule added
// through w.plan after this call therefore still takes effect, and the log can be read after the
// store itself has been moved away or closed.
Watch watch(store::Store& store) {
  Watch w;
  store::StoreTesting::set_faults(store, w.log);
  return w;
}

// The file seen through SQLite alone, while no Store holds it.
class RawDb {
 public:
  // Without SQLITE_OPEN_CREATE a missing file is an error here. A wrong path thus throws instead
  // of producing a new, empty database that a test would then inspect.
  explicit RawDb(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.string().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("raw open: ") + sqlite3_errmsg(db_));
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  // The handle is closed in the destructor, so a copy would close the same connection twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Row keys with the NUL between prefix and id shown as "/", sorted.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = prepare("SELECT key FROM blobs ORDER BY key");
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
      // The length is passed explicitly because the key contains a NUL; building the string from
      // the pointer alone would stop after the prefix.
      std::string key(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      std::replace(key.begin(), key.end(), '\0', '/');
      out.push_back(std::move(key));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Takes the key as the file stores it, with the NUL in the middle as store::blob_key builds it,
  // not the "/" form that keys() returns. The result is the sealed value, since nothing here
  // decrypts. A missing row throws, so a mistaken key cannot pass for an empty value.
  Bytes get(std::string_view key) {
    sqlite3_stmt* stmt = prepare("SELECT value FROM blobs WHERE key = ?1");
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      // Every way out finalizes the statement first: sqlite3_close refuses to close a connection
      // that still has a prepared statement, and the file would stay open for the next Store.
      sqlite3_finalize(stmt);
      throw std::runtime_error("raw get: no such row");
    }
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
    // Copied before the finalize below, because SQLite's column pointer is not valid after it.
    Bytes out(p, p + sqlite3_column_bytes(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

  // Writes the bytes exactly as given, without sealing them. That is how the tests plant values
  // the store could not have produced itself. The key is again the raw one with the NUL.
  void put(std::string_view key, const Bytes& value) {
    sqlite3_stmt* stmt = prepare("INSERT OR REPLACE INTO blobs(key, value) VALUES(?1, ?2)");
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      throw std::runtime_error(std::string("raw put: ") + sqlite3_errmsg(db_));
    }
    sqlite3_finalize(stmt);
  }

 private:
  // The caller owns the returned statement and has to finalize it. The length -1 tells SQLite to
  // read the SQL up to its terminating NUL.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(db_));
    }
    return stmt;
  }

  sqlite3* db_ = nullptr;
};

// Folds the three outcomes, a payload, an ack and a refusal, into one string. A test can then
// compare with the text it expects, and a mismatch prints the session error instead of a bare
// false.
std::string payload_text(const std::expected<session::PlainFrame, session::SessionError>& f) {
  if (!f) return "<refused: " + session::display_session_error(f.error()) + ">";
  if (!std::holds_alternative<session::PayloadFrame>(*f)) return "<ack>";
  const Bytes& p = std::get<session::PayloadFrame>(*f).payload;
  return std::string(p.begin(), p.end());
}

// What `to` reads of `text` sent by `from`.
std::string pass(session::Conversation& from, session::Conversation& to, std::string_view text) {
  // Both ends change: sending advances the sender's session and receiving advances the receiver's,
  // so the order of the pass() calls in a test is part of its set-up. A failed send returns early
  // and leaves the receiver untouched.
  auto frame = session::send_app_frame(from, bytes_of(text));
  if (!frame) return "<not sent: " + session::display_session_error(frame.error()) + ">";
  return payload_text(session::receive_frame(to, *frame));
}

// Another device. It redeems an invite of the App's account, so that both ends hold a live
// conversation.
struct Peer {
  olm::Account account = session::new_account();
  // Empty until meet() fills it. The tests dereference it without a check, so meet() has to come
  // first.
  std::optional<session::Conversation> conversation;  // the peer's end
  const Key32& identity() const { return account.identity_key(); }
};

// First contact between the App (inviter) and the peer (redeemer) on a new conversation with
// the given id; the App's end goes into its map under that id.
void meet(App& app, Peer& peer, const Id16& conversation_id) {
  // Runs both sides of first contact in memory: the App makes an invite, the peer seals a greeting
  // to it, and the App opens that. Nothing is saved here. The App's end, and the account that the
  // invite changed, reach the file only when a test calls a save or register function afterwards.
  session::PendingInvite invite =
      session::create_pending_invite(app.pending_invites, app.account, conversation_id);
  auto sealed = session::seal_first_contact(peer.account, invite, bytes_of("hello"));
  if (!sealed) throw std::runtime_error("seal: " + session::display_invite_error(sealed.error()));
  // The App gets only the parts of the sealed contact that a redeemer would send: invite id,
  // message, tag and redeemer identity. The peer's conversation stays on its own side and is moved
  // into the Peer further down.
  auto opened = session::open_first_contact(
      app.pending_invites, app.account,
      {sealed->invite_id, sealed->frame.message, Bytes(sealed->tag.begin(), sealed->tag.end()),
       sealed->redeemer_identity});
  if (!opened) throw std::runtime_error("open: " + session::display_invite_error(opened.error()));
  peer.conversation.emplace(std::move(sealed->conversation));
  app.conversations.put(conversation_id, std::move(opened->conversation));
}

// The leg is the id of the conversation this member is reached over. Nothing checks that such a
// conversation exists, and one test passes a leg without one on purpose.
records::Member member_of(const Peer& peer, std::string nickname, const Id16& leg) {
  records::Member m;
  m.identity = peer.identity();
  m.nickname = std::move(nickname);
  m.leg = leg;
  return m;
}

records::Thread thread_of(const Id16& id, std::string name, std::vector<records::Member> members) {
  records::Thread t;
  t.id = id;
  t.name = std::move(name);
  // Derived from the member list: with two members the thread is a group with max_seats 3, with
  // one member it is not a group and has 2, and with an empty list it is not a group and has 1.
  // The fixed creation time keeps records comparable across a restart.
  t.is_group = members.size() > 1;
  t.max_seats = static_cast<std::uint32_t>(members.size() + 1);
  t.members = std::move(members);
  t.created_at = 1'700'000'000'000;
  return t;
}

// Turns the live sessions into plain values that can be compared after their App is gone. The
// std::map sorts by id, so the order in which the App's own map is walked does not matter.
std::map<Id16, session::ConversationSnapshot> snapshots(const App& app) {
  std::map<Id16, session::ConversationSnapshot> out;
  for (const auto& [id, c] : app.conversations) out.emplace(id, session::snapshot_conversation(c));
  return out;
}

class PersistenceTest : public ::testing::Test {
 protected:
  // Reports failure by throwing, as the other helpers that return a value do, because gtest's
  // ASSERT macros work only in functions returning void. Path and key are the same on each call,
  // so successive stores in a test see the same file.
  store::Store open_store() {
    auto opened = store::store_open(db_, test_key());
    if (!opened) throw std::runtime_error("store_open: " + display_store_error(opened.error()));
    return std::move(*opened);
  }

  // Each load takes a transport of its own, since the App becomes its owner.
  static transport::RelayTransport relay() {
    auto made = transport::relay_transport_new(kUnusedRelay, kRelayToken);
    if (!made) throw std::runtime_error(transport::display_transport_error(made.error()));
    return std::move(*made);
  }

  // A load whose store is watched from the first operation on.
  struct Loaded {
    // Holds either the App or the load's error. The watch beside it is valid in both cases, so a
    // test can still read which operations ran before a failed load gave up.
    std::expected<App, CoreError> app;
    Watch watch;
  };
  // The log is attached and the fault rules are set before the store moves into the load. Both
  // therefore cover its very first read, which a watch attached to a finished App would miss. With
  // no faults function the plan stays empty and the log merely records.
  Loaded load_watched(std::string_view nickname = "",
                      const std::function<void(store::FaultPlan&)>& faults = {}) {
    store::Store store = open_store();
    Watch w = watch(store);
    if (faults) faults(*w.plan);
    return {load_app_state(std::move(store), relay(), nickname), w};
  }

  // For loads that are expected to work: an error becomes an exception and ends the test with its
  // text. Tests that expect a failure use load_watched() or call load_app_state directly.
  App load() {
    auto loaded = load_app_state(open_store(), relay(), "");
    if (!loaded) throw std::runtime_error("load: " + display_core_error(loaded.error()));
    return std::move(*loaded);
  }

  // One record as the file holds it now; the App must be gone.
  template <typename T>
  std::optional<T> on_disk(std::string_view prefix, std::string_view id) {
    // Opens a store of its own and closes it on return, so later steps can open the file again. A
    // record that does not exist comes back as nullopt, while one that cannot be read or parsed
    // throws; tests of a missing record rely on that difference.
    store::Store store = open_store();
    auto got = store::get_json<T>(store, prefix, id);
    if (!got) throw std::runtime_error("read: " + display_store_error(got.error()));
    return std::move(*got);
  }

  // The store opened here is a temporary that is closed again before the function returns. After a
  // failed load this shows that the load let go of the file, and the check itself does not hold it
  // either.
  bool opens_again() { return store::store_open(db_, test_key()).has_value(); }

  // For the next case of a table: no database file, and no journal of an earlier one.
  void start_over() {
    // SQLite keeps the -wal and -shm files beside the database, and a journal left behind must not
    // meet the new database of the next case. Removing a file that does not exist is no error, so
    // this also works before the first case. The App and any store of the earlier case must be
    // closed by then.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db_.string() + suffix);
    }
  }

  // Declared before db_, whose initialiser uses it.
  test::TempDir dir_;
  std::filesystem::path db_ = dir_ / "zelkora.db";
};

// ----- Loading ------------------------------------------------------------------------------

TEST_F(PersistenceTest, FirstStartCreatesTheAccountAndWritesExactlyTheTwoAccountRecords) {
  // One empty nickname and one outside ASCII, so the comparison with the record read back also
  // covers multi-byte UTF-8.
  constexpr std::string_view kNicknames[] = {"", "Зоя"};
  for (std::string_view nickname : kNicknames) {
    SCOPED_TRACE(nickname);
    start_over();
    Key32 identity;
    records::AccountMeta meta;
    {
      auto loaded = load_watched(nickname);
      ASSERT_TRUE(loaded.app) << display_core_error(loaded.app.error());
      App& app = *loaded.app;
      EXPECT_EQ(app.meta.nickname, nickname);
      EXPECT_FALSE(app.meta.ready);
      EXPECT_TRUE(app.meta.threads.empty());
      EXPECT_TRUE(app.meta.spaces.empty());
      EXPECT_FALSE(app.meta.user_id.is_zero());
      EXPECT_TRUE(app.threads.empty() && app.conversations.empty() && app.spaces.empty());
      // The missing account/self alone marks a first start: account/meta is not even looked up.
      // The order of the puts matters as well, because a start cut off between them leaves an
      // account without metadata, a state that a later load can repair.
      EXPECT_EQ(loaded.watch.log->ops(), (std::vector<std::string>{
                                             "get account/self",
                                             "put account/self",
                                             "put account/meta",
                                         }));
      // Copied out so that the block can end. The App has to be gone before the file is opened
      // again, both through SQLite and through a new store.
      identity = app.own_identity();
      meta = app.meta;
    }
    // The log shows what the load asked for; this shows what the file really holds, with no
    // further rows.
    EXPECT_EQ((RawDb(db_).keys()), (std::vector<std::string>{"account/meta", "account/self"}));
    EXPECT_EQ(on_disk<records::AccountMeta>("account", "meta"), meta);

    // The next start reads that account instead of making another.
    App again = load();
    EXPECT_EQ(again.own_identity(), identity);
    EXPECT_EQ(again.meta, meta);
  }
}

TEST_F(PersistenceTest, AccountWithoutMetaStartsEmptyWithANewUserIdAndWritesBoth) {
  Key32 identity;
  {
    App app = load();
    identity = app.own_identity();
  }
  {
    store::Store store = open_store();
    // Leaves an account without metadata, the same state as a first start whose second write
    // failed.
    ASSERT_TRUE(store::delete_blob(store, "account", "meta"));
  }
  records::AccountMeta meta;
  {
    auto loaded = load_watched("ignored on a later start");
    ASSERT_TRUE(loaded.app) << display_core_error(loaded.app.error());
    App& app = *loaded.app;
    // The identity lives in account/self and survives. Only what the metadata held starts afresh,
    // and the nickname passed to this load is not used for it.
    EXPECT_EQ(app.own_identity(), identity);
    EXPECT_EQ(app.meta.nickname, "");
    EXPECT_FALSE(app.meta.ready);
    EXPECT_TRUE(app.meta.threads.empty() && app.meta.spaces.empty());
    EXPECT_FALSE(app.meta.user_id.is_zero());
    // Here account/self is found, so account/meta is read too. Its absence is what causes the two
    // puts, and the load then goes on to refused/envelopes, which a first start does not read.
    EXPECT_EQ(loaded.watch.log->ops(), (std::vector<std::string>{
                                           "get account/self",
                                           "get account/meta",
                                           "put account/self",
                                           "put account/meta",
                                           "get refused/envelopes",
                                       }));
    meta = app.meta;
  }
  EXPECT_EQ(on_disk<records::AccountMeta>("account", "meta"), meta);
}

TEST_F(PersistenceTest, ZeroUserIdIsReplacedAndSavedBeforeAnyThreadIsRead) {
  const Id16 listed = random_id16();
  {
    App app = load();
    app.meta.nickname = "Bo";
    app.meta.ready = true;
    // A zero user id counts as not set. The nickname and the ready flag are given distinct values
    // to show that replacing the id leaves the rest of the metadata alone.
    app.meta.user_id = Key32{};
    // No record exists for this id. It is listed only so that the load makes a thread read, whose
    // place in the log can be compared with that of the puts.
    app.meta.threads = {hex(listed)};
    ASSERT_TRUE(save_account(app));
  }
  records::AccountMeta meta;
  {
    auto loaded = load_watched();
    ASSERT_TRUE(loaded.app) << display_core_error(loaded.app.error());
    App& app = *loaded.app;
    EXPECT_FALSE(app.meta.user_id.is_zero());
    EXPECT_EQ(app.meta.nickname, "Bo");
    EXPECT_TRUE(app.meta.ready);
    // Both puts stand before the thread read: the new user id is in the file before the load goes
    // on, so a failure in a later read would not cost the user the id.
    EXPECT_EQ(loaded.watch.log->ops(), (std::vector<std::string>{
                                           "get account/self",
                                           "get account/meta",
                                           "put account/self",
                                           "put account/meta",
                                           "get threads/" + hex(listed),
                                           "get refused/envelopes",
                                       }));
    meta = app.meta;
  }
  EXPECT_EQ(on_disk<records::AccountMeta>("account", "meta"), meta);

  // With a user id in place, a start writes nothing.
  auto loaded = load_watched();
  ASSERT_TRUE(loaded.app);
  // With start position 0, rfind can match only at the beginning of the entry, so npos means that
  // the entry is not a put.
  for (const std::string& op : loaded.watch.log->ops())
    EXPECT_EQ(op.rfind("put", 0), std::string::npos) << op;
}

TEST_F(PersistenceTest, ListedThreadWithoutRecordIsPassedOverAndStaysListed) {
  const Id16 missing = random_id16();
  const Id16 present = random_id16();
  {
    App app = load();
    app.threads.put(present, thread_of(present, "kept", {}));
    // Only the list names this id. register_thread then appends the second one and saves the
    // account, which puts the gap ahead of a thread that must still load.
    app.meta.threads = {hex(missing)};
    ASSERT_TRUE(register_thread(app, present));
  }
  App app = load();
  EXPECT_EQ(app.meta.threads, (std::vector<std::string>{hex(missing), hex(present)}));
  ASSERT_EQ(app.threads.size(), 1u);
  EXPECT_EQ(test::thread_of(app, present).name, "kept");
}

TEST_F(PersistenceTest, ThreadIsEnteredUnderTheIdInsideItsRecord) {
  const Id16 listed = random_id16();
  const Id16 inside = random_id16();
  {
    App app = load();
    app.meta.threads = {hex(listed)};
    ASSERT_TRUE(save_account(app));
    // Written straight to the store, so that the row key and the id inside the record differ.
    ASSERT_TRUE(store::put_json(app.store, "threads", hex(listed), thread_of(inside, "moved", {})));
  }
  App app = load();
  EXPECT_FALSE(app.threads.contains(listed));
  ASSERT_TRUE(app.threads.contains(inside));
  EXPECT_EQ(test::thread_of(app, inside).id, inside);
  // The list keeps the id of the row key. It is not rewritten to the id found inside, so the next
  // start looks up the same row again.
  EXPECT_EQ(app.meta.threads, (std::vector<std::string>{hex(listed)}));
}

TEST_F(PersistenceTest, ThreadsSharingALegReadTheConversationTwiceAndHoldItOnce) {
  Peer ann, ben;
  const Id16 shared = random_id16();
  const Id16 ben_leg = random_id16();
  const Id16 no_record = random_id16();  // a leg learnt elsewhere, with no conversation
  const Id16 direct = random_id16();
  const Id16 group = random_id16();
  const Id16 space_a = random_id16();
  const Id16 space_b = random_id16();
  std::map<Id16, session::ConversationSnapshot> saved;
  {
    App app = load();
    meet(app, ann, shared);
    meet(app, ben, ben_leg);
    app.threads.put(direct, thread_of(direct, "Ann", {member_of(ann, "Ann", shared)}));
    // The group reuses Ann's leg from the direct thread, and Ben's member names a leg without a
    // conversation. Registering the group therefore writes one conversation, and loading it has to
    // cope with the missing one.
    app.threads.put(group,
                    thread_of(group, "Group",
                              {member_of(ann, "Ann", shared), member_of(ben, "Ben", no_record)}));
    // Ben's conversation is saved but no listed thread names its leg.
    ASSERT_TRUE(save_conversation(app, ben_leg));
    for (const Id16& s : {space_a, space_b}) {
      records::Space space;
      space.id = s;
      space.name = hex(s);
      space.owner = app.own_identity();
      space.my_role = records::Role::Owner;
      app.spaces.put(s, space);
    }
    ASSERT_TRUE(register_thread(app, direct));
    ASSERT_TRUE(register_thread(app, group));
    // Registered with b before a, so that the reads expected below show the order of the saved
    // list.
    ASSERT_TRUE(register_space(app, space_b));
    ASSERT_TRUE(register_space(app, space_a));
    saved = snapshots(app);
    // Ben's conversation is in the file, but the group lists him under another leg, so a load does
    // not bring it back. It has to leave the expected set as well.
    saved.erase(ben_leg);
  }
  auto loaded = load_watched();
  ASSERT_TRUE(loaded.app) << display_core_error(loaded.app.error());
  App& app = *loaded.app;
  // The shared leg is read once for each thread that names it, and the map still ends up with one
  // entry. The leg without a record is asked for and yields nothing, which does not fail the load.
  EXPECT_EQ(loaded.watch.log->ops(), (std::vector<std::string>{
                                         "get account/self",
                                         "get account/meta",
                                         "get threads/" + hex(direct),
                                         "get conversations/" + hex(shared),
                                         "get threads/" + hex(group),
                                         "get conversations/" + hex(shared),
                                         "get conversations/" + hex(no_record),
                                         "get spaces/" + hex(space_b),
                                         "get spaces/" + hex(space_a),
                                         "get refused/envelopes",
                                     }));
  EXPECT_EQ(snapshots(app), saved);
  EXPECT_EQ(app.threads.size(), 2u);
  EXPECT_EQ(app.spaces.size(), 2u);
  // Ann's end stayed in memory across the restart, so her next message opens only if the App's
  // loaded session stands where the saved one stopped.
  EXPECT_EQ(pass(*ann.conversation, test::edit_conversation(app, shared), "still there"),
            "still there");
}

TEST_F(PersistenceTest, ConversationRecordThatNothingListsIsNeverRead) {
  const Id16 stray = random_id16();
  {
    store::Store store = open_store();
    // Had the load read it, this record would have made the load fail.
    ASSERT_TRUE(store::put_blob(store, "conversations", hex(stray), bytes_of("not json")));
  }
  auto loaded = load_watched();
  ASSERT_TRUE(loaded.app) << display_core_error(loaded.app.error());
  EXPECT_TRUE(loaded.app->conversations.empty());
  for (const std::string& op : loaded.watch.log->ops()) {
    EXPECT_EQ(op.find(hex(stray)), std::string::npos) << op;
  }
}

// ----- Saving -------------------------------------------------------------------------------

TEST_F(PersistenceTest, RegisterThreadTwiceListsTheIdOnceAndWritesEverythingEachTime) {
  Peer ann;
  const Id16 thread = random_id16();
  App app = load();
  meet(app, ann, thread);
  app.threads.put(thread, thread_of(thread, "Ann", {member_of(ann, "Ann", thread)}));
  Watch w = watch(app.store);
  // The account, with its list of threads, goes first, then the thread, then the conversations of
  // its members. A stop part way through can leave a listed id without a record, which a load
  // passes over, but not a record that no list names.
  const std::vector<std::string> writes = {
      "put account/self",
      "put account/meta",
      "put threads/" + hex(thread),
      "put conversations/" + hex(thread),
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Also drops what the first round logged, so the second round has to show the full set of
    // writes by itself rather than a shorter one for an id already listed.
    w.log->clear();
    ASSERT_TRUE(register_thread(app, thread));
    EXPECT_EQ(app.meta.threads, (std::vector<std::string>{hex(thread)}));
    EXPECT_EQ(w.log->ops(), writes);
  }
}

TEST_F(PersistenceTest, RegisterOfAnIdNotInTheMapListsItButWritesNoRecord) {
  const Id16 thread = random_id16();
  const Id16 space = random_id16();
  {
    App app = load();
    Watch w = watch(app.store);
    ASSERT_TRUE(register_thread(app, thread));
    ASSERT_TRUE(register_space(app, space));
    // Each register call saves the account, hence the two pairs. The map has no entry for either
    // id, so no threads/ or spaces/ put follows.
    EXPECT_EQ(w.log->ops(), (std::vector<std::string>{
                                "put account/self",
                                "put account/meta",
                                "put account/self",
                                "put account/meta",
                            }));
  }
  App app = load();
  EXPECT_EQ(app.meta.threads, (std::vector<std::string>{hex(thread)}));
  EXPECT_EQ(app.meta.spaces, (std::vector<std::string>{hex(space)}));
  EXPECT_TRUE(app.threads.empty());
  EXPECT_TRUE(app.spaces.empty());
}

TEST_F(PersistenceTest, SavingAnIdThatTheMapDoesNotHoldWritesNothingAndSucceeds) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the four save functions share this signature.
    std::expected<void, CoreError> (*save)(App&, const Id16&);
  };
  const Case kCases[] = {
      {"save_thread", &save_thread},
      {"save_conversation", &save_conversation},
      {"save_space", &save_space},
      {"save_thread_and_conversations", &save_thread_and_conversations},
  };
  App app = load();
  Watch w = watch(app.store);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    w.log->clear();
    // A random id is in none of the maps. error_of gives nullopt for success, so a "not found"
    // error from any of the four would show here.
    EXPECT_EQ(error_of(c.save(app, random_id16())), std::nullopt);
    EXPECT_TRUE(w.log->ops().empty());
  }
}

TEST_F(PersistenceTest, SaveThreadWritesOnlyTheThreadAndSaveSpaceOnlyTheSpace) {
  Peer ann;
  const Id16 thread = random_id16();
  const Id16 space_id = random_id16();
  App app = load();
  meet(app, ann, thread);
  app.threads.put(thread, thread_of(thread, "Ann", {member_of(ann, "Ann", thread)}));
  records::Space space;
  space.id = space_id;
  space.name = "Club";
  space.owner = ann.identity();
  app.spaces.put(space_id, space);
  Watch w = watch(app.store);
  // The member's conversation exists in memory, yet saving the thread does not write it; it
  // appears in the log only through the explicit save_conversation below. Saving the thread
  // together with its legs is the job of save_thread_and_conversations.
  ASSERT_TRUE(save_thread(app, thread));
  ASSERT_TRUE(save_space(app, space_id));
  ASSERT_TRUE(save_conversation(app, thread));
  EXPECT_EQ(w.log->ops(), (std::vector<std::string>{
                              "put threads/" + hex(thread),
                              "put spaces/" + hex(space_id),
                              "put conversations/" + hex(thread),
                          }));
}

// ----- A whole restart ----------------------------------------------------------------------

TEST_F(PersistenceTest, RestartRestoresEverythingStoredAndTheSessionsGoOn) {
  Peer ann, ben;
  const Id16 direct = random_id16();  // a one-to-one thread shares its id with the conversation
  const Id16 ben_leg = random_id16();
  const Id16 group = random_id16();
  const Id16 space_id = random_id16();
  std::optional<session::EncryptedFrame> to_ann_unread;    // sent by the App, not yet received
  std::optional<session::EncryptedFrame> from_ben_unread;  // sent by Ben, not yet received
  records::AccountMeta meta;
  std::unordered_map<Id16, records::Thread> threads;
  std::unordered_map<Id16, records::Space> spaces;
  std::map<Id16, session::ConversationSnapshot> saved;
  std::optional<olm::AccountState> account;
  {
    App app = load();
    app.meta.nickname = "Me";
    app.meta.ready = true;
    meet(app, ann, direct);
    meet(app, ben, ben_leg);
    // These references point into the App's own map and are valid only inside this block. After
    // the restart they are fetched anew from the loaded App.
    session::Conversation& with_ann = test::edit_conversation(app, direct);
    session::Conversation& with_ben = test::edit_conversation(app, ben_leg);
    // Ann's session carries traffic both ways, Ben's only towards the App. The first text the App
    // sends to Ben is thus made after the restart, by a session that has only received so far.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(pass(with_ann, *ann.conversation, "to ann"), "to ann");
      ASSERT_EQ(pass(*ann.conversation, with_ann, "from ann"), "from ann");
      ASSERT_EQ(pass(*ben.conversation, with_ben, "from ben"), "from ben");
    }
    auto ack = session::send_ack_frame(*ann.conversation);
    ASSERT_TRUE(ack);
    ASSERT_EQ(payload_text(session::receive_frame(with_ann, *ack)), "<ack>");
    // Makes sure that the optional ack position holds a value, so the snapshot comparison after
    // the restart covers it.
    ASSERT_TRUE(with_ann.highest_acked.has_value());
    // Two frames are kept in flight across the restart, one in each direction. Both are made
    // before the register calls below save the conversations, so the file holds the App's session
    // as it stood after sending.
    to_ann_unread = *session::send_app_frame(with_ann, bytes_of("sent before the restart"));
    from_ben_unread = *session::send_app_frame(*ben.conversation, bytes_of("arrives after"));

    app.threads.put(direct, thread_of(direct, "Ann", {member_of(ann, "Ann", direct)}));
    // Ann is reached over the same leg here as in the direct thread, so the two threads share one
    // conversation record.
    records::Thread channel = thread_of(
        group, "general", {member_of(ann, "Ann", direct), member_of(ben, "Ben", ben_leg)});
    channel.space_id = space_id;
    channel.space_name = "Club";
    // A filled message, an unread count and a preview, so that comparing the threads after the
    // load also covers the nested records.
    channel.messages.push_back({.n = 4,
                                .direction = "in",
                                .text = "hi all",
                                .kind = "text",
                                .ts = 1'700'000'000'100,
                                .recv_ts = 1'700'000'000'200,
                                .delivered = true,
                                .invite_link = std::nullopt,
                                .sender = "Ben",
                                .space_id = std::nullopt,
                                .space_name = std::nullopt});
    channel.unread = 1;
    channel.last_preview = "hi all";
    app.threads.put(group, std::move(channel));
    records::Space space;
    space.id = space_id;
    space.name = "Club";
    space.owner = app.own_identity();
    space.admins = {ben.identity()};
    space.channels = {{group, "general"}};
    space.my_role = records::Role::Owner;
    space.root_thread_id = group;
    app.spaces.put(space_id, space);
    ASSERT_TRUE(register_thread(app, direct));
    ASSERT_TRUE(register_thread(app, group));
    ASSERT_TRUE(register_space(app, space_id));

    // Memory only: none of this survives.
    Peer later;
    (void)session::create_pending_invite(app.pending_invites, app.account, random_id16());
    // One entry goes into each of the containers that must come back empty. Without them the
    // checks for emptiness after the load would hold even if these were stored.
    app.invites["x"].label = "for later";
    (void)app.seen_rekey_ids.remember(42);
    app.rekey_requested.insert(direct);
    app.tickets.insert_or_assign(random_id16(), Ticket{group, "guest"});
    app.offered.insert({group, later.identity()});
    // Making the invite used a one-time key: the account record has to follow.
    ASSERT_TRUE(save_account(app));

    // Taken after the last save and copied by value, so the expected state outlives this App and
    // equals what was written.
    meta = app.meta;
    threads = app.threads.all();
    spaces = app.spaces.all();
    saved = snapshots(app);
    account = app.account.state();
  }

  App app = load();
  EXPECT_EQ(app.meta, meta);
  EXPECT_EQ(app.threads.all(), threads);
  EXPECT_EQ(app.spaces.all(), spaces);
  EXPECT_EQ(snapshots(app), saved);
  EXPECT_TRUE(app.account.state() == *account);
  // The invite is forgotten, although the account, including the one-time key change it caused,
  // came back unchanged.
  EXPECT_EQ(app.pending_invites.size(), 0u);
  EXPECT_TRUE(app.invites.empty() && app.seen_rekey_ids.empty() && app.rekey_requested.empty() &&
              app.tickets.empty() && app.offered.empty());

  session::Conversation& with_ann = test::edit_conversation(app, direct);
  session::Conversation& with_ben = test::edit_conversation(app, ben_leg);
  // Ann's side was never restarted. She receives the frame first, before the restored App sends
  // her anything newer.
  EXPECT_EQ(payload_text(session::receive_frame(*ann.conversation, *to_ann_unread)),
            "sent before the restart");
  // This frame was sealed against the session as it was before the restart and is opened by the
  // loaded one.
  EXPECT_EQ(payload_text(session::receive_frame(with_ben, *from_ben_unread)), "arrives after");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(pass(*ann.conversation, with_ann, "ann again"), "ann again");
    EXPECT_EQ(pass(with_ann, *ann.conversation, "me again"), "me again");
    EXPECT_EQ(pass(with_ben, *ben.conversation, "to ben"), "to ben");
    EXPECT_EQ(pass(*ben.conversation, with_ben, "ben again"), "ben again");
  }
  // The restored account still makes new conversations.
  Peer cy;
  const Id16 with_cy = random_id16();
  // Goes beyond comparing account state: the loaded account has to make a new invite and open what
  // a new peer seals to it.
  meet(app, cy, with_cy);
  EXPECT_EQ(pass(test::edit_conversation(app, with_cy), *cy.conversation, "welcome"), "welcome");
}

// ----- Damaged records ----------------------------------------------------------------------

enum class Damage { FlipByte, BadJson, TooShort };

// Five records times three kinds of damage, fifteen cases. Each builds a complete file and damages
// a single row, so the error has to come from that row while the others still read well.
TEST_F(PersistenceTest, OneDamagedRecordFailsTheLoadWithItsTextAndReleasesTheStore) {
  enum class Row { AccountSelf, AccountMeta, Thread, Conversation, Space };
  struct RowCase {
    const char* name;
    Row row;
  };
  constexpr RowCase kRows[] = {
      {"account/self", Row::AccountSelf},
      {"account/meta", Row::AccountMeta},
      {"thread", Row::Thread},
      {"conversation", Row::Conversation},
      {"space", Row::Space},
  };
  struct DamageCase {
    const char* name;
    Damage damage;
  };
  constexpr DamageCase kDamages[] = {
      {"flipped byte", Damage::FlipByte},
      {"bad JSON", Damage::BadJson},
      {"too short", Damage::TooShort},
  };

  for (const RowCase& row : kRows) {
    for (const DamageCase& d : kDamages) {
      SCOPED_TRACE(std::string(row.name) + ", " + d.name);
      const Damage damage = d.damage;
      start_over();
      Peer ann;
      // With the thread and its conversation under one id, only the prefix tells the two rows
      // apart.
      const Id16 thread = random_id16();  // also the conversation's id
      const Id16 space_id = random_id16();
      {
        App app = load();
        meet(app, ann, thread);
        app.threads.put(thread, thread_of(thread, "Ann", {member_of(ann, "Ann", thread)}));
        records::Space space;
        space.id = space_id;
        space.name = "Club";
        space.owner = ann.identity();
        app.spaces.put(space_id, space);
        // Together the two register calls write all five kinds of row that the table can pick.
        ASSERT_TRUE(register_thread(app, thread));
        ASSERT_TRUE(register_space(app, space_id));
      }
      // Worked out inside the loop because the ids are random in each case. The empty pair after
      // the switch would be reached only with a value outside the enum.
      const auto [prefix, id] = [&]() -> std::pair<std::string, std::string> {
        switch (row.row) {
          case Row::AccountSelf:
            return {"account", "self"};
          case Row::AccountMeta:
            return {"account", "meta"};
          case Row::Thread:
            return {"threads", hex(thread)};
          case Row::Conversation:
            return {"conversations", hex(thread)};
          case Row::Space:
            return {"spaces", hex(space_id)};
        }
        return {};
      }();
      // The raw key for access through SQLite. The store functions build the same key from prefix
      // and id themselves.
      const std::string key = store::blob_key(prefix, id);

      std::optional<CoreError> expected;  // none: a serialization error with its reader's text
      switch (damage) {
        case Damage::FlipByte: {
          RawDb raw(db_);
          Bytes value = raw.get(key);
          // Flips one bit near the middle: in a value of 100 bytes, the lowest bit of byte 50. XOR
          // with 1 changes the byte whatever it held, and the length stays the same, so this
          // cannot be mistaken for the too-short case.
          value[value.size() / 2] ^= 0x01;
          raw.put(key, value);
          expected = kDecrypt;
          break;
        }
        case Damage::BadJson: {
          // Goes through the store, not through SQLite, so the cut text is sealed again properly.
          // Decryption then succeeds and the failure moves on to the JSON reader.
          store::Store store = open_store();
          auto plain = store::get_blob(store, prefix, id);
          // Two checks in one: the read succeeded, and the row exists.
          ASSERT_TRUE(plain && *plain);
          // Keeps the first half, 50 of 100 bytes for instance, so the JSON object lacks its
          // closing brace.
          Bytes cut((*plain)->begin(), (*plain)->begin() + (*plain)->size() / 2);
          ASSERT_TRUE(store::put_blob(store, prefix, id, cut));
          expected = std::nullopt;
          break;
        }
        case Damage::TooShort:
          // Ten bytes are fewer than the store accepts as a sealed value, so it reports the length
          // before it tries to decrypt. The temporary RawDb is closed at the end of this
          // statement, ahead of the load below.
          RawDb(db_).put(key, Bytes(10, 0xab));
          expected = kTooShort;
          break;
      }

      auto loaded = load_app_state(open_store(), relay(), "");
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind(), CoreErrorKind::Store);
      if (expected) {
        EXPECT_EQ(loaded.error(), *expected);
      } else {
        // The reader's wording depends on which record was cut and where, so only the kind is
        // fixed and the detail merely has to be present.
        const store::StoreError* wrapped = loaded.error().wrapped<store::StoreError>();
        ASSERT_NE(wrapped, nullptr);
        EXPECT_EQ(wrapped->kind, store::StoreErrorKind::Serialization);
        EXPECT_FALSE(wrapped->detail.empty());
      }
      EXPECT_TRUE(opens_again());
    }
  }
}

TEST_F(PersistenceTest, SealedUnderAnotherPrefixDoesNotOpen) {
  // A valid record copied under another row key is refused: the prefix is part of the seal.
  const Id16 thread = random_id16();
  {
    App app = load();
    app.threads.put(thread, thread_of(thread, "t", {}));
    ASSERT_TRUE(register_thread(app, thread));
  }
  {
    RawDb raw(db_);
    // Both rows were sealed with the same key and the bytes are copied unchanged, so nothing but
    // the row they sit in can make them invalid.
    raw.put(store::blob_key("threads", hex(thread)), raw.get(store::blob_key("account", "meta")));
  }
  auto loaded = load_app_state(open_store(), relay(), "");
  ASSERT_FALSE(loaded);
  // A decryption error, not a serialization one: the record is refused before its JSON is looked
  // at.
  EXPECT_EQ(loaded.error(), kDecrypt);
  EXPECT_TRUE(opens_again());
}

// ----- Failing writes and reads -------------------------------------------------------------

TEST_F(PersistenceTest, SaveAccountStopsAtTheFirstFailedWrite) {
  struct Case {
    const char* failing_id;
    bool pickle_written;
  };
  // The pickle under "self" is written before "meta". Failing the first leaves both old; failing
  // the second leaves the new pickle in the file.
  constexpr Case kCases[] = {{"self", false}, {"meta", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failing_id);
    start_over();
    olm::AccountState before, after;
    records::AccountMeta meta_before;
    {
      App app = load();
      before = app.account.state();
      meta_before = app.meta;
      app.meta.nickname = "changed";
      // Changes the account so that its state before and after differ; otherwise the file could
      // not tell whether the pickle was written.
      app.account.generate_one_time_keys(1);
      app.account.mark_keys_as_published();
      after = app.account.state();
      Watch w = watch(app.store);
      // Set after the load, whose own first-start writes have to succeed.
      w.plan->fail_on(StoreOp::Put, "account").id(c.failing_id).text("disk is full");
      auto saved = save_account(app);
      EXPECT_EQ(error_of(saved), test::injected("disk is full"));
      EXPECT_EQ(w.log->ops(),
                c.pickle_written
                    ? (std::vector<std::string>{"put account/self", "put account/meta FAILED"})
                    : (std::vector<std::string>{"put account/self FAILED"}));
      EXPECT_EQ(app.meta.nickname, "changed");  // nothing is rolled back in memory
    }
    auto pickle = on_disk<olm::AccountState>("account", "self");
    ASSERT_TRUE(pickle);
    EXPECT_TRUE(*pickle == (c.pickle_written ? after : before));
    // Holds in both cases. When the second write fails, the file has the new pickle beside the old
    // metadata, and the saved nickname is still the earlier one.
    EXPECT_EQ(on_disk<records::AccountMeta>("account", "meta"), meta_before);
  }
}

TEST_F(PersistenceTest, SaveThreadAndConversationsStopsAtTheFirstFailedWrite) {
  struct Case {
    const char* name;
    const char* failing_prefix;
    int failing_leg;  // -1: the thread itself
    std::vector<bool> legs_written;
  };
  // The leg number is an index into the group's members, which are saved in that order after the
  // thread. If leg 1 fails, leg 0 is already in the file and leg 2 is not tried.
  const Case kCases[] = {
      {"thread fails", "threads", -1, {false, false, false}},
      {"second leg fails", "conversations", 1, {true, false, false}},
      {"last leg fails", "conversations", 2, {true, true, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    start_over();
    Peer peers[3];
    const Id16 legs[3] = {random_id16(), random_id16(), random_id16()};
    const Id16 group = random_id16();
    {
      App app = load();
      std::vector<records::Member> members;
      for (int i = 0; i < 3; ++i) {
        // Puts the conversation into memory only, so any leg found in the file later was written
        // by the save under test.
        meet(app, peers[i], legs[i]);
        members.push_back(member_of(peers[i], "p" + std::to_string(i), legs[i]));
      }
      app.threads.put(group, thread_of(group, "Three", members));
      Watch w = watch(app.store);
      auto& rule = w.plan->fail_on(StoreOp::Put, c.failing_prefix);
      // Narrows the rule to a single record. All three legs share the prefix, so the prefix alone
      // could not pick out the second or the third.
      rule.id(c.failing_leg < 0 ? hex(group) : hex(legs[c.failing_leg]));
      EXPECT_EQ(error_of(save_thread_and_conversations(app, group)), test::injected());
    }
    // With failing_leg at -1 the thread's own write failed and no row exists. With 1 or 2 it was
    // written before the legs and stays, as nothing is undone.
    EXPECT_EQ(on_disk<records::Thread>("threads", hex(group)).has_value(), c.failing_leg >= 0);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(on_disk<session::ConversationSnapshot>("conversations", hex(legs[i])).has_value(),
                c.legs_written[static_cast<std::size_t>(i)]);
    }
  }
}

TEST_F(PersistenceTest, RegisterThreadWhoseAccountSaveFailsKeepsTheEntryInMemoryOnly) {
  const Id16 thread = random_id16();
  {
    App app = load();
    app.threads.put(thread, thread_of(thread, "t", {}));
    Watch w = watch(app.store);
    // The failure hits the second put of the account, so the list with the new id does not reach
    // the file.
    w.plan->fail_on(StoreOp::Put, "account").id("meta");
    EXPECT_EQ(error_of(register_thread(app, thread)), test::injected());
    EXPECT_EQ(app.meta.threads, (std::vector<std::string>{hex(thread)}));
    EXPECT_EQ(w.log->ops(),
              (std::vector<std::string>{"put account/self", "put account/meta FAILED"}));
  }
  EXPECT_TRUE(on_disk<records::AccountMeta>("account", "meta")->threads.empty());
  // The thread's record comes after the account in register_thread, so it was not attempted.
  EXPECT_FALSE(on_disk<records::Thread>("threads", hex(thread)).has_value());
}

TEST_F(PersistenceTest, FailedWriteAtFirstStartEndsTheLoadAndReleasesTheStore) {
  auto loaded = load_watched("", [](store::FaultPlan& plan) {
    plan.fail_on(StoreOp::Put, "account").id("meta").text("disk is full");
  });
  ASSERT_FALSE(loaded.app);
  EXPECT_EQ(loaded.app.error(), test::injected("disk is full"));
  EXPECT_TRUE(opens_again());
  // The pickle written before the failure stays in the file. The metadata row is missing, which is
  // the state the next start has to recognise.
  EXPECT_EQ((RawDb(db_).keys()), (std::vector<std::string>{"account/self"}));

  // The next start finds the account without its metadata, and writes both records.
  records::AccountMeta meta;
  {
    App app = load();
    // A new user id is made here, since the one from the failed start was not saved.
    EXPECT_FALSE(app.meta.user_id.is_zero());
    EXPECT_EQ(app.meta.nickname, "");
    meta = app.meta;
  }
  EXPECT_EQ(on_disk<records::AccountMeta>("account", "meta"), meta);
}

TEST_F(PersistenceTest, FailedReadEndsTheLoadAndReleasesTheStore) {
  Peer ann;
  const Id16 thread = random_id16();
  const Id16 space_id = random_id16();
  {
    App app = load();
    meet(app, ann, thread);
    app.threads.put(thread, thread_of(thread, "Ann", {member_of(ann, "Ann", thread)}));
    records::Space space;
    space.id = space_id;
    space.name = "s";
    space.owner = ann.identity();
    app.spaces.put(space_id, space);
    ASSERT_TRUE(register_thread(app, thread));
    ASSERT_TRUE(register_space(app, space_id));
  }
  struct Case {
    const char* prefix;
    std::string id;
  };
  // One entry for each record that loading this file asks for. The rule fails the read itself, so
  // the last entry needs no row to exist.
  const Case kCases[] = {
      {"account", "self"},       {"account", "meta"},
      {"threads", hex(thread)},  {"conversations", hex(thread)},
      {"spaces", hex(space_id)}, {"refused", "envelopes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + "/" + c.id);
    auto loaded = load_watched("", [&](store::FaultPlan& plan) {
      plan.fail_on(StoreOp::Get, c.prefix).id(c.id).text("disk I/O error");
    });
    ASSERT_FALSE(loaded.app);
    EXPECT_EQ(loaded.app.error(), test::injected("disk I/O error"));
    // The failed read is the last operation in the log: the load neither reads on nor writes
    // anything after it.
    EXPECT_EQ(loaded.watch.log->ops().back(),
              "get " + std::string(c.prefix) + "/" + c.id + " FAILED");
    EXPECT_TRUE(opens_again());
  }
  // Nothing was changed by the failed loads.
  EXPECT_TRUE(load().threads.contains(thread));
}

}  // namespace
}  // namespace zelk::app
