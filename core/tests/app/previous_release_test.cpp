// Data folders written by the previous release, opened by today's code against a real zelk-relay
// on loopback: what was under way when they were written completes as if written today. The
// stores and their keys are checked-in test data (data/previous_release, see its README); the
// relay starts empty, so what was in flight there is sent again by the party that sent it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/groups/groups.h"
#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/pairwise/share_links.h"
#include "store/db_key.h"
#include "support/app_party.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"

namespace zelk::app {
namespace {

using test::member_of;
using test::Party;
using test::poll_all_until;
using test::thread_of;

const std::filesystem::path kData = std::filesystem::path(ZELK_APP_TEST_DATA) / "previous_release";

class PreviousRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    test::RelayOptions options;
    options.tls = false;
    relay_ = test::RelayServer::start(options);
    std::ifstream keys(kData / "keys.txt");
    std::string role;
    std::string key;
    while (keys >> role >> key) {
      auto decoded = store::decode_db_key(key);
      ASSERT_TRUE(decoded) << role;
      parties_[role] =
          std::make_unique<Party>(dir_, role, *relay_, kData / (role + ".db"), *decoded);
    }
    ASSERT_EQ(parties_.size(), 5u);
  }
  void TearDown() override {
    parties_.clear();
    relay_.reset();
  }

  Party& party(const std::string& role) { return *parties_.at(role); }

  // The one thread of `p` that satisfies `which`.
  template <typename Which>
  Id16 thread_where(Party& p, Which which) {
    for (const auto& [id, thread] : p->threads) {
      if (which(thread)) return id;
    }
    ADD_FAILURE() << "no such thread";
    return {};
  }

  test::TempDir dir_;
  std::unique_ptr<test::RelayServer> relay_;
  std::map<std::string, std::unique_ptr<Party>> parties_;
};

// The creator's group: the waiting member had taken the roster naming the other (whose key is
// smaller, so it makes the invite), which had not taken its own yet.
TEST_F(PreviousRelease, AnIntroductionUnderWayCompletes) {
  Party& creator = party("creator");
  Party& waiting = party("waiting");
  Party& offering = party("offering");
  ASSERT_LT(offering.key(), waiting.key());
  const Id16 group = thread_where(creator, [](const records::Thread& t) {
    return t.is_group && !t.is_self && t.members.size() == 2;
  });
  ASSERT_TRUE(member_of(waiting, group, creator));
  ASSERT_FALSE(member_of(waiting, group, offering));

  // The roster that was on its way to the other member.
  const auto named = member_of(creator, group, waiting);
  ASSERT_TRUE(named);
  ASSERT_TRUE(send_to_conversation(
      creator.app(), member_of(creator, group, offering)->leg,
      MessageBody{MessageBody::Roster{{MemberEntry{waiting.key(), named->nickname}}}}));
  poll_all_until({&offering, &creator, &waiting}, [&] {
    return member_of(waiting, group, offering) && member_of(offering, group, waiting);
  });
  const auto joined = member_of(offering, group, waiting);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->nickname, named->nickname);
}

// The waiting member's contact had announced a second device, and the seat invite for it was
// made: its ticket names no contact.
TEST_F(PreviousRelease, AContactsDeviceJoinsUnderTheContactsName) {
  Party& waiting = party("waiting");
  Party& contact = party("contact");
  Party& device = party("device");
  const Id16 chat = thread_where(waiting, [](const records::Thread& t) { return !t.is_group; });
  ASSERT_EQ(test::member_count(waiting, chat), 1u);
  const std::string name = thread_of(waiting, chat).members.front().nickname;

  const auto ticket = std::find_if(waiting->tickets.begin(), waiting->tickets.end(),
                                   [&](const auto& t) { return t.second.thread_id == chat; });
  ASSERT_NE(ticket, waiting->tickets.end());
  const Id16 invite_id = ticket->first;
  EXPECT_EQ(ticket->second.identity, device.key());
  EXPECT_EQ(ticket->second.device_of, contact.key());

  // The relay still holds the invite's blob, and the device invite was on its way.
  std::ifstream blob_file(kData / "device_invite.blob", std::ios::binary);
  const std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(blob_file), {}};
  ASSERT_EQ(blob.size(), 64u);
  ASSERT_TRUE(waiting->transport.put_bootstrap(invite_id, blob));
  const session::PendingEntry* entry = waiting->pending_invites.find(invite_id);
  ASSERT_NE(entry, nullptr);
  const std::string link =
      format_invite_link(InviteLink{"relay.test", entry->conversation_id, invite_id,
                                    LinkSecret(std::span<const std::uint8_t, 32>(entry->secret))});
  ASSERT_TRUE(send_to_conversation(
      waiting.app(), chat, MessageBody{MessageBody::DeviceInvite{chat, device.key(), link}}));

  poll_all_until({&contact, &device, &waiting},
                 [&] { return test::member_count(waiting, chat) == 2; });
  for (const records::Member& member : thread_of(waiting, chat).members) {
    EXPECT_EQ(member.nickname, name);
  }
  EXPECT_TRUE(member_of(device, chat, waiting));
}

}  // namespace
}  // namespace zelk::app
