// The command tests' installations: a Device is one App on its own store file and relay client,
// handed to make_shared_state as setup would, and from then on reached only through
// dispatch_command, as the page reaches it. Also the relay-per-test fixture, the bounded waits
// for push delivery (polling through the command until a condition holds), and the checks of
// the page's record shapes. Header only. One test thread uses a Device at a time, except where
// a test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core_error.h"
#include "app/persistence.h"
#include "commands/dispatch.h"
#include "store/store.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

namespace zelk::commands::test {

using zelk::test::RelayServer;
using zelk::test::TempDir;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kTestHost = "relay.test";

// The arguments object of a request, keys in the order given.
inline std::string args(std::initializer_list<std::pair<std::string, Json>> pairs) {
  Json object = Json::object();
  for (const auto& [key, value] : pairs) object[key] = value;
  return object.dump();
}

// An App on a fresh or existing store file, with a relay client for `relay_url`.
inline app::App open_app(const std::filesystem::path& db, const store::DbKey& key,
                         const std::string& relay_url, std::string_view token) {
  auto opened = store::store_open(db, key);
  if (!opened) throw std::runtime_error(store::display_store_error(opened.error()));
  auto transport = transport::relay_transport_new(relay_url, token);
  if (!transport) throw std::runtime_error("relay client");
  auto loaded = app::load_app_state(std::move(*opened), std::move(*transport), "");
  if (!loaded) throw std::runtime_error(app::display_core_error(loaded.error()));
  return std::move(*loaded);
}

// How a Device is set up: the relay host name given to the command layer, and a step run on
// the loaded App before it is shared (where a test attaches a store fault, as setup never does).
struct DeviceSetup {
  std::string relay_host = std::string(kTestHost);
  std::function<void(app::App&)> prepare{};
};

class Device {
 public:
  // A new installation; with a name, its identity is set up under it through create_identity.
  Device(const TempDir& dir, const std::string& file, const std::string& relay_url,
         std::string_view token, std::optional<std::string> name = std::nullopt,
         DeviceSetup setup = {})
      : db_(dir / (file + ".db")),
        key_(store::DbKey::random()),
        relay_url_(relay_url),
        token_(token),
        setup_(std::move(setup)) {
    open();
    if (name) ok("create_identity", args({{"nickname", *name}}));
  }

  SharedState& state() { return *state_; }

  // Loads the App again from its store file, as a new start of the program would.
  void restart() {
    state_.reset();
    open();
  }

  // One request. Fails the test unless it is handled and answered exactly once.
  Answer call(std::string_view name, std::string_view payload = "") {
    int answers = 0;
    Answer answer{false, "no answer"};
    const bool handled = dispatch_command(
        name, payload,
        [&](Answer a) {
          ++answers;
          answer = std::move(a);
        },
        *state_);
    EXPECT_TRUE(handled) << name;
    EXPECT_EQ(answers, 1) << name;
    return answer;
  }

  // The answer text of a request that must succeed.
  std::string ok_text(std::string_view name, std::string_view payload = "") {
    Answer a = call(name, payload);
    EXPECT_TRUE(a.ok) << name << " " << payload << ": " << a.text;
    return a.text;
  }
  Json ok(std::string_view name, std::string_view payload = "") {
    const std::string text = ok_text(name, payload);
    return Json::parse(text, nullptr, false);
  }
  // The failure text of a request that must fail.
  std::string fail(std::string_view name, std::string_view payload = "") {
    Answer a = call(name, payload);
    EXPECT_FALSE(a.ok) << name << " " << payload << " answered " << a.text;
    return a.text;
  }

  // The ConversationDto of thread `id` in list_conversations, or null when it is not listed.
  Json conversation(const std::string& id) {
    for (const Json& c : ok("list_conversations")) {
      if (c["id"] == id) return c;
    }
    return Json();
  }

 private:
  void open() {
    app::App app = open_app(db_, key_, relay_url_, token_);
    if (setup_.prepare) setup_.prepare(app);
    auto made = make_shared_state(std::move(app), setup_.relay_host);
    if (!made) throw std::runtime_error(made.error());
    state_ = std::move(*made);
  }

  std::filesystem::path db_;
  store::DbKey key_;
  std::string relay_url_;
  std::string token_;
  DeviceSetup setup_;
  std::unique_ptr<SharedState> state_;
};

// Each device polls once per round, in the order given, until `done` holds; a failed poll
// fails the test. The limit only bounds a broken test.
inline void poll_until(std::initializer_list<Device*> devices, const std::function<bool()>& done,
                       std::source_location where = std::source_location::current()) {
  const bool reached = zelk::test::eventually([&] {
    for (Device* device : devices) {
      Answer a = device->call("poll");
      EXPECT_TRUE(a.ok) << a.text;
    }
    return done();
  });
  EXPECT_TRUE(reached) << "gave up waiting at line " << where.line();
}

// A relay on loopback (plain HTTP) for each test, and the devices the test makes, dropped
// before the relay stops.
class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::RelayOptions options;
    options.tls = false;
    relay_ = RelayServer::start(options);
  }
  void TearDown() override {
    devices_.clear();
    relay_.reset();
  }

  Device& device(const std::string& file, std::optional<std::string> name = std::nullopt,
                 DeviceSetup setup = {}) {
    devices_.push_back(std::make_unique<Device>(dir_, file, relay_->http_url(), relay_->token(),
                                                std::move(name), std::move(setup)));
    return *devices_.back();
  }

  // `inviter` invites `redeemer` through the commands; each labels the other with the name
  // given. Answers the one-to-one conversation's id once the inviter lists the redeemer.
  std::string connect(Device& inviter, const std::string& redeemer_label, Device& redeemer,
                      const std::string& inviter_label) {
    Json invite = inviter.ok("create_invite", args({{"label", redeemer_label}}));
    Json joined =
        redeemer.ok("redeem_invite", args({{"link", invite["link"]}, {"label", inviter_label}}));
    const std::string id = joined.get<std::string>();
    poll_until({&inviter}, [&] { return inviter.conversation(id)["members"].size() == 1; });
    return id;
  }

  TempDir dir_;
  std::unique_ptr<RelayServer> relay_;
  std::vector<std::unique_ptr<Device>> devices_;
};

// ----- Shapes of the page's records ------------------------------------------------------------

enum class Shape {
  Null,
  Number,
  Text,  // any JSON string
  Trust,
  Profile,
  Conversation,
  Conversations,
  Message,
  Messages,
  Invite,
  Invites,
  Member,
  Members,
  Space,
  Spaces,
  GroupCreated,
};

namespace detail {

inline bool is_hex(const Json& v, std::size_t digits) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline bool is_trust(const Json& v) {
  return v == "encrypted-unverified" || v == "encrypted-verified" || v == "degraded" ||
         v == "rekey-required";
}

inline bool is_texts(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

inline bool is_safety_number(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 71) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool blank = i % 6 == 5;
    if (blank ? s[i] != ' ' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

struct Key {
  const char* name;
  bool (*valid)(const Json&);
  bool optional = false;
};

// The object's keys must be exactly `keys` in this order, optional ones left out or present in
// their place, and no value null.
inline ::testing::AssertionResult has_keys(const Json& v, std::initializer_list<Key> keys) {
  if (!v.is_object()) return ::testing::AssertionFailure() << "not an object: " << v.dump();
  auto it = v.begin();
  for (const Key& key : keys) {
    if (it != v.end() && it.key() == key.name) {
      if (it.value().is_null()) return ::testing::AssertionFailure() << key.name << " is null";
      if (!key.valid(it.value()))
        return ::testing::AssertionFailure() << key.name << " is ill-formed in " << v.dump();
      ++it;
    } else if (!key.optional) {
      return ::testing::AssertionFailure() << "expected key " << key.name << " in " << v.dump();
    }
  }
  if (it != v.end()) return ::testing::AssertionFailure() << "extra key " << it.key();
  return ::testing::AssertionSuccess();
}

inline bool any_text(const Json& v) {
  return v.is_string();
}
inline bool any_flag(const Json& v) {
  return v.is_boolean();
}
inline bool any_number(const Json& v) {
  return v.is_number_unsigned();
}
inline bool hex32(const Json& v) {
  return is_hex(v, 32);
}
inline bool hex64(const Json& v) {
  return is_hex(v, 64);
}

}  // namespace detail

inline ::testing::AssertionResult has_shape(const Json& v, Shape shape) {
  using namespace detail;
  const auto each = [&](Shape one) -> ::testing::AssertionResult {
    if (!v.is_array()) return ::testing::AssertionFailure() << "not an array: " << v.dump();
    for (const Json& e : v) {
      if (auto r = has_shape(e, one); !r) return r;
    }
    return ::testing::AssertionSuccess();
  };
  switch (shape) {
    case Shape::Null:
      if (v.is_null()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "not null: " << v.dump();
    case Shape::Number:
      if (v.is_number_unsigned()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "not a count: " << v.dump();
    case Shape::Text:
      if (v.is_string()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "not a string: " << v.dump();
    case Shape::Trust:
      if (is_trust(v)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "not a trust value: " << v.dump();
    case Shape::Profile:
      return has_keys(v, {{"ready", any_flag}, {"nickname", any_text}});
    case Shape::Conversation:
      return has_keys(v, {{"id", hex32},
                          {"name", any_text},
                          {"isGroup", any_flag},
                          {"members", is_texts},
                          {"trust", is_trust},
                          {"lastPreview", any_text},
                          {"unread", any_number},
                          {"maxSeats", any_number},
                          {"lastTs", any_number},
                          {"spaceId", hex32, true},
                          {"spaceName", any_text, true}});
    case Shape::Message:
      return has_keys(v, {{"n", any_number},
                          {"direction", [](const Json& d) { return d == "in" || d == "out"; }},
                          {"text", any_text},
                          {"kind", any_text},
                          {"ts", any_number},
                          {"recvTs", any_number},
                          {"delivered", any_flag},
                          {"inviteLink", any_text, true},
                          {"sender", any_text, true},
                          {"spaceId", hex32, true},
                          {"spaceName", any_text, true}});
    case Shape::Invite: {
      auto r = has_keys(v, {{"id", hex32},
                            {"link", any_text},
                            {"createdAt", any_number},
                            {"expiresAt", any_number},
                            {"label", any_text},
                            {"status", [](const Json& s) { return s == "pending"; }}});
      if (!r) return r;
      if (v["expiresAt"].get<std::uint64_t>() - v["createdAt"].get<std::uint64_t>() !=
          1'209'600'000u)
        return ::testing::AssertionFailure() << "expiresAt is not createdAt + 14 days";
      if (!v["link"].get<std::string>().starts_with("zelk://invite/"))
        return ::testing::AssertionFailure() << "not an invite link";
      return r;
    }
    case Shape::Member:
      return has_keys(v, {{"id", hex64},
                          {"name", any_text},
                          {"safetyNumber", is_safety_number},
                          {"trust", is_trust},
                          {"verified", any_flag}});
    case Shape::Space: {
      auto r = has_keys(
          v,
          {{"id", hex32},
           {"name", any_text},
           {"myRole", [](const Json& s) { return s == "owner" || s == "admin" || s == "member"; }},
           {"channels", [](const Json& c) { return c.is_array(); }},
           {"owner", hex64},
           {"admins", [](const Json& a) {
              if (!a.is_array()) return false;
              for (const Json& e : a) {
                if (!is_hex(e, 64)) return false;
              }
              return true;
            }}});
      if (!r) return r;
      for (const Json& channel : v["channels"]) {
        if (auto c = has_keys(channel, {{"id", hex32}, {"name", any_text}}); !c) return c;
      }
      return r;
    }
    case Shape::GroupCreated: {
      auto r =
          has_keys(v, {{"conversation", [](const Json&) { return true; }}, {"tickets", is_texts}});
      if (!r) return r;
      for (const Json& ticket : v["tickets"]) {
        if (!ticket.get<std::string>().starts_with("zelk://group/"))
          return ::testing::AssertionFailure() << "not a group link";
      }
      return has_shape(v["conversation"], Shape::Conversation);
    }
    case Shape::Conversations:
      return each(Shape::Conversation);
    case Shape::Messages:
      return each(Shape::Message);
    case Shape::Invites:
      return each(Shape::Invite);
    case Shape::Members:
      return each(Shape::Member);
    case Shape::Spaces:
      return each(Shape::Space);
  }
  return ::testing::AssertionFailure() << "unknown shape";
}

}  // namespace zelk::commands::test
