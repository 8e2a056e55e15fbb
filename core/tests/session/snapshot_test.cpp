/*
 * Takes a live conversation to JSON and back, and checks that the restored copy carries on with
 * the same partner. Both sides are built in memory through a first contact, so the snapshot comes
 * from a working session. One test writes, reads and writes again, then puts the restored side in
 * the place of the original. The other builds JSON by hand to fix which shapes are read and which
 * are refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "session/conversation.h"
#include "session/first_contact.h"
#include "session/snapshot.h"

namespace zelk::session {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string payload_text(const std::expected<PlainFrame, SessionError>& f) {
  if (!f || !std::holds_alternative<PayloadFrame>(*f)) return "<none>";
  const auto& p = std::get<PayloadFrame>(*f).payload;
  return std::string(p.begin(), p.end());
}

struct Pair {
  olm::Account a_account = new_account();
  olm::Account b_account = new_account();
  std::optional<Conversation> a, b;
  Pair() {
    PendingInvites pending;
    PendingInvite invite = create_pending_invite(pending, a_account, random_id16());
    auto sealed = seal_first_contact(b_account, invite, bytes_of("hi"));
    // Side a opens what b sealed against a's own pending invite. This has to come before the moves
    // below, since it still reads the fields of `sealed`.
    auto opened = open_first_contact(
        pending, a_account,
        {sealed->invite_id, sealed->frame.message, Bytes(sealed->tag.begin(), sealed->tag.end()),
         sealed->redeemer_identity});
    a.emplace(std::move(opened->conversation));
    b.emplace(std::move(sealed->conversation));
  }
};

TEST(Snapshot, WrittenReadWrittenGivesTheSameBytesAndTheSessionContinues) {
  Pair p;
  // A few ratchet turns and an acknowledgement, so that every part of the state is populated.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(payload_text(receive_frame(*p.b, *send_app_frame(*p.a, bytes_of("a")))), "a");
    ASSERT_EQ(payload_text(receive_frame(*p.a, *send_app_frame(*p.b, bytes_of("b")))), "b");
  }
  // Encrypted before the snapshot but delivered only after the original is gone: b must still read
  // it, and then the restored side's next frame. The acknowledgement on the next line makes
  // highest_acked non-null in the snapshot.
  auto pending_frame = *send_app_frame(*p.a, bytes_of("in flight"));
  ASSERT_TRUE(receive_frame(*p.a, *send_ack_frame(*p.b)));
  ASSERT_TRUE(p.a->highest_acked);

  auto text = serialize_conversation_snapshot(snapshot_conversation(*p.a));
  auto read = deserialize_conversation_snapshot(text.view());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(serialize_conversation_snapshot(*read).str(), text.str());

  Conversation restored = restore_conversation(*read);
  EXPECT_EQ(restored.n_send, p.a->n_send);
  EXPECT_EQ(restored.n_recv, p.a->n_recv);
  EXPECT_EQ(restored.highest_acked, p.a->highest_acked);
  // The original goes before the restored copy sends. Both stand at the same point of the ratchet,
  // so if both sent, they would use the same message keys twice.
  p.a.reset();
  EXPECT_EQ(payload_text(receive_frame(*p.b, pending_frame)), "in flight");
  EXPECT_EQ(payload_text(receive_frame(*p.b, *send_app_frame(restored, bytes_of("after")))),
            "after");
  EXPECT_EQ(payload_text(receive_frame(restored, *send_app_frame(*p.b, bytes_of("back")))), "back");
}

TEST(Snapshot, FieldRules) {
  Pair p;
  ConversationSnapshot s = snapshot_conversation(*p.b);
  std::string text(serialize_conversation_snapshot(s).view());
  EXPECT_NE(text.find(",\"highest_acked\":null,\"session\":{"), std::string::npos);
  EXPECT_EQ(text.rfind("{\"id\":[", 0), 0u);
  EXPECT_NE(text.find("\"fsm\":{\"state\":\"Established\"}"), std::string::npos);

  auto session_at = text.find("\"session\":");
  // `"session":` is 10 characters long and the session is the last field, so the length leaves out
  // those 10 and the closing brace of the whole object.
  std::string session_json = text.substr(session_at + 10, text.size() - session_at - 11);
  // `{"id":` takes indexes 0 to 5, so the array starts at 6. With its `]` at index p, p - 5
  // characters take in both brackets.
  std::string id = text.substr(6, text.find(']') - 5);
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // An absent highest_acked reads as null, but session and state are required. A plain array is
  // read by position and needs all six elements. Degraded as a bare string is refused because that
  // state has to bring its violation.
  const Case cases[] = {
      {"{\"id\":" + id + ",\"fsm\":{\"state\":\"New\"},\"n_send\":1,\"n_recv\":2,\"session\":" +
           session_json + "}",
       ""},
      {"{\"id\":" + id + ",\"fsm\":{\"state\":\"New\"},\"n_send\":1,\"n_recv\":2}",
       "missing field `session`"},
      {"{\"id\":" + id + ",\"fsm\":{},\"n_send\":1,\"n_recv\":2,\"session\":" + session_json + "}",
       "missing field `state`"},
      {"[" + id + ",{\"state\":\"New\"},1,2]", "invalid length 4"},
      {"[" + id + ",[\"New\"],1,2,null," + session_json + "]", ""},
      {"{\"id\":" + id +
           ",\"fsm\":{\"state\":\"Degraded\"},\"n_send\":1,\"n_recv\":2,\"session\":" +
           session_json + "}",
       "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    auto r = deserialize_conversation_snapshot(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_FALSE(r->highest_acked);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(serialize_conversation_fsm(
                ConversationFsm{ConversationState::degraded(Violation::CounterRegressed)}),
            "{\"state\":{\"Degraded\":\"CounterRegressed\"}}");
  EXPECT_TRUE(deserialize_conversation_fsm("[\"EstablishedVerified\"]"));
  EXPECT_FALSE(deserialize_conversation_fsm("[]"));
}

}  // namespace
}  // namespace zelk::session
