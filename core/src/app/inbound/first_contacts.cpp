#include "app/inbound/first_contacts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/devices/mirroring.h"
#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "session/first_contact.h"
#include "session/olm_wire.h"

namespace zelk::app {
namespace {

// A first contact that opened: the new conversation with its first payload.
struct OpenedContact {
  Id16 conversation_id;
  session::InboundConversation inbound;
  std::uint64_t n = 0;  // the counter the wire names for the first frame
  Key32 redeemer;
};

bool is_expired(const App& app, const Id16& invite_id) {
  auto listed = app.invites.find(id_to_hex(invite_id));
  return listed != app.invites.end() && app.now_ms() > listed->second.expires_at;
}

// Reads and opens one envelope as the first contact of `invite_id`; none when it is not one or
// open_first_contact refuses it (the invite then stays pending).
std::optional<OpenedContact> open_envelope_as_contact(App& app, const Id16& invite_id,
                                                      const transport::Envelope& envelope) {
  const std::string_view text(reinterpret_cast<const char*>(envelope.ciphertext.data()),
                              envelope.ciphertext.size());
  auto wire = session::deserialize_first_contact_wire(text);
  if (!wire) return std::nullopt;
  // An invite made for one identity travels through other members' hands; anyone else who saw
  // its link stays out, and the invite stays open for the one it was made for. Opening checks
  // that the claimed identity is the session's, so the claim is safe to compare here.
  if (auto ticket = app.tickets.find(invite_id);
      ticket != app.tickets.end() && ticket->second.identity &&
      *ticket->second.identity != wire->redeemer_identity) {
    return std::nullopt;
  }
  auto message = session::parse_olm_message(wire->olm);
  if (!message) return std::nullopt;
  const session::PendingEntry* entry = app.pending_invites.find(invite_id);
  if (entry == nullptr) return std::nullopt;
  const Id16 conversation_id = entry->conversation_id;

  // Opened as a contact for the route's invite, whatever invite the wire names: the MAC binds
  // the message to that invite's id and secret.
  const session::ReceivedFirstContact received{invite_id, std::move(*message),
                                               Bytes(wire->tag.begin(), wire->tag.end()),
                                               wire->redeemer_identity};
  auto opened = session::open_first_contact(app.pending_invites, app.account, received);
  if (!opened) return std::nullopt;
  return OpenedContact{conversation_id, std::move(*opened), wire->n, wire->redeemer_identity};
}

// The redeemer of a one-to-one invite joins the thread create_invite made (or a new one named
// "friend"), and its first message is shown.
std::expected<void, CoreError> join_direct_thread(App& app, const OpenedContact& contact) {
  const Id16& id = contact.conversation_id;
  // One reading: a first message without a time of its own is stamped with its arrival.
  const std::uint64_t now = app.now_ms();
  const DecodedBody decoded = decode_body(contact.inbound.payload, now);
  const RenderedBody rendered = render_body(decoded.body);

  if (!app.threads.contains(id)) app.threads.put(id, new_direct_thread(id, "friend"));
  records::Thread& joined = *app.threads.edit(id);
  roster_upsert(joined.members, records::Member{contact.redeemer, joined.name, id, 0, false}, 1);

  records::MessageDto first;
  first.n = contact.n;
  first.direction = "in";
  first.text = rendered.text;
  first.kind = rendered.kind;
  first.ts = decoded.ts;
  first.recv_ts = now;
  first.delivered = true;
  append_message(app, id, std::move(first), Unread::Counted);

  if (auto registered = register_thread(app, id); !registered) return registered;
  // The redeemer's inbox refusing the announcement is the redeemer's: it is in all the same.
  if (auto announced = announce_devices(app, id);
      !announced && fault_of(announced.error()) == Fault::Own) {
    return announced;
  }
  return {};
}

// The redeemer of a ticket joins the ticket's thread, which makes room for it.
std::expected<void, CoreError> join_ticket_thread(App& app, const OpenedContact& contact,
                                                  const Ticket& ticket) {
  if (records::Thread* joined = app.threads.edit(ticket.thread_id)) {
    const auto wanted =
        static_cast<std::uint32_t>(std::min<std::size_t>(joined->members.size() + 2, UINT32_MAX));
    joined->max_seats = std::max(joined->max_seats, wanted);
    // An introduction's label is the name a roster gave: it must not copy another member's.
    // A contact's device joins under the contact's name, and the user's own tickets keep the
    // name the user typed.
    const bool peer_named = ticket.identity && !ticket.device_of;
    const std::string nickname =
        peer_named ? distinct_nickname(joined->members, ticket.label, contact.redeemer)
                   : ticket.label;
    roster_upsert(joined->members,
                  records::Member{contact.redeemer, nickname, contact.conversation_id, 0, false},
                  seat_limit(joined->max_seats));
    settle_expected(*joined, contact.redeemer);
  }
  return register_thread(app, ticket.thread_id);
}

// Every member of the thread learns the others.
std::expected<void, CoreError> send_rosters(App& app, const Id16& thread_id) {
  const records::Thread* thread = app.threads.find(thread_id);
  if (thread == nullptr) return {};
  const std::vector<records::Member> members = thread->members;
  for (const records::Member& member : members) {
    MessageBody::Roster roster;
    for (const records::Member& other : members) {
      if (other.identity != member.identity)
        roster.members.push_back({other.identity, other.nickname});
    }
    if (roster.members.empty()) continue;
    // A member whose conversation may not send now, or whose inbox refuses, misses this
    // roster; the others still get theirs. Only this device's own faults fail the poll.
    auto sent = send_to_conversation(app, member.leg, MessageBody{std::move(roster)});
    if (!sent && fault_of(sent.error()) == Fault::Own) return sent;
  }
  return {};
}

// An expired one-to-one invite can no longer be answered: it goes as on cancelling.
void retire_invite(App& app, const Id16& invite_id) {
  app.pending_invites.remove(invite_id);
  app.invites.erase(id_to_hex(invite_id));
  (void)save_invitation(app, invite_id);
  (void)app.transport.delete_bootstrap(invite_id);
}

}  // namespace

std::vector<Id16> candidate_invites(const App& app) {
  std::vector<Id16> candidates;
  for (const auto& [key, dto] : app.invites) {
    const std::optional<Id16> id = hex_decode_16(key);
    if (id && app.pending_invites.contains(*id)) candidates.push_back(*id);
  }
  for (const auto& [id, ticket] : app.tickets) {
    if (app.pending_invites.contains(id)) candidates.push_back(id);
  }
  return candidates;
}

std::expected<std::uint64_t, CoreError> accept_first_contacts(App& app, PollBatch& batch) {
  std::uint64_t accepted = 0;
  std::vector<Id16> marked;
  for (const Id16& invite_id : candidate_invites(app)) {
    const std::vector<transport::Envelope> group = batch.take(invite_id);
    if (group.empty()) continue;
    // Nothing on an invite's route is ever taken up a second time: once the invite is accepted
    // the route is dead, and a refused message stays refused.
    for (const transport::Envelope& envelope : group) batch.finish(envelope);
    if (is_expired(app, invite_id)) {
      retire_invite(app, invite_id);
      continue;
    }

    for (const transport::Envelope& envelope : group) {
      std::optional<OpenedContact> contact = open_envelope_as_contact(app, invite_id, envelope);
      if (!contact) continue;
      // The invite is used up from here on, whatever fails below: its record goes first.
      (void)save_invitation(app, invite_id);
      const Id16 conversation_id = contact->conversation_id;
      app.conversations.put(conversation_id, std::move(contact->inbound.conversation));
      if (auto saved = save_conversation(app, conversation_id); !saved) {
        return fail(std::move(saved.error()));
      }

      auto ticket = app.tickets.extract(invite_id);
      if (ticket.empty()) {
        if (auto joined = join_direct_thread(app, *contact); !joined) {
          return fail(std::move(joined.error()));
        }
        app.invites.erase(id_to_hex(invite_id));
        ++accepted;
      } else {
        if (auto joined = join_ticket_thread(app, *contact, ticket.mapped()); !joined) {
          return fail(std::move(joined.error()));
        }
        const Id16& thread_id = ticket.mapped().thread_id;
        if (std::find(marked.begin(), marked.end(), thread_id) == marked.end()) {
          marked.push_back(thread_id);
        }
      }
      (void)app.transport.delete_bootstrap(invite_id);
    }
  }

  for (const Id16& thread_id : marked) {
    if (auto sent = send_rosters(app, thread_id); !sent) return fail(std::move(sent.error()));
  }
  return accepted;
}

}  // namespace zelk::app
