// Engine tests with several installations in one process: a Party is one App on its own store
// file and relay client, against a relay server the test started; restart() loads it again as a
// new start would. Also the bounded waits for push delivery (polling until a condition holds)
// and the one-to-one connection that most scenarios begin with. Header only, because the
// support library does not link the engine. One test thread uses a Party at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core_error.h"
#include "app/devices/devices.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/persistence.h"
#include "store/credential_store.h"
#include "store/db_key.h"
#include "store/store.h"
#include "support/app_records.h"
#include "support/memory_credential_store.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/envelope.h"
#include "transport/relay_transport.h"

namespace zelk::test {

inline std::string text_of(const app::CoreError& e) {
  return app::display_core_error(e);
}

class Party {
 public:
  // A new installation whose identity is set up with `name` as its nickname.
  Party(const TempDir& dir, std::string name, RelayServer& relay)
      : name_(std::move(name)),
        db_(dir / (name_ + "-" + std::to_string(next_number()) + ".db")),
        key_(store::DbKey::random()),
        relay_(relay) {
    open();
    auto profile = app::create_identity(app(), name_);
    EXPECT_TRUE(profile) << text_of(profile.error());
  }

  // An installation from a stored data folder: a copy of the database `stored` (the original is
  // left as it is), opened with `key`; its identity is the stored one.
  Party(const TempDir& dir, std::string name, RelayServer& relay,
        const std::filesystem::path& stored, store::DbKey key)
      : name_(std::move(name)),
        db_(dir / (name_ + "-" + std::to_string(next_number()) + ".db")),
        key_(std::move(key)),
        relay_(relay) {
    std::filesystem::copy_file(stored, db_);
    open();
  }

  app::App& app() { return *app_; }
  app::App* operator->() { return &*app_; }
  // So that the record helpers of app_records.h take a Party as they take its App.
  operator app::App&() { return *app_; }  // NOLINT: converts on purpose
  const std::string& name() const { return name_; }
  const Key32& key() { return app_->own_identity(); }
  std::string key_hex() { return hex_encode_32(app_->own_identity()); }

  void restart() {
    app_.reset();
    open();
  }
  // From now on every start runs the restore check as the program's setup does, against an
  // entry of the system's credential store of this party's own (named after its store file).
  // Under the thread sanitizer the entry is held in memory instead: the keyring's client library
  // runs threads of its own, uninstrumented, whose allocations the sanitizer reports as races.
  void track_restores() {
#if defined(__SANITIZE_THREAD__)
    generation_entry_ = std::make_unique<MemoryCredentialStore>();
#else
    auto entry =
        store::open_credential_store(store::kDbKeyService, std::string(store::kGenerationUser) +
                                                               "-test-" + db_.filename().string());
    ASSERT_TRUE(entry) << store::display_keychain_error(entry.error());
    generation_entry_ = std::move(*entry);
#endif
    advance_generation();
  }
  // A restart with `closed` run on the database file while no App holds it: a copy taken, or
  // an old copy put back.
  void restart_with(const std::function<void(const std::filesystem::path&)>& closed) {
    app_.reset();
    closed(db_);
    open();
  }

  // What the relay client holds for this device and poll has not finished with.
  std::vector<transport::Envelope> queued() {
    auto queue = app_->transport.fetch_envelopes(app_->own_identity());
    return queue ? *queue : std::vector<transport::Envelope>{};
  }

 private:
  void open() {
    auto opened = store::store_open(db_, key_);
    ASSERT_TRUE(opened) << store::display_store_error(opened.error());
    auto transport = transport::relay_transport_new(relay_.http_url(), relay_.token());
    ASSERT_TRUE(transport);
    auto loaded = app::load_app_state(std::move(*opened), std::move(*transport), "");
    ASSERT_TRUE(loaded) << text_of(loaded.error());
    app_.emplace(std::move(*loaded));
    if (generation_entry_) advance_generation();
  }

  void advance_generation() {
    auto held = store::read_generation(*generation_entry_);
    ASSERT_TRUE(held) << store::display_keychain_error(held.error());
    auto next = app::advance_generation(*app_, *held);
    ASSERT_TRUE(next) << text_of(next.error());
    auto written = store::write_generation(*generation_entry_, *next);
    ASSERT_TRUE(written) << store::display_keychain_error(written.error());
  }

  // Parties of one name (one per case of a table, say) get files of their own.
  static int next_number() {
    static int count = 0;
    return ++count;
  }

  std::string name_;
  std::filesystem::path db_;
  store::DbKey key_;
  RelayServer& relay_;
  std::optional<app::App> app_;
  std::unique_ptr<store::CredentialStore> generation_entry_;
};

// The first member of `party`'s thread that is `other`; none without the thread or the member.
inline std::optional<records::Member> member_of(Party& party, const Id16& thread, Party& other) {
  return member_of(party.app(), thread, other->own_identity());
}

// Envelopes the relay has been asked to put into `party`'s inbox so far.
inline int posts_to(RelayServer& relay, Party& party) {
  return relay.stats().count("POST", "/inbox/" + party.key_hex());
}

// The relay's answer to a fetch of the invite's bootstrap blob: 200 while it is there.
inline int bootstrap_status(RelayServer& relay, const Id16& invite_id) {
  return relay.raw_request("GET", "/bootstrap/" + id_to_hex(invite_id)).first;
}

// Polls until `done` holds and returns the sum of the counts; a failed poll fails the test.
inline std::uint64_t poll_until(Party& party, const std::function<bool()>& done) {
  std::uint64_t total = 0;
  const bool reached = eventually([&] {
    auto n = app::poll(party.app());
    EXPECT_TRUE(n) << text_of(n.error());
    if (n) total += *n;
    return done();
  });
  EXPECT_TRUE(reached) << "gave up waiting";
  return total;
}

// Each party polls once per round, in the order given, until `done` holds.
inline void poll_all_until(std::initializer_list<Party*> parties,
                           const std::function<bool()>& done) {
  const bool reached = eventually([&] {
    for (Party* party : parties) {
      auto n = app::poll(party->app());
      EXPECT_TRUE(n) << text_of(n.error());
    }
    return done();
  });
  EXPECT_TRUE(reached) << "gave up waiting";
}

// Waits until the relay client holds at least `count` envelopes poll has not finished with.
inline void wait_queued(Party& party, std::size_t count) {
  EXPECT_TRUE(eventually([&] { return party.queued().size() >= count; }));
}

// `inviter` invites `redeemer` (each labels the other with the name given), the redeemer
// redeems, and the inviter polls until the first contact is in. Answers the conversation id,
// which is also both threads' id.
inline Id16 connect(Party& inviter, const std::string& redeemer_name, Party& redeemer,
                    const std::string& inviter_name, std::string_view host = "relay.test") {
  auto invite = app::create_invite(inviter.app(), redeemer_name, host);
  EXPECT_TRUE(invite) << text_of(invite.error());
  if (!invite) return {};
  auto joined = app::redeem_invite(redeemer.app(), invite->link, inviter_name);
  EXPECT_TRUE(joined) << text_of(joined.error());
  if (!joined) return {};
  const Id16 id = *hex_decode_16(*joined);
  poll_until(inviter, [&] { return member_count(inviter, id) > 0; });
  return id;
}

// `joiner` redeems a device-link code of `maker`; each names the other as given. Returns when the
// maker has taken the joiner into its self thread.
inline void link_devices(Party& maker, const std::string& joiner_name, Party& joiner,
                         const std::string& maker_name, std::string_view host = "relay.test") {
  auto code = app::create_device_link(maker.app(), joiner_name, host);
  ASSERT_TRUE(code) << text_of(code.error());
  auto redeemed = app::redeem_device_link(joiner.app(), *code, maker_name);
  ASSERT_TRUE(redeemed) << text_of(redeemed.error());
  EXPECT_EQ(*redeemed, maker.key_hex());
  poll_until(maker, [&] { return app::is_own_device(maker.app(), joiner->own_identity()); });
}

// Which of two parties has the smaller identity key: of two group members who do not know each
// other, the smaller one makes the introduction.
struct ByKey {
  Party* smaller;
  Party* larger;
};
inline ByKey by_key(Party& a, Party& b) {
  return a->own_identity() < b->own_identity() ? ByKey{&a, &b} : ByKey{&b, &a};
}

// The fixture of the engine tests: a relay on loopback (plain HTTP) for each test, and the
// parties the test makes, dropped before the relay stops.
class PartiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayOptions options;
    options.tls = false;
    relay_ = RelayServer::start(options);
  }
  void TearDown() override {
    parties_.clear();
    relay_.reset();
  }

  Party& party(const std::string& name) {
    parties_.push_back(std::make_unique<Party>(dir_, name, *relay_));
    return *parties_.back();
  }

  TempDir dir_;
  std::unique_ptr<RelayServer> relay_;
  std::vector<std::unique_ptr<Party>> parties_;
};

}  // namespace zelk::test
