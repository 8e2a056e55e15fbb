/*
 * Runs two-party conversations in memory over real Olm accounts and checks counters, states and
 * errors after the frames go through. Most of the frame tests start from a Pair, whose constructor
 * performs first contact, and hand the frame returned by one side's send call straight to the
 * other side's receive call. The counter n travels beside the encrypted message, so a test can
 * relabel a frame or spoil its body on the way to provoke a refusal. Later tests rebuild sessions
 * after a violation, and the rest pin the byte and JSON forms and the error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/random.h"
#include "session/conversation.h"
#include "session/first_contact.h"
#include "session/olm_wire.h"
#include "session/state_json.h"

namespace zelk::session {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Two devices in one process: A invites, B redeems; both end with a live conversation.
struct Pair {
  // The accounts stay in the fixture after first contact because the re-key tests need them again,
  // for one-time keys and for the identity a bundle is checked against.
  olm::Account a_account = new_account();
  olm::Account b_account = new_account();
  PendingInvites pending;
  std::optional<Conversation> a;  // the inviter's side
  std::optional<Conversation> b;  // the redeemer's side

  // A registers an invite, B seals a first message against it and gets its own conversation, and A
  // opens that message to get the other half. The checks are EXPECT because gtest's ASSERT macros
  // return from the function and cannot be used in a constructor.
  Pair() {
    Id16 conversation_id = random_id16();
    PendingInvite invite = create_pending_invite(pending, a_account, conversation_id);
    auto sealed = seal_first_contact(b_account, invite, bytes_of("hi"));
    EXPECT_TRUE(sealed);
    auto opened = open_first_contact(pending, a_account, received_from(*sealed));
    EXPECT_TRUE(opened);
    EXPECT_EQ(text_of(opened->payload), "hi");
    // The conversations are moved out last, since the message handed to A is built from sealed
    // while it is still whole.
    a.emplace(std::move(opened->conversation));
    b.emplace(std::move(sealed->conversation));
  }

  // Copies just what reaches the inviter and leaves B's conversation out. The tag turns from a
  // fixed-size array into Bytes, which lets a test pass one of the wrong length.
  static ReceivedFirstContact received_from(const SealedFirstContact& s) {
    return {s.invite_id, s.frame.message, Bytes(s.tag.begin(), s.tag.end()), s.redeemer_identity};
  }
};

// An error fails the calling test here and yields empty bytes. An acknowledgement also yields
// empty bytes but without a failure of its own, so it shows up when the caller compares the result
// with a non-empty text.
Bytes payload_of(const std::expected<PlainFrame, SessionError>& f) {
  EXPECT_TRUE(f) << (f ? "" : display_session_error(f.error()));
  if (!f || !std::holds_alternative<PayloadFrame>(*f)) return {};
  return std::get<PayloadFrame>(*f).payload;
}

// The first-contact message counts as a frame: B has sent one, and A expects counter 1 next.
// Opening it also uses up the invite, which is why the pending map ends empty.
TEST(FirstContact, OpensWithCountersAndState) {
  Pair p;
  EXPECT_EQ(p.a->id, p.b->id);
  EXPECT_EQ(p.a->n_recv, 1u);
  EXPECT_EQ(p.a->n_send, 0u);
  EXPECT_EQ(p.b->n_send, 1u);
  EXPECT_EQ(p.b->n_recv, 0u);
  EXPECT_EQ(p.a->fsm.state, ConversationState::of(StateKind::Established));
  EXPECT_EQ(p.pending.size(), 0u);
}

// The direction changes within each round, so the Olm session keeps taking new ratchet steps
// instead of running along a single chain.
TEST(Frames, PayloadsAndAcksBothWays) {
  Pair p;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto f = send_app_frame(*p.a, bytes_of("from a " + std::to_string(round)));
    ASSERT_TRUE(f);
    EXPECT_EQ(text_of(payload_of(receive_frame(*p.b, *f))), "from a " + std::to_string(round));
    auto g = send_app_frame(*p.b, bytes_of("from b"));
    ASSERT_TRUE(g);
    EXPECT_EQ(text_of(payload_of(receive_frame(*p.a, *g))), "from b");
  }
  auto ack = send_ack_frame(*p.b);
  ASSERT_TRUE(ack);
  auto got = receive_frame(*p.a, *ack);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<Ack>(*got));
  // next_expected is the counter the sender of the acknowledgement waits for. B has taken frames 0
  // to 3 from A, so it says 4, and A records 4 as highest_acked.
  EXPECT_EQ(std::get<Ack>(*got).next_expected, p.b->n_recv);
  EXPECT_EQ(p.a->highest_acked, p.b->n_recv);
  // An acknowledgement uses up a counter like a payload does. B has sent the first contact and
  // four payloads, so this frame has n 5 and A moves on to 6.
  EXPECT_EQ(p.a->n_recv, ack->n + 1);
}

TEST(Frames, CounterJumpIsAcceptedAndSkippedFramesAreNotAwaited) {
  Pair p;
  std::vector<EncryptedFrame> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(*send_app_frame(*p.a, bytes_of(std::to_string(i))));
  // Frames 0 to 4 are skipped: n_recv goes from 0 straight to 6, so frame 2 is behind it when it
  // turns up next.
  EXPECT_EQ(text_of(payload_of(receive_frame(*p.b, frames[5]))), "5");
  EXPECT_EQ(p.b->n_recv, frames[5].n + 1);
  // An earlier frame is now below n_recv.
  auto late = receive_frame(*p.b, frames[2]);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), SessionError::degraded(Violation::CounterRegressed));
}

// What look_at_frame tells before anything is derived: a frame on the chain of the last accepted
// one is judged on the counter its chain index gives, whatever counter it carries; a frame on a
// new chain, or before any frame was accepted, on its own; a position whose key is gone, or
// further ahead than a walk goes, cannot decrypt, and receive_frame refuses it as it stands.
TEST(Frames, APeekGivesThePositionTheCostAndTheCounterJudgedOn) {
  Pair p;
  std::vector<EncryptedFrame> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(*send_app_frame(*p.a, bytes_of(std::to_string(i))));
  // b has accepted nothing from a yet: a's first chain is new to it, and the counter is the
  // envelope's.
  EncryptedFrame relabelled{frames[2].message, 77};
  // The third message on the chain has index 2, and two keys must be stepped over to reach its
  // own. The peek reports that cost and passes on the 77, because there is no accepted frame yet
  // to work the counter out from.
  FrameOutlook first = look_at_frame(*p.b, relabelled);
  EXPECT_TRUE(first.possible);
  EXPECT_TRUE(first.new_chain);
  EXPECT_EQ(first.chain_index, 2u);
  EXPECT_EQ(first.chain_steps, 2u);
  EXPECT_EQ(first.counter, 77u);

  // Accepting frame 0 ties chain index 0 to counter 0, and from then on an index on this chain
  // gives the counter.
  ASSERT_TRUE(receive_frame(*p.b, frames[0]));
  struct Case {
    const char* name;
    std::size_t frame;
    std::uint64_t envelope_counter;
    std::uint64_t judged;
  };
  // Frame 3 has index 3 and is judged on 3 even when its envelope says 503; frame 2 is judged on 2
  // although its envelope says 0.
  const Case cases[] = {
      {"its own counter", 3, frames[3].n, frames[3].n},
      {"a counter raised", 3, frames[3].n + 500, frames[3].n},
      {"a counter lowered", 2, 0, frames[2].n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameOutlook o = look_at_frame(*p.b, {frames[c.frame].message, c.envelope_counter});
    EXPECT_TRUE(o.possible);
    EXPECT_FALSE(o.new_chain);
    // The chain stands at index 1 after frame 0, so frame 3 lies two steps ahead and frame 2 one.
    EXPECT_EQ(o.chain_steps, c.frame - 1);
    EXPECT_EQ(o.counter, c.judged);
  }
  ASSERT_TRUE(receive_frame(*p.b, frames[2]));
  // Frame 1's key was kept when frame 2 skipped it; frame 0's was spent.
  EXPECT_TRUE(look_at_frame(*p.b, frames[1]).possible);
  EXPECT_EQ(look_at_frame(*p.b, frames[1]).counter, frames[1].n);
  // A full copy, so that the refused frame below can be shown to have left the session itself
  // untouched as well as the counter and the state.
  const Conversation before = *p.b;
  // The frame is relabelled with the counter b expects next, so the refusal comes from the spent
  // key and not from a low counter.
  EXPECT_FALSE(look_at_frame(*p.b, {frames[0].message, p.b->n_recv}).possible);
  auto spent = receive_frame(*p.b, {frames[0].message, p.b->n_recv});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().kind, SessionErrorKind::NotDecrypted);
  EXPECT_EQ(p.b->n_recv, before.n_recv);
  EXPECT_EQ(p.b->session, before.session);
  EXPECT_EQ(p.b->fsm.state, before.fsm.state);

  // 2001 ahead of the next index of b's chain (3): refused by the peek, nothing derived.
  EncryptedFrame far;
  // The four earlier frames took indexes 0 to 3, so these take 4 to 2004 and far ends as the last
  // one. From b's next index, 3, that is 2001 steps.
  for (int i = 0; i < 2001; ++i) far = *send_app_frame(*p.a, bytes_of("x"));
  const FrameOutlook beyond = look_at_frame(*p.b, far);
  EXPECT_FALSE(beyond.possible);
  EXPECT_EQ(beyond.chain_steps, 2001u);
}

// Each violation leaves the counters as they were and moves the state as the table says.
TEST(Frames, Violations) {
  struct Case {
    const char* name;
    Violation expected;
    StateKind state_after;
  };
  // Going by these rows, a counter out of range degrades the conversation, while a bad
  // acknowledgement or malformed plaintext makes it wait for a re-key. The names select the branch
  // below, so a renamed row would fall through to the empty plaintext case.
  const Case cases[] = {
      {"regressed", Violation::CounterRegressed, StateKind::Degraded},
      {"gap 1001", Violation::CounterGapTooLarge, StateKind::Degraded},
      {"ack other conversation", Violation::AckReferencesUnknownState, StateKind::RekeyRequired},
      {"ack beyond n_send", Violation::AckReferencesUnknownState, StateKind::RekeyRequired},
      {"bad tag byte", Violation::AuthenticationFailed, StateKind::RekeyRequired},
      {"empty plaintext", Violation::AuthenticationFailed, StateKind::RekeyRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::string name = c.name;
    EncryptedFrame frame;
    if (name == "regressed") {
      frame = *send_app_frame(*p.a, bytes_of("x"));
      frame.n = 0;
      // The frame is genuine and already has n 0, so raising B's receive counter is what puts it
      // behind. It has to be genuine: a message that does not decrypt is reported as NotDecrypted,
      // not as a violation.
      p.b->n_recv = 1;
    } else if (name == "gap 1001") {
      frame = *send_app_frame(*p.a, bytes_of("x"));
      // B has accepted nothing from A yet, so the envelope's counter is the one judged. The gap is
      // 1001, one more than is allowed.
      frame.n = p.b->n_recv + 1001;
    } else if (name == "ack other conversation") {
      Ack ack{random_id16(), 0};
      // encrypt_frame takes the plaintext as given, so the test can send an acknowledgement that
      // names another conversation's id.
      frame = *encrypt_frame(*p.a, encode_ack(ack));
    } else if (name == "ack beyond n_send") {
      // B has sent one frame, so its n_send is 1 and an acknowledgement of 2 covers a frame that
      // does not exist. The value n_send itself is valid, as EmptyPayloadAndAckAtNSend shows.
      Ack ack{p.a->id, p.b->n_send + 1};
      frame = *encrypt_frame(*p.a, encode_ack(ack));
    } else if (name == "bad tag byte") {
      // The first plaintext byte gives the kind of frame: 0 for a payload and 1 for an
      // acknowledgement. 2 is neither.
      frame = *encrypt_frame(*p.a, Bytes{2, 'x'});
    } else {
      frame = *encrypt_frame(*p.a, Bytes{});
    }
    // Taken after the frame is built, because the regressed case changes n_recv during its setup.
    const auto n_recv = p.b->n_recv;
    const auto n_send = p.b->n_send;
    auto got = receive_frame(*p.b, frame);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SessionError::degraded(c.expected));
    EXPECT_EQ(display_session_error(got.error()),
              "conversation degraded: " + std::string(display_violation(c.expected)));
    EXPECT_EQ(p.b->n_recv, n_recv);
    EXPECT_EQ(p.b->n_send, n_send);
    EXPECT_FALSE(p.b->highest_acked);
    EXPECT_EQ(p.b->fsm.state.kind, c.state_after);
    // Sending stops outside the established states.
    auto blocked = send_app_frame(*p.b, bytes_of("y"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), SessionError::of(SessionErrorKind::SendingBlocked));
    EXPECT_EQ(p.b->n_send, n_send);
  }
}

// What does not decrypt changes nothing, whatever its counter: not the state, not the counters,
// not the Olm session; the genuine frames then still decrypt and move the conversation on.
TEST(Frames, WhatDoesNotDecryptChangesNothing) {
  struct Case {
    const char* name;
    std::uint64_t counter_offset;  // above the receive counter
  };
  const Case cases[] = {
      {"a MAC that does not verify at the next counter", 0},
      {"a MAC that does not verify far ahead", 100'000},
      {"a genuine frame already taken, at the next counter", 0},
      {"a genuine frame already taken, 100000 ahead", 100'000},
      {"random bytes under a genuine header", 1},
      {"another session's pre-key message", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto taken = *send_app_frame(*p.a, bytes_of("taken"));
    ASSERT_EQ(text_of(payload_of(receive_frame(*p.b, taken))), "taken");
    const std::string name = c.name;
    EncryptedFrame forged;
    // The case names choose the forgery by the words they contain. The two MAC cases match none of
    // the words tested for and end at the flipped last byte.
    if (name.find("already taken") != std::string::npos) {
      // An exact copy, whose message key was spent when B accepted it above.
      forged = taken;
    } else if (name.find("another session") != std::string::npos) {
      Pair other;
      forged = *send_app_frame(*other.b, bytes_of("not yours"));
    } else {
      forged = *send_app_frame(*p.a, bytes_of("genuine, then spoiled"));
      if (name.find("random") != std::string::npos) {
        // Just the last 20 bytes are overwritten, so the header in front still gives a genuine
        // chain and index and the receiver gets as far as trying a key.
        for (std::size_t i = forged.message.body.size() - 20; i < forged.message.body.size(); ++i)
          forged.message.body[i] = static_cast<std::uint8_t>(i * 37);
      } else {
        // An Olm message ends with its MAC, so flipping one bit here leaves the header and the
        // ciphertext as they were.
        forged.message.body.back() ^= 1;
      }
    }
    // B expects 1 at this point, so the large offset labels the frame 100001. That is far beyond
    // the permitted gap, yet the answer must still be NotDecrypted: a frame that cannot be
    // authenticated must not be able to degrade the conversation through its counter.
    forged.n = p.b->n_recv + c.counter_offset;
    const std::uint64_t n_recv = p.b->n_recv;
    const std::uint64_t n_send = p.b->n_send;
    // The session's whole state is kept for comparison, since a failed attempt must not leave keys
    // derived or dropped behind it.
    const olm::SessionState before = p.b->session.state();

    auto got = receive_frame(*p.b, forged);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SessionError::of(SessionErrorKind::NotDecrypted));
    EXPECT_EQ(display_session_error(got.error()),
              "the message does not decrypt in this conversation's session");
    EXPECT_EQ(p.b->fsm.state, ConversationState::of(StateKind::Established));
    EXPECT_EQ(p.b->n_recv, n_recv);
    EXPECT_EQ(p.b->n_send, n_send);
    EXPECT_EQ(p.b->session.state(), before);
    // The path for frames behind the counter reports success for a copy or a forgery alike,
    // because neither shows that the peer did anything wrong.
    EXPECT_TRUE(receive_stale_frame(*p.b, forged));
    EXPECT_EQ(p.b->fsm.state, ConversationState::of(StateKind::Established));

    // Where the forgery was made from a frame of A's, that frame used up counter 1, so this one
    // has n 2 and B skips the lost one. In the other cases it has n 1.
    auto next = *send_app_frame(*p.a, bytes_of("next"));
    EXPECT_EQ(text_of(payload_of(receive_frame(*p.b, next))), "next");
    EXPECT_EQ(p.b->n_recv, next.n + 1);
    ASSERT_TRUE(send_app_frame(*p.b, bytes_of("still sends")));
  }
}

// A peer that restored an old copy of its data encrypts again under counters and keys this side
// has spent: that is told apart from copies and forgeries, and the conversation waits for a
// re-key, whether the frame comes below the receive counter or at it.
TEST(Frames, APeerThatEncryptsTwiceUnderOneKeyIsFound) {
  for (const bool at_the_counter : {false, true}) {
    SCOPED_TRACE(at_the_counter ? "at the receive counter" : "below the receive counter");
    Pair p;
    // A copy taken while A's sending chain runs: restored, A encrypts again under the keys that
    // follow on that chain. (A copy taken right after A received starts a fresh ratchet step,
    // whose keys this side never had; its frames just do not decrypt.)
    auto first = *send_app_frame(*p.a, bytes_of("zero"));
    ASSERT_EQ(text_of(payload_of(receive_frame(*p.b, first))), "zero");
    // At this point A's next counter and its next chain index are both 1, so the copy will encrypt
    // its next message under the key that "one" is about to use.
    Conversation copy = *p.a;  // the old copy of A's data
    for (const char* text : {"one", "two"}) {
      auto f = *send_app_frame(*p.a, bytes_of(text));
      ASSERT_EQ(text_of(payload_of(receive_frame(*p.b, f))), text);
      // Served again, byte for byte: a replay, not a second message.
      EXPECT_TRUE(receive_stale_frame(*p.b, f));
      // The frame is below n_recv, but its key is spent, so the answer is NotDecrypted. The late
      // frame in the counter jump test got CounterRegressed because its key had been kept and it
      // still decrypted.
      EXPECT_EQ(receive_frame(*p.b, f).error(), SessionError::of(SessionErrorKind::NotDecrypted));
    }
    ASSERT_EQ(p.b->fsm.state, ConversationState::of(StateKind::Established));

    // This frame has n 1 and the same key as "one" but a different text. B stands at 3 by now.
    auto reused = *send_app_frame(copy, bytes_of("after the restore"));
    ASSERT_LT(reused.n, p.b->n_recv);
    const auto want = SessionError::degraded(Violation::DuplicateWithDifferentCiphertext);
    if (at_the_counter) {
      // Relabelled to 3, the counter no longer gives the frame away, so the reuse has to be
      // recognised from the message itself.
      reused.n = p.b->n_recv;
      EXPECT_EQ(receive_frame(*p.b, reused).error(), want);
    } else {
      EXPECT_EQ(receive_stale_frame(*p.b, reused).error(), want);
    }
    EXPECT_EQ(p.b->fsm.state,
              ConversationState::rekey_required(Violation::DuplicateWithDifferentCiphertext));
  }
}

TEST(Frames, GapBoundaryIsExactlyOneThousand) {
  Pair p;
  // Starting at 7 shows that the gap is measured from the receive counter and not from zero: 7 +
  // 1000 = 1007 is accepted and moves n_recv to 1008.
  p.b->n_recv = 7;
  auto f = *send_app_frame(*p.a, bytes_of("x"));
  f.n = 1007;
  EXPECT_EQ(text_of(payload_of(receive_frame(*p.b, f))), "x");
  EXPECT_EQ(p.b->n_recv, 1008u);
  auto g = *send_app_frame(*p.a, bytes_of("y"));
  // 2009 is 1001 above the new receive counter, one too many.
  g.n = 1008 + 1001;
  EXPECT_FALSE(receive_frame(*p.b, g));
}

TEST(Frames, EmptyPayloadAndAckAtNSend) {
  Pair p;
  // A single 0 byte is the payload marker with nothing after it, which is a valid empty payload. A
  // plaintext with no bytes at all is a violation, as the Violations table shows.
  auto f = *encrypt_frame(*p.a, Bytes{0});
  EXPECT_TRUE(payload_of(receive_frame(*p.b, f)).empty());
  // B has sent one frame, so acknowledging 1 means everything sent so far has arrived. This is the
  // highest value accepted.
  Ack ack{p.a->id, p.b->n_send};
  auto g = *encrypt_frame(*p.a, encode_ack(ack));
  auto got = receive_frame(*p.b, g);
  ASSERT_TRUE(got);
  EXPECT_EQ(p.b->highest_acked, p.b->n_send);
}

// The reader takes an object with its keys in either order, skipping unknown ones, or a
// two-element array. Whitespace around the value is fine, but further content after it is refused,
// as are missing or repeated keys and an id of the wrong length.
TEST(Ack, ReaderForms) {
  std::string zeros = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  struct Case {
    std::string json;
    bool ok;
  };
  // The counter is an unsigned 64-bit integer: 18446744073709551615 is the largest that reads, and
  // one more, a negative number or a fraction is refused.
  const Case cases[] = {
      {"{\"conversation_id\":" + zeros + ",\"next_expected\":3}", true},
      {"[" + zeros + ",3]", true},
      {" \t\r\n[" + zeros + ",3]\n", true},
      {"{\"next_expected\":3,\"extra\":{\"a\":[1]},\"conversation_id\":" + zeros + "}", true},
      {"{\"conversation_id\":" + zeros + ",\"next_expected\":3}x", false},
      {"{\"conversation_id\":" + zeros + ",\"next_expected\":3}{}", false},
      {"[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],3]", false},
      {"{\"conversation_id\":" + zeros + "}", false},
      {"{\"conversation_id\":" + zeros + ",\"next_expected\":3,\"next_expected\":4}", false},
      {"[" + zeros + "]", false},
      {"[" + zeros + ",3,4]", false},
      {"[" + zeros + ",-1]", false},
      {"[" + zeros + ",18446744073709551616]", false},
      {"[" + zeros + ",18446744073709551615]", true},
      {"[" + zeros + ",1.5]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode_ack(bytes_of(c.json)).has_value(), c.ok);
  }
  Ack ack{random_id16(), 42};
  Bytes encoded = encode_ack(ack);
  ASSERT_EQ(encoded[0], 1);
  // encode_ack puts the marker byte 1 in front of the JSON, and decode_ack expects the JSON alone,
  // so the marker is cut off first.
  EXPECT_EQ(decode_ack(std::span(encoded).subspan(1)), ack);
  std::string compact(encoded.begin() + 1, encoded.end());
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(compact.rfind("{\"conversation_id\":[", 0), 0u);
  EXPECT_NE(compact.find("],\"next_expected\":42}"), std::string::npos);
}

TEST(OlmWire, RoundTripAndRefusals) {
  Pair p;
  auto f = *send_app_frame(*p.a, bytes_of("x"));
  // The wire form is one byte for the message type followed by the body, and parsing must give
  // back an equal message.
  Bytes wire = olm_message_bytes(f.message);
  EXPECT_EQ(wire[0], static_cast<std::uint8_t>(f.message.type));
  EXPECT_EQ(parse_olm_message(wire), f.message);
  // In order: no bytes at all, each of the two types without a body, an unknown type, and a known
  // type whose body does not parse.
  const Bytes bad[] = {{}, {0}, {1}, {2, 3, 4}, {1, 3, 0xff}};
  for (const auto& b : bad) {
    auto r = parse_olm_message(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_session_error(r.error()), "malformed wire bytes");
  }
}

// What still arrives from the peer's old session, acknowledgements of earlier frames above all,
// leaves a conversation that waits for a re-key in that state: accepted frames move the counters
// as in any state, refused ones leave them, and only the rebuilt session moves the state on.
TEST(Frames, ARekeyRequiredConversationKeepsItsStateWhateverArrives) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"acknowledgement", true},
      {"payload", true},
      {"regressed", false},
      {"tampered", false},
  };
  const ConversationState judged =
      ConversationState::rekey_required(Violation::SafetyNumberMismatch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::string name = c.name;
    EncryptedFrame frame;
    if (name == "acknowledgement") {
      // The frame is made by B, whose own conversation stays Established, so sending is not
      // blocked. Only A is put into the waiting state.
      frame = *send_ack_frame(*p.b);
    } else {
      frame = *send_app_frame(*p.b, bytes_of("still on the old session"));
      // A expects 1 after first contact, so 0 puts the frame behind the counter.
      if (name == "regressed") frame.n = 0;
      if (name == "tampered") frame.message.body[frame.message.body.size() / 2] ^= 1;
    }
    // The state is reached through the real transition for a failed safety number check instead of
    // being assigned, and the assertion below confirms that it was.
    step(p.a->fsm.state, FsmEvent::safety_number_checked(false));
    ASSERT_EQ(p.a->fsm.state, judged);
    const std::uint64_t n_recv = p.a->n_recv;

    auto got = receive_frame(*p.a, frame);
    EXPECT_EQ(got.has_value(), c.accepted);
    EXPECT_EQ(p.a->fsm.state, judged);
    // An accepted frame has n 1 and moves n_recv to 2 even though the conversation waits for a
    // re-key; a refused one leaves it at 1.
    EXPECT_EQ(p.a->n_recv, c.accepted ? frame.n + 1 : n_recv);
    if (name == "payload") {
      EXPECT_EQ(text_of(payload_of(got)), "still on the old session");
    }

    // The way out starts from A this time, using a one-time key of B's. It must work after refused
    // frames as well as after accepted ones.
    PrekeyBundle bundle = generate_one_time_key(p.b_account);
    ASSERT_TRUE(rekey_outbound(p.a_account, *p.a, p.b_account.identity_key(), bundle, Bytes{0}));
    EXPECT_EQ(p.a->fsm.state, ConversationState::of(StateKind::Established));
  }
}

// The peer's own frame that is not well formed: a hard violation.
Pair* degrade(Pair& p) {
  auto f = *encrypt_frame(*p.a, Bytes{2, 'x'});
  EXPECT_FALSE(receive_frame(*p.b, f));
  return &p;
}

TEST(Rekey, BothSidesEndEstablishedWithCountersReset) {
  Pair p;
  // A is marked as verified first, so that finding it at plain Established later proves the re-key
  // dropped the verification.
  step(p.a->fsm.state, FsmEvent::safety_number_checked(true));
  degrade(p);
  ASSERT_EQ(p.b->fsm.state.kind, StateKind::RekeyRequired);
  // B asks for a fresh one-time key of A's (the bundle), then rebuilds outbound.
  PrekeyBundle bundle = generate_one_time_key(p.a_account);
  auto init = rekey_outbound(p.b_account, *p.b, p.a_account.identity_key(), bundle,
                             bytes_of("session re-established"));
  ASSERT_TRUE(init);
  // Counting starts again with the new session: the opening message is frame 0, B's n_send becomes
  // 1, and A's n_recv becomes 1 once it has read the message.
  EXPECT_EQ(init->n, 0u);
  EXPECT_EQ(p.b->n_send, 1u);
  EXPECT_EQ(p.b->fsm.state, ConversationState::of(StateKind::Established));
  auto payload = rekey_inbound(p.a_account, *p.a, p.b_account.identity_key(), init->message);
  ASSERT_TRUE(payload);
  EXPECT_EQ(text_of(*payload), "session re-established");
  EXPECT_EQ(p.a->n_recv, 1u);
  EXPECT_EQ(p.a->n_send, 0u);
  EXPECT_FALSE(p.a->highest_acked);
  // The verification is gone with the old session.
  EXPECT_EQ(p.a->fsm.state, ConversationState::of(StateKind::Established));
  // A frame in the opposite direction shows that both sides hold the same new session and that B
  // accepts A's restarted counter.
  auto f = *send_app_frame(*p.a, bytes_of("again"));
  EXPECT_EQ(text_of(payload_of(receive_frame(*p.b, f))), "again");
}

TEST(Rekey, Refusals) {
  Pair p;
  PrekeyBundle bundle = generate_one_time_key(p.a_account);
  // The bundle must come from the identity recorded for the member.
  auto anchored = rekey_outbound(p.b_account, *p.b, p.b_account.identity_key(), bundle, Bytes{});
  ASSERT_FALSE(anchored);
  EXPECT_EQ(anchored.error().kind, SessionErrorKind::AnchorMismatch);
  EXPECT_EQ(p.b->n_send, 1u);
  // A normal message cannot rebuild a session.
  auto normal = *send_app_frame(*p.a, bytes_of("x"));
  EXPECT_EQ(normal.message.type, olm::MessageType::Normal);
  auto refused = rekey_inbound(p.b_account, *p.b, p.a_account.identity_key(), normal.message);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionErrorKind::ExpectedPreKey);
  // A first plaintext that is an acknowledgement: the new session stays, counters zero.
  auto session = p.b_account.create_outbound_session(bundle.identity_key, bundle.one_time_key);
  ASSERT_TRUE(session);
  Conversation side{p.b->id, {}, 0, 0, std::nullopt, std::move(*session)};
  auto ack_frame = *encrypt_frame(side, encode_ack({p.b->id, 0}));
  auto ack_first = rekey_inbound(p.a_account, *p.a, p.b_account.identity_key(), ack_frame.message);
  ASSERT_FALSE(ack_first);
  EXPECT_EQ(ack_first.error().kind, SessionErrorKind::ExpectedAppFrame);
  // Both of A's counters were 1 before this call, one from first contact and one from the normal
  // message above. Zero therefore shows that the new session was installed although the call
  // returned an error.
  EXPECT_EQ(p.a->n_recv, 0u);
  EXPECT_EQ(p.a->n_send, 0u);
}

TEST(FirstContact, RefusalsLeaveThePendingMapUnchanged) {
  olm::Account inviter = new_account();
  olm::Account redeemer = new_account();
  olm::Account stranger = new_account();
  PendingInvites pending;
  PendingInvite invite = create_pending_invite(pending, inviter, random_id16());
  auto sealed = seal_first_contact(redeemer, invite, bytes_of("hi"));
  ASSERT_TRUE(sealed);
  ReceivedFirstContact genuine = Pair::received_from(*sealed);

  struct Case {
    const char* name;
    ReceivedFirstContact received;
    std::string text;
  };
  // Each variant differs from the genuine message in one respect, so the error can be traced to
  // that change.
  ReceivedFirstContact unknown = genuine;
  unknown.invite_id = random_id16();
  ReceivedFirstContact normal = genuine;
  normal.message.type = olm::MessageType::Normal;
  ReceivedFirstContact short_tag = genuine;
  short_tag.tag.pop_back();
  ReceivedFirstContact flipped_tag = genuine;
  flipped_tag.tag[0] ^= 1;
  ReceivedFirstContact flipped_msg = genuine;
  // The invite MAC covers the Olm bytes and is checked before a session is created, so a damaged
  // message is reported as a bad MAC and not as an Olm error.
  flipped_msg.message.body.back() ^= 1;
  ReceivedFirstContact wrong_redeemer = genuine;
  wrong_redeemer.redeemer_identity = stranger.identity_key();
  const Case cases[] = {
      {"unknown invite", unknown,
       "no pending invite with that id (already consumed, cancelled, or never existed)"},
      {"normal message", normal, "expected an Olm pre-key message for first contact"},
      {"31-byte tag", short_tag, "first-contact authentication failed (bad invite-secret MAC)"},
      {"flipped tag", flipped_tag, "first-contact authentication failed (bad invite-secret MAC)"},
      {"flipped olm bytes", flipped_msg,
       "first-contact authentication failed (bad invite-secret MAC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_first_contact(pending, inviter, c.received);
    ASSERT_FALSE(r);
    EXPECT_EQ(display_invite_error(r.error()), c.text);
    // A refusal must leave the invite in place; otherwise a bad copy arriving first would use it
    // up and lock out the real redeemer.
    EXPECT_TRUE(pending.contains(invite.invite_id));
  }
  // Kept out of the table because it fails at a later step. The MAC is computed over the invite id
  // and the message and not over the redeemer's identity, so it passes, and creating the Olm
  // session for the wrong identity is what fails.
  auto wrong = open_first_contact(pending, inviter, wrong_redeemer);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, InviteErrorKind::Session);
  EXPECT_EQ(wrong.error().session.kind, SessionErrorKind::SessionCreation);
  EXPECT_TRUE(pending.contains(invite.invite_id));
  // The genuine message still opens, once.
  ASSERT_TRUE(open_first_contact(pending, inviter, genuine));
  auto again = open_first_contact(pending, inviter, genuine);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, InviteErrorKind::NoPendingInvite);
}

TEST(FirstContact, MacAndBundle) {
  InviteSecret secret{};
  secret[3] = 9;
  Id16 id = random_id16();
  Bytes msg = bytes_of("olm bytes");
  InviteTag tag = invite_mac(secret, id, msg);
  EXPECT_TRUE(verify_invite_mac(secret, id, msg, tag));
  // A correct tag with a byte added must fail, as must its first 31 bytes, so the length has to
  // match as well as the content.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_invite_mac(secret, id, msg, longer));
  EXPECT_FALSE(verify_invite_mac(secret, id, msg, std::span(tag).first(31)));
  InviteTag t2 = tag;
  t2[31] ^= 0x80;
  EXPECT_FALSE(verify_invite_mac(secret, id, msg, t2));
  // From here the id, the message and the secret are changed one at a time by a single bit,
  // showing that the tag depends on all three.
  Id16 id2 = id;
  id2.bytes[0] ^= 1;
  EXPECT_FALSE(verify_invite_mac(secret, id2, msg, tag));
  Bytes msg2 = msg;
  msg2[0] ^= 1;
  EXPECT_FALSE(verify_invite_mac(secret, id, msg2, tag));
  InviteSecret s2 = secret;
  s2[0] ^= 1;
  EXPECT_FALSE(verify_invite_mac(s2, id, msg, tag));

  Bytes b64(64, 7);
  // A bundle is exactly 64 bytes; one fewer or one more is refused.
  EXPECT_FALSE(bundle_from_slice(Bytes(63, 7)));
  EXPECT_FALSE(bundle_from_slice(Bytes(65, 7)));
  auto bundle = bundle_from_slice(b64);
  ASSERT_TRUE(bundle);
  auto back = bundle_to_bytes(*bundle);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), b64.begin()));
}

TEST(FirstContact, WireReader) {
  FirstContactWire w{random_id16(), 0, Bytes{0, 3, 9}, {}, {}};
  w.tag[5] = 200;
  std::string text = serialize_first_contact_wire(w);
  EXPECT_EQ(text.rfind("{\"invite_id\":[", 0), 0u);
  EXPECT_EQ(deserialize_first_contact_wire(text), w);
  std::string zeros16 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";
  std::string k32;
  for (int i = 0; i < 32; ++i) k32 += (i ? ",1" : "1");
  k32 = "[" + k32 + "]";
  // Cuts the final ",1]" and closes the array again, which leaves 31 numbers.
  std::string k31 = k32.substr(0, k32.size() - 3) + "]";
  struct Case {
    std::string json;
    bool ok;
  };
  // Objects read in any key order and with unknown keys, and an array needs its five elements in
  // order. An empty olm list is accepted here, as this reader checks the shape and not the Olm
  // content.
  const Case cases[] = {
      {"{\"redeemer_identity\":" + k32 + ",\"tag\":" + k32 +
           ",\"olm\":[],\"n\":0,\"invite_id\":" + zeros16 + "}",
       true},
      {"{\"x\":null,\"invite_id\":" + zeros16 + ",\"n\":0,\"olm\":[1],\"tag\":" + k32 +
           ",\"redeemer_identity\":" + k32 + "}",
       true},
      {"[" + zeros16 + ",0,[1,2]," + k32 + "," + k32 + "]", true},
      {"[" + zeros16 + ",0,[1,2]," + k31 + "," + k32 + "]", false},
      {"[" + zeros16 + ",0,[1,2]," + k32 + "," + k32 + "] []", false},
      {"[" + zeros16 + ",0,[1,2]," + k32 + "]", false},
      {"[" + zeros16 + ",0,[256]," + k32 + "," + k32 + "]", false},
      {"{\"invite_id\":" + zeros16 + ",\"n\":0,\"olm\":[1],\"tag\":" + k32 + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(deserialize_first_contact_wire(c.json).has_value(), c.ok);
  }
}

TEST(StateJson, FormsThatReadAndFormsThatDoNot) {
  struct Case {
    const char* json;
    std::optional<ConversationState> want;
  };
  // A state without data reads from its bare name or from an object with null as the value.
  // Degraded and RekeyRequired need a violation, so their bare names and a null are refused; the
  // violation itself may again take either form.
  const Case cases[] = {
      {"\"Established\"", ConversationState::of(StateKind::Established)},
      {"\"New\"", ConversationState::of(StateKind::New)},
      {"{\"InvitePending\":null}", ConversationState::of(StateKind::InvitePending)},
      {" { \"Degraded\" : \"CounterRegressed\" } ",
       ConversationState::degraded(Violation::CounterRegressed)},
      {"{\"RekeyRequired\":\"SafetyNumberMismatch\"}",
       ConversationState::rekey_required(Violation::SafetyNumberMismatch)},
      {"{\"RekeyRequired\":{\"SafetyNumberMismatch\":null}}",
       ConversationState::rekey_required(Violation::SafetyNumberMismatch)},
      {"\"Degraded\"", std::nullopt},
      {"\"RekeyRequired\"", std::nullopt},
      {"{\"Degraded\":null}", std::nullopt},
      {"\"Verified\"", std::nullopt},
      {"{\"Degraded\":\"Oops\"}", std::nullopt},
      {"{\"Degraded\":\"CounterRegressed\",\"New\":null}", std::nullopt},
      {"{\"Established\":1}", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = codec::decode<ConversationState>(c.json);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(codec::encode(ConversationState::rekey_required(Violation::SafetyNumberMismatch)),
            "{\"RekeyRequired\":\"SafetyNumberMismatch\"}");
  EXPECT_EQ(codec::encode(ConversationState::of(StateKind::EstablishedVerified)),
            "\"EstablishedVerified\"");
  // Relies on the violations being numbered from 0 without gaps up to kViolationCount, so that a
  // newly added one is covered without a change here.
  for (int i = 0; i < kViolationCount; ++i) {
    auto v = static_cast<Violation>(i);
    auto s = ConversationState::degraded(v);
    EXPECT_EQ(codec::decode<ConversationState>(codec::encode(s)), s);
  }
}

TEST(StateJson, TrustFields) {
  codec::Writer w;
  w.begin_object();
  // serialize_trust_field supplies the key "trust" itself, while write_trust_state_field takes the
  // key from the caller.
  serialize_trust_field(w, TrustState::RekeyRequired);
  write_trust_state_field(w, "other", TrustState::EncryptedVerified);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"trust\":\"rekey-required\",\"other\":\"encrypted-verified\"}");
  EXPECT_EQ(codec::encode(TrustState::EncryptedUnverified), "\"encrypted-unverified\"");
  EXPECT_EQ(codec::decode<TrustState>("\"degraded\""), TrustState::Degraded);
  // Trust names are lower case with hyphens and matched by exact case, unlike the conversation
  // states, which are written as "Degraded" and the like.
  EXPECT_FALSE(codec::decode<TrustState>("\"Degraded\""));
}

TEST(SessionError, TextsOfEveryKind) {
  using K = SessionErrorKind;
  struct Case {
    SessionError error;
    std::string_view text;
  };
  // The violation appears in the text for a degraded conversation; in the session creation and
  // encryption errors it is set but not shown, and their detail string is appended instead. The
  // detail "{}" must be printed as it stands and not be taken for a format placeholder.
  const Case cases[] = {
      {SessionError::of(K::SendingBlocked), "sending is blocked by the conversation's trust state"},
      {SessionError::of(K::ExpectedPreKey), "expected an Olm pre-key message for first contact"},
      {SessionError::of(K::ExpectedAppFrame), "expected an application message frame"},
      {SessionError::of(K::MalformedWire), "malformed wire bytes"},
      {SessionError::of(K::AnchorMismatch),
       "rekey bundle identity does not match the trusted peer identity (anchor check failed)"},
      {SessionError::degraded(Violation::CounterGapTooLarge),
       "conversation degraded: CounterGapTooLarge"},
      {SessionError{K::SessionCreation, Violation::IllegalTransition, "bad key"},
       "olm (zelk): creating the session failed: bad key"},
      {SessionError{K::Encryption, Violation::IllegalTransition, "{}"},
       "olm (zelk): encryption failed: {}"},
      {SessionError::of(K::NotDecrypted),
       "the message does not decrypt in this conversation's session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_session_error(c.error), c.text);
  }

  // An invite error that wraps a session error shows that error's own text without adding a
  // prefix.
  const struct {
    InviteError error;
    std::string_view text;
  } invite_cases[] = {
      {InviteError::from(SessionError::of(K::MalformedWire)), "malformed wire bytes"},
      {InviteError::of(InviteErrorKind::NoPendingInvite),
       "no pending invite with that id (already consumed, cancelled, or never existed)"},
      {InviteError::of(InviteErrorKind::BadInviteMac),
       "first-contact authentication failed (bad invite-secret MAC)"},
      {InviteError::of(InviteErrorKind::NotPreKey),
       "expected an Olm pre-key message for first contact"},
  };
  for (const auto& c : invite_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_invite_error(c.error), c.text);
  }
}

}  // namespace
}  // namespace zelk::session
