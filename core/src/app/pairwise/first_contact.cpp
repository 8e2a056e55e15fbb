#include "app/pairwise/first_contact.h"

#include <array>
#include <optional>
#include <utility>

#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "session/first_contact.h"
#include "session/invite_mac.h"
#include "session/olm_wire.h"
#include "transport/envelope.h"

namespace zelk::app {
namespace {

// The first application frame of every first contact; the inviter shows it as a text.
constexpr std::array<std::uint8_t, 2> kFirstPayload = {'h', 'i'};

// accept_first_contact, and when `expected_inviter` is given, the refusal of a bundle published
// by anyone else, made before anything is sent to it. With OwnLinks::Refuse a bundle of this
// device's own identity is refused (NotAuthorized) before anything is sent.
std::expected<RedeemedInvite, CoreError> redeem_first_contact(
    App& app, std::string_view link, const std::optional<Key32>& expected_inviter,
    OwnLinks own_links) {
  auto invite = parse_invite_link(link);
  if (!invite) return fail(CoreErrorKind::MalformedInviteLink);
  const Id16 conversation_id = invite->conversation_id;
  // The id comes from the link's author; taking it over would replace what this device has.
  if (app.conversations.contains(conversation_id) || app.threads.contains(conversation_id)) {
    return fail(CoreErrorKind::MalformedData);
  }

  auto blob = app.transport.fetch_bootstrap(invite->invite_id);
  if (!blob) return fail(std::move(blob.error()));
  if (!blob->has_value()) return fail(CoreErrorKind::MalformedData);
  const std::optional<session::PrekeyBundle> bundle = session::bundle_from_slice(**blob);
  if (!bundle) return fail(CoreErrorKind::MalformedData);
  if (expected_inviter && bundle->identity_key != *expected_inviter) {
    return fail(CoreErrorKind::MalformedData);
  }
  if (own_links == OwnLinks::Refuse && bundle->identity_key == app.own_identity()) {
    return fail(CoreErrorKind::NotAuthorized);
  }

  session::PendingInvite pending;
  pending.bundle = *bundle;
  pending.invite_secret = invite->invite_secret.bytes;
  pending.conversation_id = conversation_id;
  pending.invite_id = invite->invite_id;
  auto sealed = session::seal_first_contact(app.account, pending, kFirstPayload);
  if (!sealed) return fail(std::move(sealed.error()));

  session::FirstContactWire wire;
  wire.invite_id = sealed->invite_id;
  wire.n = sealed->frame.n;
  wire.olm = session::olm_message_bytes(sealed->frame.message);
  wire.tag = sealed->tag;
  wire.redeemer_identity = sealed->redeemer_identity;
  const std::string text = session::serialize_first_contact_wire(wire);
  const transport::Envelope envelope = transport::envelope_for_payload(
      invite->invite_id, app.own_identity(), bundle->identity_key, transport::EnvelopeKind::Ctrl,
      Bytes(text.begin(), text.end()));
  if (auto posted = app.transport.post_envelope(envelope); !posted) {
    return fail(std::move(posted.error()));
  }

  app.conversations.put(conversation_id, std::move(sealed->conversation));
  if (auto saved = save_conversation(app, conversation_id); !saved) {
    return fail(std::move(saved.error()));
  }
  return RedeemedInvite{conversation_id, bundle->identity_key};
}

}  // namespace

std::expected<RedeemedInvite, CoreError> accept_first_contact(App& app, std::string_view link,
                                                              OwnLinks own_links) {
  return redeem_first_contact(app, link, std::nullopt, own_links);
}

std::expected<RedeemedInvite, CoreError> accept_first_contact_from(App& app, std::string_view link,
                                                                   const Key32& expected_inviter) {
  return redeem_first_contact(app, link, expected_inviter, OwnLinks::Accept);
}

}  // namespace zelk::app
