// OpenInvitation: the stored form of an open invitation in both of its kinds, and the reader's
// refusals (missing, repeated or wrongly sized fields, trailing text) without ever echoing the
// secret.
#include <gtest/gtest.h>

#include <string>

#include "records/invitation.h"

namespace zelk::records {
namespace {

// Builds the JSON text of an array of equal numbers: array_of(3, 7) gives [7,7,7], and a count of
// 0 gives [].
std::string array_of(std::size_t n, int value) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ",";
    s += std::to_string(value);
  }
  return s + "]";
}

// The fill values must stay in step with kHead, which spells out the same three fields as text.
// The two optional parts, the listing and the ticket, are left unset.
OpenInvitation base_invitation() {
  OpenInvitation invitation;
  invitation.invite_id.bytes.fill(1);
  invitation.conversation_id.bytes.fill(2);
  invitation.invite_secret.bytes.fill(200);
  return invitation;
}

// The closing brace is left off so that a test can add further keys or end the record itself.
const std::string kHead = "{\"invite_id\":" + array_of(16, 1) +
                          ",\"conversation_id\":" + array_of(16, 2) +
                          ",\"invite_secret\":" + array_of(32, 200);

TEST(OpenInvitationRecord, OneToOneInviteWritesItsListingAndRoundTrips) {
  OpenInvitation invitation = base_invitation();
  invitation.listed =
      ListedInvite{SecretText("zelk://invite/relay.test|a|b|c"), 10, 20, "Bob \"B\"", "pending"};
  const SecretText text = serialize_open_invitation(invitation);
  // Quotes in the label come out escaped, and the ticket, which is unset, gets no key at all, not
  // a null.
  EXPECT_EQ(text.view(), kHead +
                             ",\"listed\":{\"link\":\"zelk://invite/relay.test|a|b|c\","
                             "\"created_at\":10,\"expires_at\":20,\"label\":\"Bob \\\"B\\\"\","
                             "\"status\":\"pending\"}}");
  auto back = deserialize_open_invitation(text.view());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, invitation);
}

TEST(OpenInvitationRecord, TicketsWriteTheIdentityOnlyWhenTheyHaveOne) {
  struct Case {
    const char* name;
    bool with_identity;
    std::string ticket_json;
  };
  const Case cases[] = {
      {"group ticket", false, "{\"thread_id\":" + array_of(16, 3) + ",\"label\":\"Ann\"}"},
      {"introduction", true,
       "{\"thread_id\":" + array_of(16, 3) + ",\"label\":\"Ann\",\"identity\":" + array_of(32, 4) +
           "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenInvitation invitation = base_invitation();
    InvitationTicket ticket;
    ticket.thread_id.bytes.fill(3);
    ticket.label = "Ann";
    // Left unset for the group ticket, whose expected text then ends after the label.
    if (c.with_identity) {
      Key32 identity;
      identity.bytes.fill(4);
      ticket.identity = identity;
    }
    invitation.ticket = ticket;
    const SecretText text = serialize_open_invitation(invitation);
    EXPECT_EQ(text.view(), kHead + ",\"ticket\":" + c.ticket_json + "}");
    auto back = deserialize_open_invitation(text.view());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, invitation);
  }
}

TEST(OpenInvitationRecord, ReaderTakesOtherKeyOrdersUnknownKeysAndTheArrayForm) {
  // The first text changes the order of the keys and adds an unknown one with a nested value,
  // which the reader has to step over whole. The second goes by position: invite id, conversation
  // id, secret, then null for the listing and null for the ticket. Both must give the plain base
  // record.
  const std::string texts[] = {
      "{\"invite_secret\":" + array_of(32, 200) + ",\"later\":[1,{}],\"conversation_id\":" +
          array_of(16, 2) + ",\"invite_id\":" + array_of(16, 1) + "}",
      "[" + array_of(16, 1) + "," + array_of(16, 2) + "," + array_of(32, 200) + ",null,null]",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto back = deserialize_open_invitation(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, base_invitation());
  }
}

TEST(OpenInvitationRecord, ReaderRefusesDamagedRecordsWithoutShowingTheSecret) {
  // Each record here carries the secret, so that a refusal has something to give away.
  const std::string refused[] = {
      // a missing required key
      "{\"invite_id\":" + array_of(16, 1) + ",\"invite_secret\":" + array_of(32, 200) + "}",
      // a repeated key
      kHead + ",\"invite_id\":" + array_of(16, 1) + "}",
      // a secret of 31 bytes
      "{\"invite_id\":" + array_of(16, 1) + ",\"conversation_id\":" + array_of(16, 2) +
          ",\"invite_secret\":" + array_of(31, 200) + "}",
      // a listing without its link
      kHead + ",\"listed\":{\"created_at\":1,\"expires_at\":2,\"label\":\"\",\"status\":\"\"}}",
      // a ticket of the wrong type
      kHead + ",\"ticket\":\"group\"}",
      // text after the record
      kHead + "} {}",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto back = deserialize_open_invitation(text);
    ASSERT_FALSE(back);
    // The secret is the value 200 repeated, so finding those digits in the error text would mean
    // that a byte of it was quoted. Only the refusal itself is checked besides this, not its kind.
    EXPECT_EQ(back.error().text().find("200"), std::string::npos) << back.error().text();
  }
}

}  // namespace
}  // namespace zelk::records
