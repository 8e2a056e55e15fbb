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

struct TextCase {
  CoreError error;
  CoreErrorKind kind;
  std::string text;
};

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
    EXPECT_EQ(is_wrapping(c.error.kind()), c.kind <= CoreErrorKind::Invite);
  }
}

TEST(CoreError, AWrappingKindHoldsTheErrorItWraps) {
  const store::StoreError store_error = store::StoreError::backend("disk is full");
  const CoreError wrapped(store_error);
  ASSERT_NE(wrapped.wrapped<store::StoreError>(), nullptr);
  EXPECT_EQ(*wrapped.wrapped<store::StoreError>(), store_error);
  EXPECT_EQ(wrapped.wrapped<transport::TransportError>(), nullptr);

  const CoreError own(CoreErrorKind::MalformedData);
  EXPECT_EQ(own.wrapped<store::StoreError>(), nullptr);
  EXPECT_EQ(own.wrapped<SessionError>(), nullptr);

  // Errors compare by what they carry.
  EXPECT_EQ(wrapped, CoreError(store::StoreError::backend("disk is full")));
  EXPECT_NE(wrapped, CoreError(store::StoreError::backend("disk I/O error")));
  EXPECT_NE(own, CoreError(CoreErrorKind::NotAuthorized));
}

TEST(CoreError, FailReturnsTheErrorInPlace) {
  auto own = []() -> std::expected<int, CoreError> { return fail(CoreErrorKind::NotAuthorized); };
  ASSERT_FALSE(own());
  EXPECT_EQ(own().error(), CoreError(CoreErrorKind::NotAuthorized));
  auto lower = []() -> std::expected<int, CoreError> {
    return fail(SessionError::of(SessionErrorKind::MalformedWire));
  };
  ASSERT_FALSE(lower());
  EXPECT_EQ(lower().error().kind(), CoreErrorKind::Session);
}

}  // namespace
}  // namespace zelk::app
