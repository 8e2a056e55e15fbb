#include "app/inbound/polling.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "app/devices/mirroring.h"
#include "app/inbound/first_contacts.h"
#include "app/inbound/inbound_events.h"
#include "app/inbound/poll_batch.h"
#include "app/members.h"
#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "app/refused_envelopes.h"
#include "app/trust/rekey.h"
#include "base/hash.h"
#include "olm/ratchet.h"
#include "session/conversation.h"
#include "transport/frame_envelope.h"

namespace zelk::app {
namespace {

using transport::Envelope;

// What one leg's messages gave.
struct LegOutcome {
  std::vector<MessageBody> events;  // control bodies, in decryption order
  bool shown = false;               // at least one message became a shown message
  bool left = false;                // the member left
  std::uint64_t count = 0;
};

// The legs of every thread's members, threads in thread_order: the order in which poll takes up
// the routes, the same on every run.
std::vector<Id16> collect_legs(const App& app) {
  std::vector<Id16> legs;
  for (const Id16& id : thread_order(app)) {
    for (const records::Member& member : app.threads.find(id)->members) legs.push_back(member.leg);
  }
  return legs;
}

bool is_shown_body(const MessageBody& body) {
  return std::holds_alternative<MessageBody::Text>(body.value) ||
         std::holds_alternative<MessageBody::GroupInvite>(body.value) ||
         std::holds_alternative<MessageBody::SpaceChannelInvite>(body.value) ||
         std::holds_alternative<MessageBody::Unsupported>(body.value);
}

records::MessageDto shown_message(const records::Thread& thread, const records::Member& member,
                                  std::uint64_t n, const DecodedBody& decoded, std::uint64_t now) {
  const RenderedBody rendered = render_body(decoded.body);
  records::MessageDto message;
  message.n = n;
  message.direction = "in";
  message.text = rendered.text;
  message.kind = rendered.kind;
  message.ts = decoded.ts;
  message.recv_ts = now;
  message.delivered = true;
  if (const auto* invite = std::get_if<MessageBody::GroupInvite>(&decoded.body.value)) {
    message.invite_link = invite->link;
  } else if (const auto* channel =
                 std::get_if<MessageBody::SpaceChannelInvite>(&decoded.body.value)) {
    message.invite_link = channel->link;
    message.space_id = id_to_hex(channel->space_id);
    message.space_name = channel->space_name;
  }
  if (thread.is_group) message.sender = member.nickname;
  return message;
}

records::MessageDto leave_message(const records::Member& member, std::uint64_t n, std::uint64_t ts,
                                  std::uint64_t now) {
  records::MessageDto message;
  message.n = n;
  message.direction = "in";
  message.text = member.nickname + " left the chat";
  message.kind = "system";
  message.ts = ts;
  message.recv_ts = now;
  message.delivered = true;
  return message;
}

// An acknowledgement says that the peer's device on this conversation has every frame below
// `next_expected` of the conversation's session in `epoch`. An outgoing message that keeps its
// frames has the frame of this leg and epoch acknowledged when its counter lies below, and is
// delivered once every member it was sent to (every device of a contact, every member of a
// group) that is still a member of the thread has acknowledged its own frame. A frame still
// waiting to be posted that the peer acknowledges was taken by the relay after all: it is not
// posted again. A message from a record that kept no frames is ticked as such records were:
// delivered by any acknowledgement on a leg of its thread, on the first member's leg only when
// its `n` lies below.
void mark_delivered(App& app, const Id16& leg, std::uint32_t epoch, std::uint64_t next_expected) {
  const auto covers = [&](const records::SentFrame& frame) {
    return !frame.acknowledged && frame.leg == leg && frame.epoch == epoch &&
           frame.n < next_expected;
  };
  const auto acknowledged = [&](const records::Thread& thread, const records::MessageDto& m) {
    if (m.direction != "out" || m.delivered) return false;
    if (m.frames) return std::any_of(m.frames->begin(), m.frames->end(), covers);
    return thread.members.front().leg != leg || m.n < next_expected;
  };
  std::vector<Id16> changed;
  for (const auto& [id, thread] : app.threads) {
    const bool on_leg = std::any_of(thread.members.begin(), thread.members.end(),
                                    [&](const records::Member& m) { return m.leg == leg; });
    if (!on_leg) continue;
    const bool pending =
        std::any_of(thread.messages.begin(), thread.messages.end(),
                    [&](const records::MessageDto& m) { return acknowledged(thread, m); });
    if (pending) changed.push_back(id);
  }
  for (const Id16& id : changed) {
    records::Thread& thread = *app.threads.edit(id);
    const auto gone = [&](const records::SentFrame& frame) {
      return std::none_of(thread.members.begin(), thread.members.end(),
                          [&](const records::Member& m) { return m.leg == frame.leg; });
    };
    for (records::MessageDto& message : thread.messages) {
      if (!acknowledged(thread, message)) continue;
      if (!message.frames) {
        message.delivered = true;
        continue;
      }
      for (records::SentFrame& frame : *message.frames) {
        if (!covers(frame)) continue;
        frame.acknowledged = true;
        frame.ciphertext.reset();
      }
      message.delivered =
          !message.frames->empty() &&
          std::all_of(message.frames->begin(), message.frames->end(),
                      [&](const records::SentFrame& f) { return f.acknowledged || gone(f); });
      // A delivered message is never judged again: its frames would only make the thread's
      // record longer.
      if (message.delivered) message.frames.reset();
    }
  }
}

// One frame of the leg that may be tried: the envelope, its Olm message with the envelope's
// counter, and how it stood when last looked at.
struct Candidate {
  const Envelope* envelope = nullptr;
  session::EncryptedFrame frame;
  session::FrameOutlook outlook;
  std::size_t arrival = 0;  // its place among the leg's envelopes
};

// The order in which a conversation's frames are tried. The peer's frames follow its chains:
// every frame on an older chain was sent before those on a newer one, and on one chain in index
// order; so the frames go by chain and index, and the envelope's counter, which anyone holding
// the relay token can relabel, only orders copies of one position (the lowest first: a counter
// too low can only make an acknowledgement say less than was shown). Every frame on a chain the
// session knows comes before any on a ratchet key it does not know yet, however far ahead it
// lies now: the frames before it on its chain bring it near by the time it is tried, and a
// frame of a newer chain taken first would move the receive counter past them, so that they
// would never show. What no key can open comes last and is refused without deriving anything.
// What a try costs (try_cost) bounds the work, not the order.
enum class Tier : std::uint8_t { KnownChain, NewChain, Refused };

Tier tier_of(const session::FrameOutlook& outlook) {
  if (!outlook.possible) return Tier::Refused;
  return outlook.new_chain ? Tier::NewChain : Tier::KnownChain;
}

// What trying the frame costs of the poll's decryption budget (poll_batch.h).
std::uint64_t try_cost(const session::FrameOutlook& outlook) {
  if (!outlook.possible) return 0;
  return outlook.chain_steps + 1 + (outlook.new_chain ? kRatchetStepCost : 0);
}

void order_candidates(const session::Conversation& conversation, std::span<Candidate> candidates) {
  for (Candidate& c : candidates) c.outlook = session::look_at_frame(conversation, c.frame);
  const auto key = [](const Candidate& c) {
    return std::tuple(tier_of(c.outlook), c.outlook.chain_rank, c.outlook.chain_index,
                      c.outlook.counter, c.arrival);
  };
  std::sort(candidates.begin(), candidates.end(),
            [&key](const Candidate& a, const Candidate& b) { return key(a) < key(b); });
}

// The ratchet key of the session's newest receiving chain: when a frame changes it, the
// frames still to try stand otherwise.
std::optional<Key32> newest_chain(const session::Conversation& conversation) {
  const auto& receiving = conversation.session.state().receiving;
  if (receiving.empty()) return std::nullopt;
  return receiving.back().ratchet_key;
}

// One frame of the leg, at or above the receive counter, not refused before, and paid for
// (message handling). `frame` carries the counter it is judged on (session::FrameOutlook).
std::expected<void, CoreError> handle_frame(App& app, const LegOwner& owner,
                                            const session::EncryptedFrame& frame,
                                            const records::RefusedEnvelope& refusal,
                                            LegOutcome& outcome) {
  const Id16& leg = owner.member.leg;
  const bool was_unsaved = app.conversations.unsaved().contains(leg);
  // Counters move on success, the state machine on a violation: the record is stale either way.
  auto plain = session::receive_frame(*app.conversations.edit(leg), frame);
  if (!plain) {
    // Nothing changed: another envelope at this position, or a later one, may be the frame.
    if (plain.error().kind == session::SessionErrorKind::NotDecrypted && !was_unsaved) {
      app.conversations.mark_saved(leg);
    }
    app.refused.remember(refusal);
    return {};
  }
  if (const auto* ack = std::get_if<session::Ack>(&*plain)) {
    mark_delivered(app, leg, owner.member.epoch, ack->next_expected);
    return {};
  }

  const auto* payload = std::get_if<session::PayloadFrame>(&*plain);
  if (payload == nullptr) return {};
  // One reading for the arrival, which is also the time of a body that carries none.
  const std::uint64_t now = app.now_ms();
  DecodedBody decoded = decode_body(payload->payload, now);
  if (std::holds_alternative<MessageBody::Leave>(decoded.body.value)) {
    append_message(app, owner.thread_id, leave_message(owner.member, frame.n, decoded.ts, now),
                   Unread::Unchanged);
    outcome.count += 1;
    outcome.left = true;
    return {};
  }
  if (!is_shown_body(decoded.body)) {
    outcome.events.push_back(std::move(decoded.body));
    return {};
  }
  const records::Thread* thread = app.threads.find(owner.thread_id);
  if (thread == nullptr) return {};
  records::MessageDto message = shown_message(*thread, owner.member, frame.n, decoded, now);
  outcome.shown = true;
  // Another device of the user took it in first and mirrored it here, and also to every other
  // device: it is shown, acknowledged, and neither shown nor mirrored again.
  if (shows_received(*thread, message, Copies::Mirrored)) return {};
  append_message(app, owner.thread_id, message, Unread::Counted);
  if (auto mirrored = mirror_to_devices(app, owner.thread_id, message); !mirrored) {
    return std::unexpected(std::move(mirrored.error()));
  }
  outcome.count += 1;
  return {};
}

// The leg's selected envelopes (message handling), in the order order_candidates gives. Marks
// each finished unless it may still become readable: an envelope for a conversation this device
// does not hold yet, or one whose try the leg's share of the decryption budget no longer pays
// for (it waits, with every later one that costs anything, for the next poll).
std::expected<void, CoreError> handle_messages(App& app, const LegOwner& owner,
                                               const std::vector<Envelope>& selected,
                                               LegOutcome& outcome, PollBatch& batch) {
  const Id16& leg = owner.member.leg;
  const bool held = app.conversations.find(leg) != nullptr;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    auto frame = transport::open_envelope(selected[i]);
    if (!frame) {
      batch.finish(selected[i]);
    } else if (held) {
      candidates.push_back({&selected[i], std::move(*frame), {}, i});
    }
  }
  if (candidates.empty()) return {};
  order_candidates(*app.conversations.find(leg), candidates);

  std::uint64_t share = batch.decryption.take_share();
  bool paid_out = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    const session::Conversation* conversation = app.conversations.find(leg);
    if (conversation == nullptr) break;
    // The frames before this one moved the session on: where this one stands now.
    c.outlook = session::look_at_frame(*conversation, c.frame);
    session::EncryptedFrame judged{c.frame.message, c.outlook.counter};
    if (judged.n < conversation->n_recv) {
      batch.finish(*c.envelope);
      // Handled before, or a copy, or another envelope at a counter already taken: it is not
      // decrypted again, and only the proof that the peer encrypted twice under one key
      // (session/conversation.h) moves the conversation.
      if (session::proves_key_reuse(*conversation, judged)) {
        (void)session::receive_stale_frame(*app.conversations.edit(leg), judged);
      }
      continue;
    }
    // The relay serves every envelope again after a restart: one that did not decrypt is not
    // decrypted a second time.
    const records::RefusedEnvelope refusal = refusal_of(leg, *c.envelope);
    if (app.refused.contains(refusal)) {
      batch.finish(*c.envelope);
      continue;
    }
    const std::uint64_t cost = try_cost(c.outlook);
    if (cost > 0 && (paid_out || cost > share)) {
      paid_out = true;
      continue;
    }
    share -= cost;
    batch.decryption.spend(cost);
    batch.finish(*c.envelope);
    const std::optional<Key32> chain_before = newest_chain(*conversation);
    if (auto handled = handle_frame(app, owner, judged, refusal, outcome); !handled) {
      return handled;
    }
    const session::Conversation* after = app.conversations.find(leg);
    if (after != nullptr && newest_chain(*after) != chain_before) {
      // A new chain: its frames are near now, those on other new ratchet keys refused.
      order_candidates(*after, std::span(candidates).subspan(i + 1));
    }
  }
  return {};
}

// One acknowledgement carrying the next expected counter, written before it is posted like
// every sent frame. Best effort: a conversation that may not send, or a write or post that
// fails, leaves the peer without it.
void acknowledge(App& app, const LegOwner& owner) {
  const Recipient to{owner.member.identity, owner.member.leg, owner.member.epoch};
  const Seal ack = [](session::Conversation& conversation, ByteView) {
    return session::send_ack_frame(conversation);
  };
  (void)post_sealed_frame(app, to, ack, {}, MessageFlag::Unset);
}

void remove_member_who_left(App& app, const LegOwner& owner) {
  const Id16& leg = owner.member.leg;
  app.conversations.erase(leg);
  delete_erased(app);
  if (records::Thread* thread = app.threads.edit(owner.thread_id)) {
    std::erase_if(thread->members,
                  [&leg](const records::Member& member) { return member.leg == leg; });
  }
}

// Refusals the engine no longer needs to keep out: those of a conversation that is gone, those
// below its receive counter (which skips them anyway) and those of an epoch its member has left.
void forget_settled_refusals(App& app) {
  app.refused.forget_if([&app](const records::RefusedEnvelope& refusal) {
    const session::Conversation* conversation = app.conversations.find(refusal.leg);
    if (conversation == nullptr || refusal.n < conversation->n_recv) return true;
    const std::optional<LegOwner> owner = leg_owner(app, refusal.leg);
    return owner && owner->member.epoch > refusal.epoch;
  });
}

// What changed of the leg's conversation, its thread and the other conversations since their
// last write, in one transaction: a shown message and the receive counter that passed it reach
// the store together, or neither does and the relay's copy is read again.
std::expected<void, CoreError> write_leg(App& app) {
  return save_unsaved_together(app);
}

std::expected<std::uint64_t, CoreError> handle_leg(App& app, const Id16& leg,
                                                   std::vector<Envelope> group, PollBatch& batch) {
  std::optional<LegOwner> owner = leg_owner(app, leg);
  // Its thread or member went with an earlier leg's events: the envelopes stay queued.
  if (!owner) return 0;

  if (auto rekeyed = run_rekey_step(app, leg, group); !rekeyed) {
    return fail(std::move(rekeyed.error()));
  }
  for (const Envelope& envelope : group) {
    if (envelope.kind == transport::EnvelopeKind::Rekey) batch.finish(envelope);
  }
  // The re-key step may have moved the member to a new epoch.
  owner = leg_owner(app, leg);
  if (!owner) return 0;

  const Key32 own = app.own_identity();
  std::vector<Envelope> selected;
  for (Envelope& envelope : group) {
    if (envelope.kind == transport::EnvelopeKind::Olm && envelope.from == owner->member.identity &&
        envelope.to == own && envelope.epoch == owner->member.epoch) {
      selected.push_back(std::move(envelope));
    }
  }
  LegOutcome outcome;
  if (auto handled = handle_messages(app, *owner, selected, outcome, batch); !handled) {
    return fail(std::move(handled.error()));
  }
  if (outcome.left) {
    remove_member_who_left(app, *owner);
  } else if (outcome.shown) {
    acknowledge(app, *owner);
  }

  if (auto written = write_leg(app); !written) {
    return fail(std::move(written.error()));
  }
  if (!outcome.events.empty()) {
    if (auto applied =
            apply_inbound_event(app, owner->thread_id, leg, outcome.events, batch.shares);
        !applied) {
      return fail(std::move(applied.error()));
    }
  }
  return outcome.count;
}

std::expected<std::uint64_t, CoreError> handle_batch(App& app, PollBatch& batch) {
  std::uint64_t count = 0;
  // Without envelopes every step below but the writes finds nothing to do, so an idle poll
  // costs the same however many threads, messages and handled envelopes there are.
  if (!batch.routes.empty()) {
    auto accepted = accept_first_contacts(app, batch);
    if (!accepted) return fail(std::move(accepted.error()));
    count += *accepted;
  }
  if (!batch.routes.empty()) {
    const std::vector<Id16> legs = collect_legs(app);
    // Every leg with envelopes draws on the decryption budget; one held by two threads' members
    // draws once.
    std::unordered_set<Id16> with_envelopes;
    for (const Id16& leg : legs) {
      if (batch.routes.contains(channel_id(leg))) with_envelopes.insert(leg);
    }
    batch.decryption.start(with_envelopes.size());
    for (const Id16& leg : legs) {
      const Id16 route = channel_id(leg);
      // A leg held by members of two threads comes twice; the second time its group is gone.
      if (!batch.routes.contains(route)) continue;
      auto handled = handle_leg(app, leg, batch.take(route), batch);
      if (!handled) return fail(std::move(handled.error()));
      count += *handled;
      if (batch.routes.empty()) break;
    }
  }
  app.last_poll_decryption_work = batch.decryption.spent();
  // Frames of outgoing messages whose post failed, posted again as the same bytes (after the
  // acknowledgements above, which may show that the relay took one after all). A relay or an
  // inbox that still refuses them is no failure of the poll: they wait for the next one.
  if (!app.waiting_legs.empty()) (void)post_all_waiting_frames(app);
  if (auto written = write_unsaved(app); !written) return fail(std::move(written.error()));
  // After the conversations: a refusal is only worth keeping once the state change it caused
  // is stored.
  forget_settled_refusals(app);
  if (auto saved = save_refused_envelopes(app); !saved) return fail(std::move(saved.error()));
  return count;
}

}  // namespace

std::expected<std::uint64_t, CoreError> poll(App& app) {
  const Key32 own = app.own_identity();
  auto fetched = app.transport.fetch_envelopes(own);
  if (!fetched) return fail(std::move(fetched.error()));

  PollBatch batch;
  for (Envelope& envelope : *fetched) {
    const Id16 route = envelope.route;
    batch.routes[route].push_back(std::move(envelope));
  }
  auto result = handle_batch(app, batch);
  // Also after a failure: what was finished before it must not be handled again.
  app.transport.release_envelopes(own, batch.finished);
  // After everything else, so that a relay refusing them holds up nobody's messages; the poll
  // still reports the failure.
  if (result && !app.unsent_inits.empty()) {
    if (auto sent = send_unsent_inits(app); !sent) result = fail(std::move(sent.error()));
  }
  // What a full queue drops first is what no route of ours would take up.
  std::vector<Id16> routes = candidate_invites(app);
  for (const Id16& leg : collect_legs(app)) routes.push_back(channel_id(leg));
  app.transport.set_routes_in_use(own, std::move(routes));
  return result;
}

}  // namespace zelk::app
