#include "app/trust/rekey.h"

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/members.h"
#include "app/overloaded.h"
#include "app/persistence.h"
#include "base/hash.h"
#include "base/random.h"
#include "records/trust.h"
#include "session/conversation.h"
#include "session/invite_mac.h"
#include "session/olm_wire.h"

namespace zelk::app {

// The variants' JSON forms. They sit in zelk::app itself, where the codec finds them through the
// types' own namespace.
constexpr auto json_record(codec::Tag<RekeyMsg::Request>) {
  using R = RekeyMsg::Request;
  return codec::record<R>("Request", codec::required("id", &R::id),
                          codec::required("from", &R::from));
}

constexpr auto json_record(codec::Tag<RekeyMsg::Bundle>) {
  using B = RekeyMsg::Bundle;
  return codec::record<B>("Bundle", codec::required("id", &B::id),
                          codec::required("from", &B::from), codec::required("bundle", &B::bundle));
}

constexpr auto json_record(codec::Tag<RekeyMsg::Init>) {
  using I = RekeyMsg::Init;
  return codec::record<I>("Init", codec::required("id", &I::id), codec::required("from", &I::from),
                          codec::required("olm", &I::olm), codec::required("n", &I::n),
                          codec::required("epoch", &I::epoch));
}

namespace {

using transport::Envelope;

constexpr std::string_view kVariantNames[] = {"Request", "Bundle", "Init"};

// The plaintext of the rebuilt session's first frame; the receiver never shows it.
constexpr std::string_view kRebuiltText = "session re-established";

template <class V>
constexpr std::string_view variant_name() {
  if constexpr (std::is_same_v<V, RekeyMsg::Request>) {
    return kVariantNames[0];
  } else if constexpr (std::is_same_v<V, RekeyMsg::Bundle>) {
    return kVariantNames[1];
  } else {
    return kVariantNames[2];
  }
}

template <class V>
codec::Status read_variant(codec::Reader& r, RekeyMsg& out) {
  V variant;
  if (auto st = codec::Json<V>::read(r, variant); !st) return st;
  out.value = std::move(variant);
  return {};
}

// An externally tagged union whose variants all carry data: a bare variant name is refused.
struct RekeyMsgCodec {
  static void write(codec::Writer& w, const RekeyMsg& msg) {
    w.begin_object();
    std::visit(
        [&w](const auto& variant) {
          using V = std::decay_t<decltype(variant)>;
          w.key(variant_name<V>());
          codec::Json<V>::write(w, variant);
        },
        msg.value);
    w.end_object();
  }

  static codec::Status read(codec::Reader& r, RekeyMsg& out) {
    codec::Tagged tag;
    if (auto st = codec::begin_tagged(r, tag, "enum RekeyMsg"); !st) return st;
    if (!tag.has_data) {
      return std::unexpected(r.error_at_last(codec::JsonErrorKind::InvalidType,
                                             "unit variant, expected struct variant"));
    }
    codec::Status st;
    if (tag.name == kVariantNames[0]) {
      st = read_variant<RekeyMsg::Request>(r, out);
    } else if (tag.name == kVariantNames[1]) {
      st = read_variant<RekeyMsg::Bundle>(r, out);
    } else if (tag.name == kVariantNames[2]) {
      st = read_variant<RekeyMsg::Init>(r, out);
    } else {
      return std::unexpected(codec::unknown_variant(r, kVariantNames));
    }
    if (!st) return st;
    return codec::end_tagged(r, tag);
  }
};

// The form under which seen_rekey_ids keeps an id.
std::uint64_t seen_key(const RekeyId& id) {
  std::uint64_t key = 0;
  for (std::uint8_t b : id) key = (key << 8) | b;
  return key;
}

// The leg's member as the peer's thread holds it now; null when it has gone.
const records::Member* member_of_leg(const App& app, const LegOwner& peer, const Id16& leg) {
  const records::Thread* thread = app.threads.find(peer.thread_id);
  if (thread == nullptr) return nullptr;
  for (const records::Member& member : thread->members) {
    if (member.leg == leg) return &member;
  }
  return nullptr;
}

// Moves the leg's member (which member_of_leg found) to `epoch`, marking its thread unsaved.
void set_member_epoch(App& app, const LegOwner& peer, const Id16& leg, std::uint32_t epoch) {
  records::Thread* thread = app.threads.edit(peer.thread_id);
  if (thread == nullptr) return;
  for (records::Member& member : thread->members) {
    if (member.leg == leg) {
      member.epoch = epoch;
      return;
    }
  }
}

// One round per leg: the first Request makes a one-time key, every later one until the round's
// Init arrives gets that same Bundle again (a Bundle that went astray, or a peer that restarted
// and asked anew, still completes), so that Requests, which anyone holding the relay token can
// post, never cost a key. Only a key the account no longer holds (spent, or dropped as the
// oldest) opens a new round.
std::expected<void, CoreError> answer_request(App& app, const Id16& leg) {
  auto answered = app.rekey_answered.find(leg);
  if (answered == app.rekey_answered.end() ||
      !app.account.holds_one_time_key(answered->second.one_time_key)) {
    const session::PrekeyBundle bundle = session::generate_one_time_key(app.account);
    app.rekey_answered.insert_or_assign(leg, bundle);
    // The peer builds its new session on this key, and only an account that holds it after a
    // restart can open the Init that follows.
    if (auto saved = save_account(app); !saved) return saved;
    answered = app.rekey_answered.find(leg);
  }
  const auto bytes = session::bundle_to_bytes(answered->second);
  const RekeyMsg reply{
      RekeyMsg::Bundle{random_rekey_id(), app.own_identity(), Bytes(bytes.begin(), bytes.end())}};
  return send_rekey_msg(app, leg, reply);
}

std::expected<void, CoreError> accept_bundle(App& app, const Id16& leg, const LegOwner& peer,
                                             const RekeyMsg::Bundle& msg) {
  if (!app.rekey_requested.contains(leg)) return {};
  const std::optional<session::PrekeyBundle> bundle = session::bundle_from_slice(msg.bundle);
  if (!bundle) return {};
  const records::Member* member = member_of_leg(app, peer, leg);
  if (member == nullptr) return {};
  const std::uint32_t next = member->epoch + 1;
  const session::Conversation* conversation = app.conversations.find(leg);
  if (conversation == nullptr) return {};

  // Rebuilt on a copy, so that a refusal leaves the conversation exactly as it was.
  session::Conversation rebuilt = *conversation;
  const Bytes text(kRebuiltText.begin(), kRebuiltText.end());
  auto frame = session::rekey_outbound(app.account, rebuilt, peer.member.identity, *bundle, text);
  if (!frame) return {};
  *app.conversations.edit(leg) = std::move(rebuilt);
  set_member_epoch(app, peer, leg, next);
  app.rekey_requested.erase(leg);

  const RekeyMsg init{RekeyMsg::Init{random_rekey_id(), app.own_identity(),
                                     session::olm_message_bytes(frame->message), frame->n, next}};
  // Until the relay takes the Init, the peer keeps its old session and parks everything sent on
  // the new one: it is kept, stored first, and posted by send_unsent_inits at the end of this
  // poll and every later one until a post succeeds. The rebuilt session has spent its first
  // counter and key on it: it is stored before the Init leaves, so a restart never encrypts
  // under them again.
  app.unsent_inits.insert_or_assign(leg, write_rekey_msg(init));
  if (auto saved = save_unsent_init(app, leg); !saved) return saved;
  return save_thread_and_conversations(app, peer.thread_id);
}

std::expected<void, CoreError> apply_init(App& app, const Id16& leg, const LegOwner& peer,
                                          const RekeyMsg::Init& msg) {
  auto message = session::parse_olm_message(msg.olm);
  if (!message) return {};
  if (member_of_leg(app, peer, leg) == nullptr) return {};
  const session::Conversation* conversation = app.conversations.find(leg);
  if (conversation == nullptr) return {};

  session::Conversation rebuilt = *conversation;
  auto payload = session::rekey_inbound(app.account, rebuilt, peer.member.identity, *message);
  if (!payload) return {};
  *app.conversations.edit(leg) = std::move(rebuilt);
  set_member_epoch(app, peer, leg, msg.epoch);
  // The round is over: the next Request opens a new one.
  app.rekey_answered.erase(leg);

  // The conversation before the account: the account no longer holds the one-time key the Init
  // used, so a replayed Init cannot rebuild the session a second time. Should the program end
  // between the two writes, the stored account still holds the key and the replay rebuilds the
  // very session already stored.
  if (auto saved = save_thread_and_conversations(app, peer.thread_id); !saved) return saved;
  return save_account(app);
}

}  // namespace

const RekeyId& rekey_msg_id(const RekeyMsg& msg) {
  return std::visit([](const auto& variant) -> const RekeyId& { return variant.id; }, msg.value);
}

const Key32& rekey_msg_from(const RekeyMsg& msg) {
  return std::visit([](const auto& variant) -> const Key32& { return variant.from; }, msg.value);
}

std::string write_rekey_msg(const RekeyMsg& msg) {
  return codec::encode<RekeyMsg, RekeyMsgCodec>(msg);
}

std::expected<RekeyMsg, codec::JsonError> parse_rekey_msg(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return codec::decode<RekeyMsg, RekeyMsgCodec>(text);
}

std::expected<void, CoreError> send_rekey_msg(App& app, const Id16& conversation_id,
                                              const RekeyMsg& msg) {
  const std::string json = write_rekey_msg(msg);
  const std::optional<LegOwner> peer = leg_owner(app, conversation_id);
  if (!peer) return fail(CoreErrorKind::NoSuchConversation);
  const Envelope envelope = transport::envelope_for_payload(
      channel_id(conversation_id), app.own_identity(), peer->member.identity,
      transport::EnvelopeKind::Rekey, Bytes(json.begin(), json.end()));
  if (auto posted = app.transport.post_envelope(envelope); !posted) {
    return fail(std::move(posted.error()));
  }
  return {};
}

std::expected<session::TrustState, CoreError> rekey(App& app, std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  const records::Thread* thread = thread_id ? app.threads.find(*thread_id) : nullptr;
  if (thread == nullptr) return fail(CoreErrorKind::NoSuchConversation);
  // Sending a request changes no thread; the members are copied all the same.
  const std::vector<records::Member> members = thread->members;
  for (const records::Member& member : members) {
    const RekeyMsg request{RekeyMsg::Request{random_rekey_id(), app.own_identity()}};
    if (auto sent = send_rekey_msg(app, member.leg, request); !sent) {
      return fail(std::move(sent.error()));
    }
    app.rekey_requested.insert(member.leg);
  }
  return records::aggregate_trust(app.conversations.all(), members);
}

std::expected<void, CoreError> run_rekey_step(App& app, const Id16& leg,
                                              std::span<const Envelope> envelopes) {
  const std::optional<LegOwner> peer = leg_owner(app, leg);
  if (!peer) return {};
  // However many Requests one poll brings, the leg's Bundle is posted once.
  bool answered = false;
  for (const Envelope& envelope : envelopes) {
    if (envelope.kind != transport::EnvelopeKind::Rekey) continue;
    auto msg = parse_rekey_msg(envelope.ciphertext);
    if (!msg) continue;
    // Recorded before every other check: a message refused once is not looked at again while
    // its id is among the latest held (App::seen_rekey_ids, bounded).
    if (!app.seen_rekey_ids.remember(seen_key(rekey_msg_id(*msg)))) continue;
    if (rekey_msg_from(*msg) != peer->member.identity) continue;

    const std::expected<void, CoreError> handled = std::visit(
        Overloaded{
            [&](const RekeyMsg::Request&) -> std::expected<void, CoreError> {
              if (std::exchange(answered, true)) return {};
              return answer_request(app, leg);
            },
            [&](const RekeyMsg::Bundle& bundle) { return accept_bundle(app, leg, *peer, bundle); },
            [&](const RekeyMsg::Init& init) { return apply_init(app, leg, *peer, init); },
        },
        msg->value);
    if (!handled) return handled;
  }
  return {};
}

std::expected<void, CoreError> send_unsent_inits(App& app) {
  std::vector<Id16> legs;
  legs.reserve(app.unsent_inits.size());
  for (const auto& [leg, text] : app.unsent_inits) legs.push_back(leg);
  std::optional<CoreError> failed;
  for (const Id16& leg : legs) {
    const std::string text = app.unsent_inits.at(leg);
    auto msg = parse_rekey_msg(Bytes(text.begin(), text.end()));
    const std::optional<LegOwner> peer = leg_owner(app, leg);
    // An Init is only worth sending while the member is on the epoch it announces: the member
    // gone, a later exchange, or a record the program never wrote drop it.
    const auto* init = msg ? std::get_if<RekeyMsg::Init>(&msg->value) : nullptr;
    if (init == nullptr || !peer || peer->member.epoch != init->epoch) {
      forget_unsent_init(app, leg);
      continue;
    }
    // The same message each time, id included, so a peer that took it already skips it.
    if (auto sent = send_rekey_msg(app, leg, *msg); !sent) {
      if (!failed) failed = std::move(sent.error());
      continue;
    }
    forget_unsent_init(app, leg);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace zelk::app
