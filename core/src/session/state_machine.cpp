/*
 * Holds the transition table of a conversation and the trust value derived from its state. step
 * passes the current state and an event to next_state and stores the result. Violations are sorted
 * by is_hard, which decides between Degraded and RekeyRequired. The name tables are indexed
 * directly by enum value, so their order must follow the enums in the header.
 */
#include "session/state_machine.h"

#include <array>

namespace zelk::session {
namespace {

constexpr std::array<std::string_view, kViolationCount> kViolationNames = {
    "CounterRegressed",     "CounterGapTooLarge",          "DuplicateWithDifferentCiphertext",
    "AuthenticationFailed", "AckReferencesUnknownState",   "UnackedThresholdExceeded",
    "SafetyNumberMismatch", "FirstContactUnauthenticated", "IllegalTransition",
};

constexpr std::array<std::string_view, 6> kStateNames = {
    "New", "InvitePending", "Established", "EstablishedVerified", "Degraded", "RekeyRequired",
};

constexpr std::array<std::string_view, 4> kTrustTexts = {
    "encrypted-unverified",
    "encrypted-verified",
    "degraded",
    "rekey-required",
};

ConversationState illegal() {
  return ConversationState::degraded(Violation::IllegalTransition);
}

// V(v): a soft violation degrades, a hard one requires a re-key.
ConversationState on_violation(Violation v) {
  // For example, CounterRegressed is soft and gives Degraded(CounterRegressed), while
  // AuthenticationFailed gives RekeyRequired(AuthenticationFailed).
  return is_hard(v) ? ConversationState::rekey_required(v) : ConversationState::degraded(v);
}

ConversationState next_state(const ConversationState& s, const FsmEvent& e) {
  using K = StateKind;
  using E = EventKind;
  // Reset returns every state to New; SessionRebuilt brings all but the first two states back
  // to Established (and drops a verification).
  if (e.kind == E::Reset) return ConversationState::of(K::New);
  switch (s.kind) {
    case K::New:
      if (e.kind == E::InviteCreated) return ConversationState::of(K::InvitePending);
      if (e.kind == E::DirectContact) return ConversationState::of(K::Established);
      return illegal();
    case K::InvitePending:
      if (e.kind == E::InviteCancelled) return ConversationState::of(K::New);
      if (e.kind == E::InviteAccepted) return ConversationState::of(K::Established);
      if (e.kind == E::ViolationDetected) return on_violation(e.violation);
      return illegal();
    case K::Established:
    case K::EstablishedVerified:
      switch (e.kind) {
        case E::FrameReceived:
        case E::FrameSent:
          // Traffic returns the state as it was, so a verified conversation stays verified.
          return s;
        case E::ViolationDetected:
          return on_violation(e.violation);
        case E::SafetyNumberChecked:
          // This also applies when already verified: a later mismatch moves the conversation to
          // RekeyRequired.
          return e.matched ? ConversationState::of(K::EstablishedVerified)
                           : ConversationState::rekey_required(Violation::SafetyNumberMismatch);
        case E::SessionRebuilt:
          return ConversationState::of(K::Established);
        default:
          return illegal();
      }
    case K::Degraded:
      // A further soft violation keeps the first cause, a hard one escalates with its own.
      // Degraded(CounterGapTooLarge) stays so on CounterRegressed, but becomes
      // RekeyRequired(AuthenticationFailed) on AuthenticationFailed.
      if (e.kind == E::ViolationDetected)
        return is_hard(e.violation) ? ConversationState::rekey_required(e.violation) : s;
      if (e.kind == E::SessionRebuilt) return ConversationState::of(K::Established);
      return illegal();
    case K::RekeyRequired:
      if (e.kind == E::SessionRebuilt) return ConversationState::of(K::Established);
      return illegal();
  }
  // Reached only when kind holds a value outside the enum.
  return illegal();
}

}  // namespace

bool is_hard(Violation v) {
  switch (v) {
    case Violation::CounterRegressed:
    case Violation::CounterGapTooLarge:
    case Violation::UnackedThresholdExceeded:
    case Violation::IllegalTransition:
      return false;
    // A violation added to the enum counts as hard until it is listed above.
    default:
      return true;
  }
}

std::string_view display_violation(Violation v) {
  return kViolationNames[static_cast<std::size_t>(v)];
}

std::optional<Violation> violation_from_name(std::string_view name) {
  // The match is exact and case-sensitive, and the index found is the enum value.
  for (std::size_t i = 0; i < kViolationNames.size(); ++i)
    if (kViolationNames[i] == name) return static_cast<Violation>(i);
  return std::nullopt;
}

std::string_view state_kind_name(StateKind k) {
  return kStateNames[static_cast<std::size_t>(k)];
}

void step(ConversationState& state, const FsmEvent& event) {
  state = next_state(state, event);
}

std::string_view trust_text(TrustState t) {
  return kTrustTexts[static_cast<std::size_t>(t)];
}

TrustState trust_of_state(const ConversationState& state) {
  switch (state.kind) {
    case StateKind::EstablishedVerified:
      return TrustState::EncryptedVerified;
    case StateKind::Degraded:
      return TrustState::Degraded;
    case StateKind::RekeyRequired:
      return TrustState::RekeyRequired;
    // New, InvitePending and Established all show as unverified.
    default:
      return TrustState::EncryptedUnverified;
  }
}

TrustState worse_trust(TrustState a, TrustState b) {
  // Rank from worst (0) to best (3).
  auto rank = [](TrustState t) {
    // With no default label, compilers can warn when a new trust value has no rank.
    switch (t) {
      case TrustState::RekeyRequired:
        return 0;
      case TrustState::Degraded:
        return 1;
      case TrustState::EncryptedUnverified:
        return 2;
      case TrustState::EncryptedVerified:
        return 3;
    }
    // A value outside the enum ranks as the worst.
    return 0;
  };
  // The lower rank wins: Degraded (1) against EncryptedVerified (3) gives Degraded.
  return rank(a) <= rank(b) ? a : b;
}

}  // namespace zelk::session
