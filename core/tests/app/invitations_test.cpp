// Open invitations across a restart of the inviter: each kind of invitation is made, the
// inviter's App is dropped and loaded again from the same store file, and only then does the
// other side redeem it against the real relay. Also what takes an invitation's record away
// (accepting, cancelling, expiry, leaving, wiping), a store without invitation records, and a
// damaged one.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/core_error.h"
#include "app/devices/devices.h"
#include "app/groups/groups.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/leave_wipe.h"
#include "app/persistence.h"
#include "app/spaces/space_invites.h"
#include "app/spaces/spaces.h"
#include "base/clock.h"
#include "store/record_codecs.h"
#include "store/store.h"
#include "support/app_party.h"
#include "support/app_records.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

using test::Party;
using test::text_of;

constexpr std::string_view kHost = "relay.test";

enum class Kind { OneToOne, GroupTicket, DeviceLink, ChannelInvite, SpaceInvite };

struct KindCase {
  const char* name;
  Kind kind;
};

constexpr KindCase kKinds[] = {
    {"one-to-one invite", Kind::OneToOne},  {"group ticket", Kind::GroupTicket},
    {"device-link code", Kind::DeviceLink}, {"channel invite", Kind::ChannelInvite},
    {"space invite", Kind::SpaceInvite},
};

// What the inviter handed out.
struct Handed {
  std::string link;
  std::string space_hex;  // channel and space invites only
};

Handed hand_out(Kind kind, Party& inviter) {
  switch (kind) {
    case Kind::OneToOne: {
      auto invite = create_invite(inviter.app(), "Bob", kHost);
      EXPECT_TRUE(invite) << text_of(invite.error());
      return {invite ? std::string(invite->link.view()) : "", ""};
    }
    case Kind::GroupTicket: {
      auto group = create_group(inviter.app(), "Team", {"Bob"}, kHost);
      EXPECT_TRUE(group) << text_of(group.error());
      return {group ? std::string(group->tickets.at(0).view()) : "", ""};
    }
    case Kind::DeviceLink: {
      auto code = create_device_link(inviter.app(), "Laptop", kHost);
      EXPECT_TRUE(code) << text_of(code.error());
      return {code.value_or(""), ""};
    }
    case Kind::ChannelInvite:
    case Kind::SpaceInvite: {
      auto space = create_space(inviter.app(), "Guild");
      EXPECT_TRUE(space) << text_of(space.error());
      if (!space) return {};
      std::expected<std::string, CoreError> link;
      if (kind == Kind::ChannelInvite) {
        auto channel = create_channel(inviter.app(), space->id, "general");
        EXPECT_TRUE(channel) << text_of(channel.error());
        if (!channel) return {};
        link = invite_to_channel(inviter.app(), channel->id, "Bob", kHost);
      } else {
        link = invite_to_space(inviter.app(), space->id, "Bob", kHost);
      }
      EXPECT_TRUE(link) << text_of(link.error());
      return {link.value_or(""), space->id};
    }
  }
  return {};
}

// Redeems on the other side; answers the thread both sides then share.
Id16 redeem(Kind kind, Party& redeemer, const Handed& handed) {
  std::expected<std::string, CoreError> joined;
  switch (kind) {
    case Kind::OneToOne:
    case Kind::GroupTicket:
      joined = redeem_invite(redeemer.app(), handed.link, "Alice");
      break;
    case Kind::DeviceLink: {
      auto linked = redeem_device_link(redeemer.app(), handed.link, "Desktop");
      EXPECT_TRUE(linked) << text_of(linked.error());
      return self_thread_id(redeemer.app());
    }
    case Kind::ChannelInvite:
      joined =
          redeem_channel_invite(redeemer.app(), handed.link, handed.space_hex, "Guild", "Alice");
      break;
    case Kind::SpaceInvite:
      joined = redeem_space_invite(redeemer.app(), handed.link, handed.space_hex, "Guild", "Alice");
      break;
  }
  EXPECT_TRUE(joined) << text_of(joined.error());
  return joined ? hex_decode_16(*joined).value_or(Id16{}) : Id16{};
}

std::vector<std::string> invitation_rows(App& app) {
  auto ids = store::list_ids(app.store, store::kInvitationsPrefix);
  EXPECT_TRUE(ids) << store::display_store_error(ids.error());
  return ids.value_or(std::vector<std::string>{});
}

// Nothing open in memory, nothing stored.
void expect_no_open_invitations(Party& party) {
  EXPECT_EQ(party->pending_invites.size(), 0u);
  EXPECT_TRUE(party->invites.empty());
  EXPECT_TRUE(party->tickets.empty());
  EXPECT_TRUE(invitation_rows(party.app()).empty());
}

class InvitationsTest : public test::PartiesTest {};

TEST_F(InvitationsTest, EveryKindIsRedeemedAfterTheInviterRestarted) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Handed handed = hand_out(c.kind, alice);
    ASSERT_FALSE(handed.link.empty());
    const auto listed_before = alice->invites;
    ASSERT_EQ(alice->pending_invites.size(), 1u);
    ASSERT_EQ(invitation_rows(alice.app()).size(), 1u);

    alice.restart();
    EXPECT_EQ(alice->pending_invites.size(), 1u);
    EXPECT_EQ(alice->invites, listed_before);
    EXPECT_EQ(alice->tickets.size(), c.kind == Kind::OneToOne ? 0u : 1u);

    const Id16 thread = redeem(c.kind, bob, handed);
    test::poll_until(alice, [&] { return test::member_of(alice, thread, bob).has_value(); });

    const auto on_alice = test::member_of(alice, thread, bob);
    const auto on_bob = test::member_of(bob, thread, alice);
    ASSERT_TRUE(on_alice && on_bob);
    EXPECT_EQ(on_alice->leg, on_bob->leg);
    ASSERT_TRUE(alice->conversations.contains(on_alice->leg));
    ASSERT_TRUE(bob->conversations.contains(on_bob->leg));
    if (c.kind == Kind::OneToOne) {
      EXPECT_EQ(on_alice->nickname, "Bob");
      EXPECT_EQ(test::thread_of(alice.app(), thread).messages.back().text, "hi");
    }
    if (c.kind == Kind::DeviceLink) {
      EXPECT_TRUE(is_own_device(alice.app(), bob.key()));
      EXPECT_TRUE(is_own_device(bob.app(), alice.key()));
    }
    // The accepted invite is gone, and stays gone over the next restart.
    expect_no_open_invitations(alice);
    alice.restart();
    expect_no_open_invitations(alice);
    EXPECT_TRUE(test::member_of(alice, thread, bob).has_value());
  }
}

enum class Ending { Cancel, Expiry, Leave, DeleteChannel, Wipe };

struct EndingCase {
  const char* name;
  Ending ending;
};

constexpr EndingCase kEndings[] = {
    {"cancelled", Ending::Cancel},      {"expired and answered", Ending::Expiry},
    {"its group left", Ending::Leave},  {"its channel deleted", Ending::DeleteChannel},
    {"everything wiped", Ending::Wipe},
};

TEST_F(InvitationsTest, AnEndedInvitationIsGoneAfterARestart) {
  for (const EndingCase& c : kEndings) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    const Kind kind = c.ending == Ending::Leave           ? Kind::GroupTicket
                      : c.ending == Ending::DeleteChannel ? Kind::ChannelInvite
                                                          : Kind::OneToOne;
    const Handed handed = hand_out(kind, alice);
    ASSERT_EQ(invitation_rows(alice.app()).size(), 1u);

    switch (c.ending) {
      case Ending::Cancel: {
        // The map's own key, as a caller holding the listed entry would pass it: cancelling
        // erases that entry and must not read the key afterwards.
        cancel_invite(alice.app(), alice->invites.begin()->first);
        break;
      }
      case Ending::Expiry: {
        // Past its time only in memory: the first contact that arrives retires it.
        alice->invites.begin()->second.expires_at = now_ms() - 1;
        Party& bob = party("bob");
        ASSERT_TRUE(redeem_invite(bob.app(), handed.link, "Alice"));
        test::poll_until(alice, [&] { return alice->pending_invites.size() == 0; });
        break;
      }
      case Ending::Leave:
      case Ending::DeleteChannel: {
        const Id16 thread = alice->tickets.begin()->second.thread_id;
        if (c.ending == Ending::Leave) {
          ASSERT_TRUE(leave_conversation(alice.app(), id_to_hex(thread)));
        } else {
          ASSERT_TRUE(delete_channel(alice.app(), id_to_hex(thread)));
        }
        break;
      }
      case Ending::Wipe:
        ASSERT_TRUE(wipe_everything(alice.app()));
        ASSERT_TRUE(create_identity(alice.app(), "alice"));
        break;
    }
    expect_no_open_invitations(alice);
    alice.restart();
    expect_no_open_invitations(alice);
  }
}

TEST_F(InvitationsTest, AnInviteStoredPastItsExpiryIsNotReopened) {
  Party& alice = party("alice");
  ASSERT_FALSE(hand_out(Kind::OneToOne, alice).link.empty());
  const Id16 invite_id = *hex_decode_16(alice->invites.begin()->first);
  alice->invites.begin()->second.expires_at = now_ms() - 1;
  ASSERT_TRUE(save_invitation(alice.app(), invite_id));

  alice.restart();
  EXPECT_EQ(alice->pending_invites.size(), 0u);
  EXPECT_TRUE(alice->invites.empty());
  // Its record goes with the next write of what is unsaved.
  ASSERT_TRUE(poll(alice.app()));
  expect_no_open_invitations(alice);
}

TEST_F(InvitationsTest, AStoreWithoutInvitationRecordsLoadsWithNoneOpen) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 contact = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_FALSE(hand_out(Kind::GroupTicket, alice).link.empty());
  // As a store written before invitations were stored: the rows are simply not there.
  for (const std::string& id : invitation_rows(alice.app())) {
    ASSERT_TRUE(store::delete_blob(alice->store, store::kInvitationsPrefix, id));
  }

  alice.restart();
  expect_no_open_invitations(alice);
  EXPECT_TRUE(alice->offered.empty());
  EXPECT_TRUE(test::member_of(alice, contact, bob).has_value());
}

// A store of its own, outside any Party, so that a load that fails can be watched.
class DamagedInvitationTest : public ::testing::Test {
 protected:
  std::expected<App, CoreError> load() {
    auto opened = store::store_open(dir_ / "app.db", key_);
    EXPECT_TRUE(opened) << store::display_store_error(opened.error());
    auto transport = transport::relay_transport_new("http://127.0.0.1:9", test::kRelayTestToken);
    EXPECT_TRUE(transport);
    return load_app_state(std::move(*opened), std::move(*transport), "");
  }

  test::TempDir dir_;
  store::DbKey key_ = store::DbKey::random();
};

TEST_F(DamagedInvitationTest, ADamagedRecordEndsTheLoadWithTheSerializationError) {
  const std::string kId(32, 'a');
  const std::string kSecret = "[9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9,9]";
  const std::string kIds =
      "\"invite_id\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"
      "\"conversation_id\":[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2],";
  const std::string kRecords[] = {
      "{" + kIds + "\"invite_secret\":" + kSecret + ",\"ticket\":5}",
      "{" + kIds + "\"listed\":{\"link\":\"zelk://invite/x\"},\"invite_secret\":" + kSecret + "}",
      "{" + kIds + "\"invite_secret\":[9,9]}",
      "not json",
  };
  for (const std::string& record : kRecords) {
    SCOPED_TRACE(record);
    {
      auto app = load();
      ASSERT_TRUE(app) << text_of(app.error());
      ASSERT_TRUE(
          store::put_blob(app->store, store::kInvitationsPrefix, kId, test::bytes_of(record)));
    }
    auto reloaded = load();
    ASSERT_FALSE(reloaded);
    const std::string text = text_of(reloaded.error());
    EXPECT_TRUE(text.starts_with("serialization error: ")) << text;
    // The error names what is wrong, never the secret's bytes or the link.
    EXPECT_EQ(text.find("9,9"), std::string::npos) << text;
    EXPECT_EQ(text.find("zelk://"), std::string::npos) << text;
    {
      // The damage stays where it is; removing it lets the next start through.
      auto opened = store::store_open(dir_ / "app.db", key_);
      ASSERT_TRUE(opened);
      ASSERT_TRUE(store::delete_blob(*opened, store::kInvitationsPrefix, kId));
    }
  }
}

}  // namespace
}  // namespace zelk::app
