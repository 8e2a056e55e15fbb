// CoreError: the one table of its display texts (the engine's own four, and the wrapped errors'
// texts passed through unchanged), its kinds, and what a wrapping kind must carry. The other
// engine tests compare errors by value and never spell out these texts again.
#include "app/core_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/invite_error.h"
#include "session/session_error.h"
#include "store/store_error.h"
#include "transport/transport_error.h"

namespace zelk::app {
namespace {

using session::InviteError;
using session::InviteErrorKind;
using session::SessionError;
using session::SessionErrorKind;

// One row of the table: an error, the kind it must report and the text it must show. The kind
// stands apart from the text because the text doesn't settle it: NotPreKey inside an InviteError
// and ExpectedPreKey inside a SessionError show the same sentence but must report Invite and
// Session.
struct TextCase {
  CoreError error;
  CoreErrorKind kind;
  std::string text;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for the loop that walks it. The row with ExpectedAppFrame nests two levels, a SessionError in an
// InviteError in a CoreError: the kind must come from the outer wrapper (Invite), the text from
// the innermost error.
const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {CoreError(CoreErrorKind::NoSuchConversation), CoreErrorKind::NoSuchConversation,
       "no such conversation"},
      {CoreError(CoreErrorKind::MalformedInviteLink), CoreErrorKind::MalformedInviteLink,
       "malformed invite link"},
      {CoreError(CoreErrorKind::MalformedData), CoreErrorKind::MalformedData,
       "malformed stored/received data"},
      {CoreError(CoreErrorKind::NotAuthorized), CoreErrorKind::NotAuthorized,
       "not authorized for this action"},
      {CoreError(store::StoreError::backend("disk is full")), CoreErrorKind::Store,
       "store backend error: disk is full"},
      {CoreError(store::StoreError::decrypt()), CoreErrorKind::Store,
       "at-rest decryption failed (wrong key or corrupt/tampered data)"},
      {CoreError(transport::TransportError::backend("Couldn't connect to server")),
       CoreErrorKind::Transport, "transport backend error: Couldn't connect to server"},
      {CoreError(transport::TransportError::decode("bad base64")), CoreErrorKind::Transport,
       "envelope decode error: bad base64"},
      {CoreError(SessionError::of(SessionErrorKind::SendingBlocked)), CoreErrorKind::Session,
       "sending is blocked by the conversation's trust state"},
      {CoreError(InviteError::from(SessionError::of(SessionErrorKind::ExpectedAppFrame))),
       CoreErrorKind::Invite, "expected an application message frame"},
      {CoreError(InviteError::of(InviteErrorKind::NotPreKey)), CoreErrorKind::Invite,
       "expected an Olm pre-key message for first contact"},
      {CoreError(SessionError::of(SessionErrorKind::ExpectedPreKey)), CoreErrorKind::Session,
       "expected an Olm pre-key message for first contact"},
  };
  return cases;
}

TEST(CoreError, TextsAndKinds) {
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(display_core_error(c.error), c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Rests on the order of the enum: kinds that wrap must stand no later than Invite, the
    // engine's own four after it. Store gives true on both sides, MalformedData false. A new
    // wrapping kind placed after Invite would fail here once it has a row.
    EXPECT_EQ(is_wrapping(c.error.kind()), c.kind <= CoreErrorKind::Invite);
  }
}

TEST(CoreError, AWrappingKindHoldsTheErrorItWraps) {
  const store::StoreError store_error = store::StoreError::backend("disk is full");
  const CoreError wrapped(store_error);
  // ASSERT rather than EXPECT, because the next check dereferences this pointer.
  ASSERT_NE(wrapped.wrapped<store::StoreError>(), nullptr);
  EXPECT_EQ(*wrapped.wrapped<store::StoreError>(), store_error);
  // Asking for a type other than the one held must give null, so a caller can probe for one lower
  // error after another.
  EXPECT_EQ(wrapped.wrapped<transport::TransportError>(), nullptr);

  // An own kind carries no lower error, so the lookup must be null whichever type is asked for.
  const CoreError own(CoreErrorKind::MalformedData);
  EXPECT_EQ(own.wrapped<store::StoreError>(), nullptr);
  EXPECT_EQ(own.wrapped<SessionError>(), nullptr);

  // Errors compare by what they carry.
  EXPECT_EQ(wrapped, CoreError(store::StoreError::backend("disk is full")));
  // Both sides are of kind Store and differ only in the detail text, so a comparison of kinds
  // alone would fail here.
  EXPECT_NE(wrapped, CoreError(store::StoreError::backend("disk I/O error")));
  EXPECT_NE(own, CoreError(CoreErrorKind::NotAuthorized));
}

TEST(CoreError, FailReturnsTheErrorInPlace) {
  // The declared return type matters: it makes the result of fail() convert to std::expected as it
  // would in engine code. With a deduced type the lambda would return whatever fail() gives, and
  // the conversion would go untested.
  auto own = []() -> std::expected<int, CoreError> { return fail(CoreErrorKind::NotAuthorized); };
  // Must stop the test on failure, since error() on an expected that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(own());
  EXPECT_EQ(own().error(), CoreError(CoreErrorKind::NotAuthorized));
  // Here fail() gets a lower layer's error and no kind; Session must follow from the type of the
  // argument.
  auto lower = []() -> std::expected<int, CoreError> {
    return fail(SessionError::of(SessionErrorKind::MalformedWire));
  };
  ASSERT_FALSE(lower());
  EXPECT_EQ(lower().error().kind(), CoreErrorKind::Session);
}

// Whose a failure is: only the store and the relay failing or refusing this device as a whole
// are the device's own; a recipient's inbox refusing and everything a peer sent are the peer's.
TEST(CoreError, FaultOfTellsTheDevicesOwnFailuresFromAPeers) {
  using transport::TransportError;
  // The same address in every refused row, so the path can't be what decides the fault. Only the
  // status and the relay's reason, the second argument, vary in a way that matters: 507 with
  // "inbox full" or "too many inboxes" is the peer's, while 507 with "relay full" or an empty
  // reason is the device's own.
  const std::string url = "http://relay/inbox/ab: status code ";
  const struct {
    // Labels the row in a failure's trace, as the table holds no expected text that could name it.
    const char* what;
    CoreError error;
    Fault fault;
  } cases[] = {
      {"the store failing", CoreError(store::StoreError::backend("disk is full")), Fault::Own},
      {"the relay unreachable", CoreError(TransportError::backend("Couldn't connect")), Fault::Own},
      {"a body that does not read", CoreError(TransportError::decode("bad base64")), Fault::Own},
      {"the relay failing", CoreError(TransportError::refused(500, "", url + "500")), Fault::Own},
      {"the token refused", CoreError(TransportError::refused(401, "", url + "401")), Fault::Own},
      {"the relay full", CoreError(TransportError::refused(507, "relay full", url)), Fault::Own},
      {"the own share spent", CoreError(TransportError::refused(507, "sender quota full", url)),
       Fault::Own},
      {"the bootstrap area full",
       CoreError(TransportError::refused(507, "bootstrap area full", url)), Fault::Own},
      {"a 507 without a reason", CoreError(TransportError::refused(507, "", url)), Fault::Own},
      {"a peer's inbox full", CoreError(TransportError::refused(507, "inbox full", url)),
       Fault::Peer},
      {"a peer's inbox new past the relay's count",
       CoreError(TransportError::refused(507, "too many inboxes", url)), Fault::Peer},
      {"a body a peer made too large", CoreError(TransportError::refused(413, "", url + "413")),
       Fault::Peer},
      {"a link's blob gone", CoreError(TransportError::refused(404, "", url + "404")), Fault::Peer},
      {"a conversation that may not send",
       CoreError(SessionError::of(SessionErrorKind::SendingBlocked)), Fault::Peer},
      {"a refused first contact", CoreError(InviteError::of(InviteErrorKind::NotPreKey)),
       Fault::Peer},
      {"a malformed link", CoreError(CoreErrorKind::MalformedInviteLink), Fault::Peer},
      {"malformed data", CoreError(CoreErrorKind::MalformedData), Fault::Peer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fault_of(c.error), c.fault);
  }
}

}  // namespace
}  // namespace zelk::app
