/*
 * Writes and reads conversation states and trust values as JSON. Names and trust texts are written
 * through the state machine's own functions, while reading maps the text back to an enum value and
 * refuses unknown ones. A state that carries a violation hands that part to the Violation codec.
 */
#include "session/state_json.h"

#include <array>

namespace zelk {

namespace session {

void write_trust_state_field(codec::Writer& w, std::string_view key, TrustState trust) {
  w.key(key);
  codec::Json<TrustState>::write(w, trust);
}

void serialize_trust_field(codec::Writer& w, TrustState trust) {
  write_trust_state_field(w, "trust", trust);
}

}  // namespace session

namespace codec {

using session::ConversationState;
using session::StateKind;

void Json<ConversationState>::write(Writer& w, const ConversationState& s) {
  if (!s.carries_violation()) return w.string(session::state_kind_name(s.kind));
  w.begin_object();
  w.key(session::state_kind_name(s.kind));
  Json<session::Violation>::write(w, s.violation);
  w.end_object();
}

Status Json<ConversationState>::read(Reader& r, ConversationState& out) {
  // Must keep the order of StateKind, because the index found here is cast to that enum.
  static constexpr std::array<std::string_view, 6> kNames = {
      "New", "InvitePending", "Established", "EstablishedVerified", "Degraded", "RekeyRequired"};
  Tagged tag;
  if (auto st = begin_tagged(r, tag, "enum ConversationState"); !st) return st;
  // The table size, 6, stands for "not found"; a match overwrites it.
  std::size_t index = kNames.size();
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == tag.name) index = i;
  if (index == kNames.size()) return std::unexpected(unknown_variant(r, kNames));
  const auto kind = static_cast<StateKind>(index);
  const bool needs_violation = kind == StateKind::Degraded || kind == StateKind::RekeyRequired;
  // The violation starts as IllegalTransition and is replaced below only for Degraded and
  // RekeyRequired. If a later step fails, out has already changed, so callers must not use it
  // after an error.
  out = ConversationState::of(kind);
  if (needs_violation) {
    // "Degraded" alone does not say what went wrong, so it is refused.
    if (!tag.has_data)
      return std::unexpected(
          r.error_at_last(JsonErrorKind::InvalidType, "unit variant, expected newtype variant"));
    if (auto st = Json<session::Violation>::read(r, out.violation); !st) return st;
  } else if (tag.has_data) {
    // A state without a violation may also come with data, but that data must be null.
    if (auto st = r.read_null("unit variant"); !st) return st;
  }
  return end_tagged(r, tag);
}

void Json<session::TrustState>::write(Writer& w, session::TrustState t) {
  w.string(session::trust_text(t));
}

Status Json<session::TrustState>::read(Reader& r, session::TrustState& out) {
  std::string_view text;
  if (auto st = r.read_string_view(text, "a trust value"); !st) return st;
  // Comparing with trust_text ties reading to what write produces. The bound 4 must match the
  // number of TrustState values, since trust_text indexes a table without a check.
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto t = static_cast<session::TrustState>(i);
    if (session::trust_text(t) == text) {
      out = t;
      return {};
    }
  }
  // Used only to list the accepted values in the error.
  static constexpr std::array<std::string_view, 4> kTexts = {
      "encrypted-unverified", "encrypted-verified", "degraded", "rekey-required"};
  return std::unexpected(unknown_variant(r, kTexts));
}

}  // namespace codec
}  // namespace zelk
