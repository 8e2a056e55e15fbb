// A group member who brings second identities of theirs into a group under names that look like
// another member's, end to end: every party is the project's own engine on its own store,
// against a real zelk-relay on loopback. The group's creator names each impostor's seat; the
// other members learn the impostors from the creator's rosters and meet them through the
// introductions that follow (whichever of the two makes it), so both ways a peer-chosen name
// enters a member list are taken. Waiting for delivery is a bounded loop of polls.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/groups/groups.h"
#include "app/messaging/invites.h"
#include "app/messaging/send_message.h"
#include "base/name_folding.h"
#include "records/thread.h"
#include "support/app_party.h"

namespace zelk::app {
namespace {

using test::member_count;
using test::member_of;
using test::Party;
using test::poll_all_until;
using test::text_of;
using test::thread_of;

constexpr std::string_view kHost = "relay.test";

class LookAlikeNames : public test::PartiesTest {};

TEST_F(LookAlikeNames, ANameLikeAMembersShowsDistinctAndSoDoesWhatItsBearerSends) {
  struct Case {
    const char* why;
    std::string name;
    bool needs_confusables;  // told apart only with confusable skeletons
  };
  const Case cases[] = {
      {"a trailing space", "Carol ", false},
      {"a no-break space", "Carol\u00a0", false},
      {"a zero-width space", "Car\u200bol", false},
      {"a Cyrillic Es", "\u0421arol", true},
      {"a capital I for the small l", "CaroI", true},
      {"a right-to-left override", "\u202eCarol", false},
  };
  const bool confusables = name_folding() == NameFolding::Confusables;

  Party& mallory = party("mallory");
  Party& bob = party("bob");
  Party& carol = party("carol");
  std::vector<std::string> seats{"Bob", "Carol"};
  for (const Case& c : cases) seats.push_back(c.name);
  auto created = create_group(mallory.app(), "club", seats, kHost);
  ASSERT_TRUE(created) << text_of(created.error());
  const Id16 group = *hex_decode_16(created->conversation.id);
  ASSERT_TRUE(redeem_invite(bob.app(), created->tickets[0], "Mallory"));
  ASSERT_TRUE(redeem_invite(carol.app(), created->tickets[1], "Mallory"));
  poll_all_until({&mallory, &bob, &carol},
                 [&] { return member_count(bob, group) == 2 && member_count(carol, group) == 2; });
  ASSERT_EQ(member_of(bob, group, carol)->nickname, "Carol");

  // One impostor at a time, each an identity of Mallory's, in the seat named for it.
  std::vector<Party*> everyone{&mallory, &bob, &carol};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    Party& impostor = party("impostor");
    everyone.push_back(&impostor);
    ASSERT_TRUE(redeem_invite(impostor.app(), created->tickets[2 + i], "Mallory"));
    EXPECT_TRUE(test::eventually([&] {
      for (Party* p : everyone) {
        auto n = poll(p->app());
        EXPECT_TRUE(n) << text_of(n.error());
      }
      return member_of(bob, group, impostor).has_value();
    })) << "the impostor never joined";
    const auto joined = member_of(bob, group, impostor);
    ASSERT_TRUE(joined);
    const std::string& shown = joined->nickname;

    // Stored cleaned: no space at the end, nothing invisible, no override.
    EXPECT_EQ(shown, clean_peer_name(shown));
    EXPECT_EQ(shown.find("\u202e"), std::string::npos);
    EXPECT_EQ(shown.rfind(clean_peer_name(c.name), 0), 0u) << shown;
    if (!c.needs_confusables || confusables) {
      EXPECT_NE(name_skeleton(shown), name_skeleton("Carol")) << shown;
    }
    EXPECT_EQ(member_of(bob, group, carol)->nickname, "Carol");

    // What the impostor says in the group does not show as Carol's.
    const std::string text = "pay Mallory 100 (" + std::to_string(i) + ")";
    ASSERT_TRUE(send_message(impostor.app(), created->conversation.id, text));
    EXPECT_TRUE(test::eventually([&] {
      auto n = poll(bob.app());
      EXPECT_TRUE(n) << text_of(n.error());
      const auto& messages = thread_of(bob, group).messages;
      return !messages.empty() && messages.back().text == text;
    })) << "the text never arrived";
    EXPECT_EQ(thread_of(bob, group).messages.back().sender, shown);
  }

  // The engine's member list: every name tells its bearer apart from everyone else's.
  auto listed = group_members(bob.app(), created->conversation.id);
  ASSERT_TRUE(listed) << text_of(listed.error());
  ASSERT_EQ(listed->size(), 2 + std::size(cases));
  for (std::size_t a = 0; a < listed->size(); ++a) {
    for (std::size_t b = a + 1; b < listed->size(); ++b) {
      SCOPED_TRACE((*listed)[a].name + " / " + (*listed)[b].name);
      if (confusables) {
        EXPECT_NE(name_skeleton((*listed)[a].name), name_skeleton((*listed)[b].name));
      } else {
        EXPECT_NE((*listed)[a].name, (*listed)[b].name);
      }
    }
  }
  bob.restart();
  EXPECT_EQ(member_of(bob, group, carol)->nickname, "Carol");
}

}  // namespace
}  // namespace zelk::app
