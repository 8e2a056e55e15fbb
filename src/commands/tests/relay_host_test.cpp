// The relay host name of the command layer: refused when links made with it would not read
// back, and otherwise written unchanged into every link the six link-making commands make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_device.h"

namespace zelk::commands::test {
namespace {

TEST(RelayHost, RefusedAndAccepted) {
  struct Case {
    std::string host;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"relay.example", nullptr},
      {"relay.example:8443", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"[::1]:8443", nullptr},
      {"localhost", nullptr},
      {"xn--bcher-kva.example", nullptr},
      {"", "relay host name: is empty"},
      {"relay|example", "relay host name: contains \"|\""},
      {"relay.example/inbox", "relay host name: contains \"/\""},
      {"relay.example:8443/", "relay host name: contains \"/\""},
      {"https://relay.example", "relay host name: starts with a scheme"},
      {"zelk:relay", "relay host name: starts with a scheme"},
      {"relay.example:", "relay host name: starts with a scheme"},
      {"relay example", "relay host name: contains white space"},
      {"relay.example\n", "relay host name: contains white space"},
      {"\trelay.example", "relay host name: contains white space"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("host \"" + c.host + "\"");
    app::App app = open_app(dir / ("case" + std::to_string(n++) + ".db"), store::DbKey::random(),
                            "http://127.0.0.1:9", zelk::test::kRelayTestToken);
    auto made = make_shared_state(std::move(app), c.host);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ((*made)->relay_host(), c.host);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.refusal);
    }
  }
}

class RelayHostLinksTest : public CommandTest {};

TEST_F(RelayHostLinksTest, EveryLinkCarriesTheHost) {
  DeviceSetup setup;
  setup.relay_host = "relay.example:8443";
  Device& alice = device("alice", "alice", setup);
  const std::string host = "relay.example:8443";

  const std::string invite = alice.ok("create_invite", args({{"label", "bob"}}))["link"];
  EXPECT_TRUE(invite.starts_with("zelk://invite/" + host + "|")) << invite;
  const std::string code = alice.ok("create_device_link", args({{"label", "desk"}}));
  EXPECT_TRUE(code.starts_with("zelk://link/"));
  EXPECT_NE(code.find("|" + host + "|"), std::string::npos);
  const Json group = alice.ok("create_group", args({{"name", "g"}, {"members", {"bob"}}}));
  const std::string space = alice.ok("create_space", args({{"name", "s"}}))["id"];
  const std::string channel =
      alice.ok("create_channel", args({{"spaceId", space}, {"name", "c"}}))["id"];
  const std::vector<std::string> group_links = {
      group["tickets"][0],
      alice.ok("invite_to_channel", args({{"id", channel}, {"label", "bob"}})),
      alice.ok("invite_to_space", args({{"spaceId", space}, {"label", "bob"}})),
  };
  for (const std::string& link : group_links) {
    SCOPED_TRACE(link.substr(0, 13));
    ASSERT_TRUE(link.starts_with("zelk://group/"));
    // The host is the sixth of the nine fields.
    std::size_t at = 13;
    for (int field = 0; field < 5; ++field) at = link.find('|', at) + 1;
    EXPECT_EQ(link.substr(at, host.size() + 1), host + "|");
  }

  // A second device redeems a link with that host: the host in a link is not where the
  // redeemer connects, its own relay client is.
  Device& bob = device("bob", "bob");
  EXPECT_EQ(bob.ok("redeem_invite", args({{"link", invite}, {"label", "alice"}}))
                .get<std::string>()
                .size(),
            32u);
}

}  // namespace
}  // namespace zelk::commands::test
