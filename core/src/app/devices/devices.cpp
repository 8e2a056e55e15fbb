#include "app/devices/devices.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/groups/groups.h"
#include "app/members.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "app/trust/verification.h"
#include "base/hash.h"

namespace zelk::app {

Id16 self_thread_id(const App& app) {
  return blake2b_128({text_bytes("zelk-self"), ByteView(app.meta.user_id.bytes)});
}

bool is_own_device(const App& app, const Key32& identity) {
  const records::Thread* self = app.threads.find(self_thread_id(app));
  return self != nullptr && find_member(self->members, identity);
}

Id16 ensure_self_thread(App& app) {
  const Id16 id = self_thread_id(app);
  if (!app.threads.contains(id)) {
    records::Thread self = new_group_thread(id, std::string(kSelfThreadName), kSelfThreadSeats);
    self.is_self = true;
    app.threads.put(id, std::move(self));
  }
  return id;
}

std::expected<std::string, CoreError> create_device_link(App& app, const std::string& label,
                                                         std::string_view relay_host) {
  const Id16 self_id = ensure_self_thread(app);
  auto invite = issue_ticket_invite(app, Ticket{self_id, label});
  if (!invite) return fail(std::move(invite.error()));
  if (auto registered = register_thread(app, self_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return format_device_link(app.meta.user_id.span(), invite_link_of(relay_host, *invite));
}

std::expected<std::string, CoreError> redeem_device_link(App& app, std::string_view code,
                                                         const std::string& label) {
  auto parsed = parse_device_link(code);
  if (!parsed) return fail(CoreErrorKind::MalformedInviteLink);
  // The user id is taken over only once the code has proved good: a code that fails must not
  // move this device into another user's self thread.
  // A code this device made itself would link the device to itself: refused before any
  // request while its invite is open here, and by the bundle's identity otherwise.
  auto invite = parse_invite_link(parsed->invite_link);
  if (invite && (app.pending_invites.contains(invite->invite_id) ||
                 app.tickets.contains(invite->invite_id))) {
    return fail(CoreErrorKind::NotAuthorized);
  }
  // The same code again, once it has linked this device: the device it linked to, as the first
  // time, with no request (its invite is used up by then).
  if (invite && app.meta.user_id.bytes == parsed->user_id &&
      app.conversations.contains(invite->conversation_id)) {
    if (const records::Thread* self = app.threads.find(self_thread_id(app))) {
      const auto linked =
          std::ranges::find(self->members, invite->conversation_id, &records::Member::leg);
      if (linked != self->members.end()) return hex_encode_32(linked->identity);
    }
  }
  auto redeemed = accept_first_contact(app, parsed->invite_link, OwnLinks::Refuse);
  if (!redeemed) return fail(std::move(redeemed.error()));

  app.meta.user_id.bytes = parsed->user_id;
  const Id16 self_id = ensure_self_thread(app);
  if (records::Thread* self = app.threads.edit(self_id)) {
    roster_upsert(self->members,
                  records::Member{redeemed->inviter, label, redeemed->conversation_id, 0, false},
                  seat_limit(self->max_seats));
  }
  // Also stores the account with its new user id. Should that fail, the self thread stays
  // marked unsaved, and poll writes it.
  if (auto registered = register_thread(app, self_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return hex_encode_32(redeemed->inviter);
}

std::vector<MemberDto> list_devices(const App& app) {
  auto devices = group_members(app, id_to_hex(self_thread_id(app)));
  if (!devices) return {};
  return std::move(*devices);
}

std::expected<session::TrustState, CoreError> verify_device(App& app, std::string_view device,
                                                            bool matched) {
  return verify_member(app, id_to_hex(self_thread_id(app)), device, matched);
}

std::expected<void, CoreError> rename_device(App& app, std::string_view device,
                                             std::string_view name) {
  return rename_member(app, id_to_hex(self_thread_id(app)), device, name);
}

std::expected<void, CoreError> unlink_device(App& app, std::string_view device) {
  const std::optional<Key32> identity = hex_decode_32(device);
  if (!identity) return fail(CoreErrorKind::MalformedData);
  const Id16 self_id = self_thread_id(app);
  const records::Thread* self = app.threads.find(self_id);
  if (self == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  const std::optional<records::Member> found = member_by_identity(self->members, *identity);
  if (!found) return fail(CoreErrorKind::NoSuchConversation);
  const Id16 leg = found->leg;

  app.conversations.erase(leg);
  delete_erased(app);
  if (records::Thread* edited = app.threads.edit(self_id)) {
    std::erase_if(edited->members,
                  [&leg](const records::Member& member) { return member.leg == leg; });
  }
  return save_thread_and_conversations(app, self_id);
}

}  // namespace zelk::app
