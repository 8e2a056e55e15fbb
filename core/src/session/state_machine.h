// The conversation state machine: six states, nine violations, ten events, and one pure
// transition function `step` holding the whole table. Also the four trust values the user sees
// and how they follow from a state. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace zelk::session {

enum class Violation : std::uint8_t {
  CounterRegressed,
  CounterGapTooLarge,
  DuplicateWithDifferentCiphertext,
  AuthenticationFailed,
  AckReferencesUnknownState,
  UnackedThresholdExceeded,
  SafetyNumberMismatch,
  FirstContactUnauthenticated,
  IllegalTransition,
};
inline constexpr int kViolationCount = 9;

// Soft violations degrade a conversation; hard ones require a re-key.
bool is_hard(Violation v);
// The variant's name, which is also its JSON string and its text in error messages.
std::string_view display_violation(Violation v);
std::optional<Violation> violation_from_name(std::string_view name);

enum class StateKind : std::uint8_t {
  New,
  InvitePending,
  Established,
  EstablishedVerified,
  Degraded,
  RekeyRequired,
};

struct ConversationState {
  StateKind kind = StateKind::Established;
  // Set exactly when kind is Degraded or RekeyRequired: the violation that caused it.
  Violation violation = Violation::IllegalTransition;

  static ConversationState of(StateKind k) { return {k, Violation::IllegalTransition}; }
  static ConversationState degraded(Violation v) { return {StateKind::Degraded, v}; }
  static ConversationState rekey_required(Violation v) { return {StateKind::RekeyRequired, v}; }
  bool carries_violation() const {
    return kind == StateKind::Degraded || kind == StateKind::RekeyRequired;
  }
  bool may_send() const {
    return kind == StateKind::Established || kind == StateKind::EstablishedVerified;
  }
  friend bool operator==(const ConversationState& a, const ConversationState& b) {
    return a.kind == b.kind && (!a.carries_violation() || a.violation == b.violation);
  }
};

std::string_view state_kind_name(StateKind k);

enum class EventKind : std::uint8_t {
  InviteCreated,
  InviteCancelled,
  DirectContact,
  InviteAccepted,
  FrameReceived,
  FrameSent,
  ViolationDetected,
  SafetyNumberChecked,
  SessionRebuilt,
  Reset,
};

struct FsmEvent {
  EventKind kind;
  Violation violation = Violation::IllegalTransition;  // ViolationDetected only
  bool matched = false;                                // SafetyNumberChecked only

  static FsmEvent of(EventKind k) { return {k}; }
  static FsmEvent violation_detected(Violation v) { return {EventKind::ViolationDetected, v}; }
  static FsmEvent safety_number_checked(bool m) {
    return {EventKind::SafetyNumberChecked, Violation::IllegalTransition, m};
  }
};

// Moves `state` to the next state; an event the state does not allow gives
// Degraded(IllegalTransition). Never fails.
void step(ConversationState& state, const FsmEvent& event);

enum class TrustState : std::uint8_t {
  EncryptedUnverified,
  EncryptedVerified,
  Degraded,
  RekeyRequired,
};

// "encrypted-unverified", "encrypted-verified", "degraded", "rekey-required".
std::string_view trust_text(TrustState t);
TrustState trust_of_state(const ConversationState& state);
// The worse of two trust values: rekey-required < degraded < encrypted-unverified < verified.
TrustState worse_trust(TrustState a, TrustState b);

}  // namespace zelk::session
