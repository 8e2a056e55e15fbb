/*
 * Pins the conversation state machine, the trust level derived from its state, and the safety
 * number of two identity keys. The transition test runs `step` on a fresh copy of a state for each
 * pair of state and event and compares the result as text. The violation test then checks which
 * violations only degrade a conversation and which demand a re-key. The safety number tests check
 * symmetry, format and one fixed answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/safety_number.h"
#include "session/state_machine.h"

namespace zelk::session {
namespace {

using K = StateKind;
using E = EventKind;
using V = Violation;

// The violation is part of the text, so the table comparison also catches a right state that
// carries the wrong violation.
std::string show(const ConversationState& s) {
  std::string out(state_kind_name(s.kind));
  if (s.carries_violation()) out += "(" + std::string(display_violation(s.violation)) + ")";
  return out;
}

// Every state against every event. Degraded and RekeyRequired enter with a violation of their
// own (w) so that "unchanged" and "replaced" can be told apart. Violation columns use one soft
// (CounterGapTooLarge) and one hard (AckReferencesUnknownState) violation; the classification of
// all nine is checked separately below.
TEST(Step, WholeTransitionTable) {
  // The order here gives the rows of `expected`, and the order of `events` gives its columns. A
  // new state or event needs its row or column at the same index, and the loop bounds 6 and 12
  // must follow.
  const ConversationState states[] = {
      ConversationState::of(K::New),
      ConversationState::of(K::InvitePending),
      ConversationState::of(K::Established),
      ConversationState::of(K::EstablishedVerified),
      ConversationState::degraded(V::CounterRegressed),
      ConversationState::rekey_required(V::AuthenticationFailed),
  };
  const FsmEvent events[] = {
      FsmEvent::of(E::InviteCreated),
      FsmEvent::of(E::InviteCancelled),
      FsmEvent::of(E::DirectContact),
      FsmEvent::of(E::InviteAccepted),
      FsmEvent::of(E::FrameReceived),
      FsmEvent::of(E::FrameSent),
      FsmEvent::violation_detected(V::CounterGapTooLarge),
      FsmEvent::violation_detected(V::AckReferencesUnknownState),
      FsmEvent::safety_number_checked(true),
      FsmEvent::safety_number_checked(false),
      FsmEvent::of(E::SessionRebuilt),
      FsmEvent::of(E::Reset),
  };
  // The result where a state has no transition for an event. It also replaces an earlier soft
  // violation: Degraded(CounterRegressed) that receives a frame becomes
  // Degraded(IllegalTransition).
  const std::string I = "Degraded(IllegalTransition)";
  // A second soft violation leaves Degraded with its first one, while a hard one raises it to
  // RekeyRequired. SessionRebuilt takes EstablishedVerified back to Established, so a verification
  // does not outlive the session it was made in. Reset leads to New from every row.
  const std::string expected[6][12] = {
      // New
      {"InvitePending", I, "Established", I, I, I, I, I, I, I, I, "New"},
      // InvitePending
      {I, "New", I, "Established", I, I, "Degraded(CounterGapTooLarge)",
       "RekeyRequired(AckReferencesUnknownState)", I, I, I, "New"},
      // Established
      {I, I, I, I, "Established", "Established", "Degraded(CounterGapTooLarge)",
       "RekeyRequired(AckReferencesUnknownState)", "EstablishedVerified",
       "RekeyRequired(SafetyNumberMismatch)", "Established", "New"},
      // EstablishedVerified
      {I, I, I, I, "EstablishedVerified", "EstablishedVerified", "Degraded(CounterGapTooLarge)",
       "RekeyRequired(AckReferencesUnknownState)", "EstablishedVerified",
       "RekeyRequired(SafetyNumberMismatch)", "Established", "New"},
      // Degraded(CounterRegressed)
      {I, I, I, I, I, I, "Degraded(CounterRegressed)", "RekeyRequired(AckReferencesUnknownState)",
       I, I, "Established", "New"},
      // RekeyRequired(AuthenticationFailed)
      {I, I, I, I, I, I, I, I, I, I, "Established", "New"},
  };
  for (std::size_t s = 0; s < 6; ++s) {
    for (std::size_t e = 0; e < 12; ++e) {
      SCOPED_TRACE(show(states[s]) + " event #" + std::to_string(e));
      // `step` changes the state in place, so each cell works on its own copy and no result leaks
      // into the next column.
      ConversationState state = states[s];
      step(state, events[e]);
      EXPECT_EQ(show(state), expected[s][e]);
    }
  }
}

TEST(Step, ViolationClasses) {
  struct Case {
    V v;
    bool hard;
  };
  const Case cases[] = {
      {V::CounterRegressed, false},
      {V::CounterGapTooLarge, false},
      {V::DuplicateWithDifferentCiphertext, true},
      {V::AuthenticationFailed, true},
      {V::AckReferencesUnknownState, true},
      {V::UnackedThresholdExceeded, false},
      {V::SafetyNumberMismatch, true},
      {V::FirstContactUnauthenticated, true},
      {V::IllegalTransition, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(display_violation(c.v)));
    // EstablishedVerified accepts soft and hard violations alike, so the state after the step
    // shows the class alone. From New, both kinds would end as an illegal transition.
    ConversationState s = ConversationState::of(K::EstablishedVerified);
    step(s, FsmEvent::violation_detected(c.v));
    EXPECT_EQ(s,
              c.hard ? ConversationState::rekey_required(c.v) : ConversationState::degraded(c.v));
    EXPECT_EQ(violation_from_name(display_violation(c.v)), c.v);
  }
  // A state's name is not a violation's name, and the match is case-sensitive.
  EXPECT_FALSE(violation_from_name("Degraded"));
  EXPECT_FALSE(violation_from_name("counterRegressed"));
}

TEST(Trust, OfStateAndWorst) {
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::of(K::New))), "encrypted-unverified");
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::of(K::InvitePending))),
            "encrypted-unverified");
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::of(K::Established))),
            "encrypted-unverified");
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::of(K::EstablishedVerified))),
            "encrypted-verified");
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::degraded(V::CounterRegressed))),
            "degraded");
  EXPECT_EQ(trust_text(trust_of_state(ConversationState::rekey_required(V::SafetyNumberMismatch))),
            "rekey-required");
  // Listed from worst to best, so the smaller index is the worse trust. For i = 3 and j = 1 the
  // expected result is order[1], Degraded; running all 16 pairs also covers both argument orders
  // and equal arguments.
  const TrustState order[] = {TrustState::RekeyRequired, TrustState::Degraded,
                              TrustState::EncryptedUnverified, TrustState::EncryptedVerified};
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j)
      EXPECT_EQ(worse_trust(order[i], order[j]), order[std::min(i, j)]);
}

// Sets the first byte apart from the rest, so a pair can differ at once or only later. The first
// pair below ties on byte 0 and is told apart by byte 1 (1 against 2).
Key32 key_of(std::uint8_t fill, std::uint8_t first) {
  Key32 k;
  k.bytes.fill(fill);
  k.bytes[0] = first;
  return k;
}

TEST(SafetyNumber, SymmetricAndWellFormed) {
  const Key32 pairs[][2] = {
      {key_of(1, 0), key_of(2, 0)},
      {key_of(0xff, 0x80), key_of(0x00, 0x7f)},  // byte order is unsigned
      {key_of(7, 7), key_of(7, 7)},
  };
  for (const auto& p : pairs) {
    std::string ab = compute_safety_number(p[0], p[1]);
    EXPECT_EQ(ab, compute_safety_number(p[1], p[0]));
    // Twelve groups of five digits and eleven spaces between them: 60 + 11 = 71.
    ASSERT_EQ(ab.size(), 71u);
    for (std::size_t i = 0; i < ab.size(); ++i) {
      // Index 5 is the first space, then 11, and so on up to 65. The last group ends at index 70,
      // so no space trails.
      if ((i + 1) % 6 == 0)
        EXPECT_EQ(ab[i], ' ') << i;
      else
        EXPECT_TRUE(ab[i] >= '0' && ab[i] <= '9') << i;
    }
  }
  EXPECT_NE(compute_safety_number(pairs[0][0], pairs[0][1]),
            compute_safety_number(pairs[1][0], pairs[1][1]));
}

// Computed independently with Python: the keys 00..1f and 20..3f, BLAKE2b-512 over the label
// and both keys, twelve 40-bit big-endian groups modulo 100000.
TEST(SafetyNumber, KnownAnswer) {
  Key32 a, b;
  for (std::size_t i = 0; i < 32; ++i) {
    a.bytes[i] = static_cast<std::uint8_t>(i);
    b.bytes[i] = static_cast<std::uint8_t>(32 + i);
  }
  // The keys go in the reverse of the order listed above, so the fixed digits also hold the
  // function to ignoring argument order.
  EXPECT_EQ(compute_safety_number(b, a),
            "98114 12402 10088 29558 40168 21270 38525 91181 86689 58734 30812 18704");
}

}  // namespace
}  // namespace zelk::session
