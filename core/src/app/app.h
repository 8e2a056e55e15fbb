// The App: the one state object of the engine. It owns the Olm account, the open Store, the
// relay client, the account metadata, every conversation, thread and space, the open
// invitations, the re-key bookkeeping that lives in memory only, and the clock its operations
// read the times of messages and invites from. Built once by load_app_state (persistence.h);
// from then on every engine operation gets it exclusively, under the App lock that the command
// layer holds, so nothing here locks. Move-only. The relay client's listener threads never
// touch it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/dto.h"
#include "app/recent_ids.h"
#include "app/record_map.h"
#include "app/refused_envelopes.h"
#include "base/clock.h"
#include "base/ids.h"
#include "olm/account.h"
#include "records/account_meta.h"
#include "records/space.h"
#include "records/thread.h"
#include "session/conversation.h"
#include "session/first_contact.h"
#include "store/store.h"
#include "transport/relay_transport.h"

namespace zelk::app {

// Where the redeemer of a group, channel, device or introduction invite goes.
struct Ticket {
  Id16 thread_id;     // the thread it joins
  std::string label;  // the nickname it gets as a member there
  // Set when the invite was made for one known identity (introductions, a contact's devices):
  // its link passes through other members' hands, and only that identity may redeem it.
  std::optional<Key32> identity{};
  // Set for a contact's device (with `identity`): the contact it belongs to, whose name it
  // joins under. Unset for an introduction, whose label a peer chose.
  std::optional<Key32> device_of{};
  // Set for an introduction (with `identity`): the member whose roster named the peer. What
  // one member's rosters cause counts against that member's share of the group.
  std::optional<Key32> introducer{};
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// A (thread, identity) pair for which this device already issued an introduction or device
// invite.
using Offer = std::pair<Id16, Key32>;

struct OfferHash {
  std::size_t operator()(const Offer& offer) const noexcept {
    const std::size_t thread = std::hash<Id16>{}(offer.first);
    return thread ^
           (std::hash<Key32>{}(offer.second) + 0x9e3779b97f4a7c15u + (thread << 6) + (thread >> 2));
  }
};

// The wall clock in milliseconds since the Unix epoch. The program keeps the system's; a test puts
// in one that moves when it is told to, or between any two readings.
using Clock = std::function<std::uint64_t()>;

// The containers are hash containers on purpose: no operation may rely on their order (where
// one of several threads must be picked, members.h has the one stable rule).
struct App {
  // Every map and set starts empty.
  App(olm::Account identity, store::Store opened_store, transport::RelayTransport relay,
      records::AccountMeta account_meta);
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() = default;

  // The account's Curve25519 identity key: device key, inbox address, `from` of every envelope.
  [[nodiscard]] const Key32& own_identity() const { return account.identity_key(); }
  // One reading of `clock`. An operation reads it once for each instant it records, so that
  // fields meant to name the same moment (an invite's creation and its expiry, a message's time
  // and its arrival) cannot differ by the time that passed between two readings.
  [[nodiscard]] std::uint64_t now_ms() const { return clock(); }

  olm::Account account;
  store::Store store;
  transport::RelayTransport transport;
  // The open invitations: pending entries, with the one-to-one invites and tickets they were
  // made for, each stored as one "invitations" record (persistence.h, save_invitation).
  session::PendingInvites pending_invites;
  records::AccountMeta meta;
  // Keyed by conversation id, which is the leg of the member it belongs to. Changed only
  // through their edit access, which marks what poll (or the next save) must write.
  RecordMap<session::Conversation> conversations;
  RecordMap<records::Thread> threads;
  // The legs on which an outgoing message's frame waits to be posted (records::SentFrame with
  // its ciphertext): never stored, rebuilt from the threads at load, so that a send or a poll
  // finds them without walking every message.
  std::unordered_set<Id16> waiting_legs;
  // One-to-one invites keyed by the invite id's 32 lowercase hex digits.
  std::unordered_map<std::string, InviteDto> invites;
  // The ids of the latest re-key messages looked at, so that a message refused once, or a copy
  // of one handled, is not looked at again. Anyone holding the relay token can post them with
  // fresh ids, so only the latest kMaxSeenRekeyIds are kept. A message whose id was forgotten is
  // harmless when it comes again: a Request gets the round's Bundle (at most one one-time key per
  // round, as a fresh forged one), a Bundle is taken only while this device's own Request waits,
  // and an Init needs a one-time key that the first one used up. Never stored.
  static constexpr std::size_t kMaxSeenRekeyIds = 1024;
  RecentIds seen_rekey_ids{kMaxSeenRekeyIds};
  std::unordered_set<Id16> rekey_requested;  // never stored
  // The Bundle this device answered a leg's Request with, until the Init of that exchange
  // arrives: any further Request on the leg gets this one again, never a new one-time key, so
  // forged Requests cost no key. Never stored: a restart opens a new round.
  std::unordered_map<Id16, session::PrekeyBundle> rekey_answered;
  // Inits whose post has not yet been accepted by the relay, by leg, as their JSON text: each
  // poll sends them again until the relay takes them. Stored as "rekey"/<leg>, written before
  // the first post.
  std::unordered_map<Id16, std::string> unsent_inits;
  std::unordered_map<Id16, Ticket> tickets;  // keyed by invite id
  // Stored only with the open ticket that names the pair's identity: once that invite is gone
  // the peer is a member, or may be offered again after a restart.
  std::unordered_set<Offer, OfferHash> offered;
  // Introductions this device has relayed (a digest of thread, offering member and the member
  // offered to): a member's offer is passed on once per run, so repeating it costs no post.
  // Never stored; a wipe clears it.
  std::unordered_set<Id16> relayed_offers;
  // Invite ids whose "invitations" record may differ from the containers above: a changed
  // invite is marked here, save_invitation writes (or, once it is no longer open, deletes) its
  // record and clears the mark, and write_unsaved retries what is still marked.
  std::unordered_set<Id16> unsaved_invitations;
  RecordMap<records::Space> spaces;
  // The envelopes poll refused, stored so that a restart does not feed them to the state
  // machine again.
  RefusedEnvelopeMemory refused;
  // What the last poll spent of its decryption budget (inbound/poll_batch.h); never stored.
  std::uint64_t last_poll_decryption_work = 0;
  // Read only through now_ms(); the program keeps the system clock, tests replace it.
  Clock clock = &zelk::now_ms;
};

}  // namespace zelk::app
