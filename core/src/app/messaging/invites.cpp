#include "app/messaging/invites.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "app/devices/mirroring.h"
#include "app/members.h"
#include "app/pairwise/first_contact.h"
#include "app/pairwise/share_links.h"
#include "app/persistence.h"
#include "base/hash.h"
#include "base/random.h"
#include "session/first_contact.h"

namespace zelk::app {
namespace {

// The nickname under which a thread already knows this identity (the first in thread_order),
// else none.
std::optional<std::string> known_nickname(const App& app, const Key32& identity) {
  for (const Id16& id : thread_order(app)) {
    const records::Thread* thread = app.threads.find(id);
    if (auto member = member_by_identity(thread->members, identity)) return member->nickname;
  }
  return std::nullopt;
}

// Names the invite a link carries without keeping its secret.
Id16 invite_digest(const InviteLink& link) {
  return blake2b_128({text_bytes("zelk-redeemed"), ByteView(link.invite_id.bytes),
                      ByteView(link.invite_secret.bytes)});
}

// The thread that an earlier redemption of the same invite made, while its conversation and
// the thread are still here. None for a link this device has not redeemed, and for another
// link that reuses the conversation's id, which the redemption then refuses.
std::expected<std::optional<Id16>, CoreError> earlier_redemption(App& app, const InviteLink& link) {
  if (!app.conversations.contains(link.conversation_id)) return std::nullopt;
  auto stored = load_redeemed_invite(app, link.conversation_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored || (*stored)->invite != invite_digest(link)) return std::nullopt;
  if (!app.threads.contains((*stored)->thread_id)) return std::nullopt;
  return (*stored)->thread_id;
}

// Written as soon as the conversation is stored, before its thread is made: should making the
// thread fail part-way, the same link still finds what the redemption made.
std::expected<void, CoreError> remember_redemption(App& app, const InviteLink& link,
                                                   const Id16& thread_id) {
  return save_redeemed_invite(app, link.conversation_id,
                              records::RedeemedInvite{invite_digest(link), thread_id});
}

std::expected<std::string, CoreError> redeem_group_link(App& app, const GroupLink& group,
                                                        const std::string& label) {
  auto embedded = parse_invite_link(group.invite_link);
  if (!embedded) return fail(CoreErrorKind::MalformedInviteLink);
  // Adding the inviter to a thread this device already has would let any link that names the
  // thread's id put its author among the members; the existing thread is left as it is. The
  // link that made the thread answers it again.
  if (app.threads.contains(group.thread_id)) {
    auto earlier = earlier_redemption(app, *embedded);
    if (!earlier) return fail(std::move(earlier.error()));
    if (*earlier != group.thread_id) return fail(CoreErrorKind::MalformedData);
    return id_to_hex(group.thread_id);
  }
  auto redeemed = accept_first_contact_from(app, group.invite_link, group.inviter);
  if (!redeemed) return fail(std::move(redeemed.error()));
  if (auto kept = remember_redemption(app, *embedded, group.thread_id); !kept) {
    return fail(std::move(kept.error()));
  }

  const Key32 identity = redeemed->inviter.is_zero() ? group.inviter : redeemed->inviter;
  const std::string nickname = known_nickname(app, identity).value_or(label);

  // The seat count is the link author's to choose; what it makes this device hold is not.
  records::Thread thread =
      new_group_thread(group.thread_id, group.name, std::min(group.seat_count, kLargestGroup));
  thread.relay_host = embedded->relay_host;
  roster_upsert(thread.members,
                records::Member{identity, nickname, redeemed->conversation_id, 0, false},
                seat_limit(thread.max_seats));
  app.threads.put(group.thread_id, std::move(thread));
  if (auto registered = register_thread(app, group.thread_id); !registered) {
    return fail(std::move(registered.error()));
  }
  return id_to_hex(group.thread_id);
}

}  // namespace

std::expected<InviteDto, CoreError> create_invite(App& app, const std::string& label,
                                                  std::string_view relay_host) {
  const Id16 conversation_id = random_id16();
  const session::PendingInvite pending =
      session::create_pending_invite(app.pending_invites, app.account, conversation_id);
  const std::array<std::uint8_t, 64> bundle = session::bundle_to_bytes(pending.bundle);
  if (auto uploaded = app.transport.put_bootstrap(pending.invite_id, bundle); !uploaded) {
    return fail(std::move(uploaded.error()));
  }

  app.threads.put(conversation_id, new_direct_thread(conversation_id, label));
  if (auto registered = register_thread(app, conversation_id); !registered) {
    return fail(std::move(registered.error()));
  }

  InviteDto dto;
  dto.id = id_to_hex(pending.invite_id);
  dto.link = SecretText(
      format_invite_link(InviteLink{std::string(relay_host), conversation_id, pending.invite_id,
                                    LinkSecret(pending.invite_secret)}));
  // One reading: the invite lives exactly kInviteLifetimeMs.
  dto.created_at = app.now_ms();
  dto.expires_at = dto.created_at + kInviteLifetimeMs;
  dto.label = label;
  dto.status = "pending";
  app.invites.insert_or_assign(dto.id, dto);
  if (auto saved = save_invitation(app, pending.invite_id); !saved) {
    return fail(std::move(saved.error()));
  }
  return dto;
}

void cancel_invite(App& app, std::string_view id_given) {
  // A copy: the caller may pass the listed invite's own key, which the erasing below frees.
  const std::string id(id_given);
  if (const std::optional<Id16> invite_id = hex_decode_16(id)) {
    app.pending_invites.remove(*invite_id);
    (void)app.transport.delete_bootstrap(*invite_id);
    // Listed under the lowercase form whatever case the caller used.
    app.invites.erase(id_to_hex(*invite_id));
    (void)save_invitation(app, *invite_id);
  }
  app.invites.erase(id);
}

std::expected<std::string, CoreError> redeem_invite(App& app, std::string_view link,
                                                    const std::string& label) {
  if (auto group = parse_group_link(link)) return redeem_group_link(app, *group, label);

  const auto parsed = parse_invite_link(link);
  if (parsed) {
    auto earlier = earlier_redemption(app, *parsed);
    if (!earlier) return fail(std::move(earlier.error()));
    if (*earlier == parsed->conversation_id) return id_to_hex(**earlier);
  }
  auto redeemed = accept_first_contact(app, link);
  if (!redeemed) return fail(std::move(redeemed.error()));
  const Id16 conversation_id = redeemed->conversation_id;
  if (auto kept = remember_redemption(app, *parsed, conversation_id); !kept) {
    return fail(std::move(kept.error()));
  }

  records::Thread thread = new_direct_thread(conversation_id, label);
  roster_upsert(thread.members,
                records::Member{redeemed->inviter, label, conversation_id, 0, false}, 1);
  app.threads.put(conversation_id, std::move(thread));
  if (auto registered = register_thread(app, conversation_id); !registered) {
    return fail(std::move(registered.error()));
  }
  if (auto announced = announce_devices(app, conversation_id); !announced) {
    return fail(std::move(announced.error()));
  }
  return id_to_hex(conversation_id);
}

}  // namespace zelk::app
