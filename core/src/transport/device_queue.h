// The device queues: per device key, every envelope received since its listener started, in
// arrival order, without duplicates, less those the engine released as finished. One DeviceMap
// is shared by the
// RelayTransport (fetch_envelopes, from the engine's thread) and every listener thread; its
// one lock, the devices lock, guards the map and every queue, and is held only to look up,
// append or copy, never during network I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "transport/envelope.h"

namespace zelk::transport {

// Every field of an envelope but its ciphertext.
struct EnvelopeFields {
  Id16 route;
  Key32 from;
  Key32 to;
  std::uint64_t n = 0;
  std::uint32_t epoch = 0;
  EnvelopeKind kind = EnvelopeKind::Olm;
  bool msg = false;

  static EnvelopeFields of(const Envelope& e) {
    return {e.route, e.from, e.to, e.n, e.epoch, e.kind, e.msg};
  }
  friend bool operator==(const EnvelopeFields&, const EnvelopeFields&) = default;
};

struct EnvelopeFieldsHash {
  std::size_t operator()(const EnvelopeFields& f) const noexcept;
};

// What makes two envelopes duplicates: every field, the ciphertext included (through a 16-byte
// keyed digest of it, so that the key of a released envelope can be kept without its bytes).
// Any holder of the relay token can read an inbox and post to it, so a key of fewer fields
// would let a copy of a real record with the next counter and other bytes take the place of
// the real next message, which would then be dropped as its duplicate. The digest is the
// 16-byte SipHash-2-4 under a secret drawn once per process: a DuplicateKey is only ever
// compared within the process that made it, and without the secret a sender cannot choose
// bytes whose digests collide or crowd one bucket of the index of a crowded group below.
struct DuplicateKey {
  EnvelopeFields fields;
  Id16 ciphertext;

  static DuplicateKey of(const Envelope& e);
  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

// How much one key's queue may hold, and how much of what left it is remembered. Every holder
// of the relay token can post to any inbox, so without a bound a flood would grow the client's
// memory without limit. The count is at least what one inbox can hold at the relay (40,000
// records), so that the first read after days away keeps every envelope that is still to be
// handled; the bytes bound is above the most one read of an inbox returns. Of the envelopes
// that left the queue (released by poll, or dropped at the bound) the records of the latest
// `max_remembered` are kept, again what one inbox holds, so that the inbox re-read of every
// reconnect brings back none of them; one forgotten earlier is queued again if it ever comes
// back, and poll, which skips what it has handled, only passes over it once more.
struct QueueBounds {
  std::size_t max_envelopes = 40'000;
  std::size_t max_bytes = 32u << 20;  // ciphertext bytes
  std::size_t max_remembered = 40'000;
};

struct SeenGroup;

// What the queue of a key remembers of an envelope: its position among the slots while it is
// queued (a duplicate is then confirmed by comparing it whole) or that it left, and the digest
// of its ciphertext once that is known. The digest is made only when the envelope leaves or
// when another with the same fields arrives, never for an envelope whose fields are its own.
struct SeenEnvelope {
  static constexpr std::size_t kGone = ~std::size_t{0};
  std::size_t position = kGone;
  Id16 digest;
  bool digest_known = false;
  std::pair<const EnvelopeFields, SeenGroup>* group = nullptr;  // the group it belongs to
  std::list<SeenEnvelope>::iterator self;                       // where it is in `records`
};
using SeenRecords = std::list<SeenEnvelope>;

// The records of the envelopes that share all their fields: almost always one, looked at
// directly; once a second arrives (a flood at one counter, say) they are indexed by digest,
// so that any number of them costs one look-up each.
struct SeenGroup {
  SeenEnvelope* single = nullptr;
  std::unique_ptr<std::unordered_multimap<Id16, SeenEnvelope*>> by_digest;
};
using SeenMap = std::unordered_map<EnvelopeFields, SeenGroup, EnvelopeFieldsHash>;

// One key's envelopes in arrival order, each at a position in `slots`. Removing one, from
// anywhere, leaves a gap there, so no removal moves the others; gaps at the front are skipped
// at once, and once the gaps outnumber the envelopes the slots are compacted, which gives every
// envelope a new position (device_queue.cpp moves its record and the drop candidates along).
// Each delivery, drop and release so costs the same however many envelopes are queued.
// Iterating gives the envelopes alone, oldest first.
struct EnvelopeSlots {
  struct Slot {
    SeenEnvelope* seen = nullptr;  // its record; null for a gap
    Envelope envelope;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Envelope;
    using difference_type = std::ptrdiff_t;
    using pointer = const Envelope*;
    using reference = const Envelope&;

    const_iterator() = default;
    reference operator*() const { return at_->envelope; }
    pointer operator->() const { return &at_->envelope; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend struct EnvelopeSlots;
    using Inner = std::vector<Slot>::const_iterator;
    const_iterator(Inner at, Inner end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && at_->seen == nullptr) ++at_;
    }
    Inner at_{};
    Inner end_{};
  };

  [[nodiscard]] std::size_t size() const { return count; }
  [[nodiscard]] bool empty() const { return count == 0; }
  [[nodiscard]] const_iterator begin() const {
    return {slots.begin() + static_cast<std::ptrdiff_t>(head), slots.end()};
  }
  [[nodiscard]] const_iterator end() const { return {slots.end(), slots.end()}; }

  std::vector<Slot> slots;
  std::size_t head = 0;   // the slots before it are gaps
  std::size_t count = 0;  // envelopes (slots that are not gaps)
};

struct DeviceQueue {
  DeviceQueue() = default;
  // The slots point into `seen`: a copy would point into the original.
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;
  DeviceQueue(DeviceQueue&&) noexcept = default;
  DeviceQueue& operator=(DeviceQueue&&) noexcept = default;

  EnvelopeSlots queue;
  std::size_t bytes = 0;  // ciphertext bytes in `queue`
  // The routes the engine can handle now, as it last said (set_routes_in_use); until it has
  // said, every route counts as in use.
  std::unordered_set<Id16> routes_in_use;
  bool routes_known = false;
  std::uint64_t dropped = 0;  // envelopes dropped to keep the queue within its bounds
  bool started = false;  // a listener runs for this key (also set for an entry a delivery made)
  // A record for every queued envelope and for the latest that left it, at most
  // max_envelopes + max_remembered in all, grouped by their fields in `seen`; the records
  // never move, so the slots and the groups point at them.
  SeenRecords records;
  SeenMap seen;
  // The records of envelopes that left the queue, in the order they left; the oldest is
  // forgotten first.
  std::deque<SeenRecords::iterator> gone;
  // What a queue at its bound drops first, as positions, oldest first: the envelopes addressed
  // to another key, then (of those addressed to this key) the ones on a route not in
  // `routes_in_use`. An entry whose envelope has left the queue is skipped when met.
  std::deque<std::size_t> elsewhere;
  std::deque<std::size_t> unused_route;
};

struct DeviceMap {
  std::mutex mutex;                                // the devices lock
  std::unordered_map<Key32, DeviceQueue> devices;  // guarded by `mutex`
  QueueBounds bounds;                              // guarded by `mutex`; tests lower it
};

// Appends each envelope that is not a duplicate of one queued or remembered, in the given
// order; creates the entry (started, so no listener is started for it) when the key has none.
// While the queue is over its bounds it drops, one at a time: first the oldest envelope
// addressed to another key (poll never takes those), then the oldest on a route the engine
// cannot handle now, and only then the oldest of all; what stays keeps its order. A dropped
// envelope is remembered like a released one, so an inbox re-read does not bring it back. Each
// envelope costs the same however full the queue is and whichever fields it shares with the
// others. Takes the devices lock; the digests a batch of several envelopes (an inbox read) may
// need are made before it, that of a single push under it, and only when another envelope
// shares its fields.
void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes);

// A copy of the key's whole queue, in arrival order; empty when the key has no entry. Takes the
// devices lock for the copy.
[[nodiscard]] std::vector<Envelope> queued_envelopes(DeviceMap& devices, const Key32& device);

// Records the routes the engine can handle now for the key's queue (creating no entry when the
// key has none). Takes the devices lock; a change of the routes costs one pass over the queue.
void set_routes_in_use(DeviceMap& devices, const Key32& device, std::vector<Id16> routes);

// Removes from the key's queue every envelope whose key is in `finished`; they are remembered
// (within max_remembered), so an inbox re-read does not queue them again. Unknown keys and an
// unknown device are no error. Takes the devices lock once, and only when there is something
// to remove.
void release_envelopes(DeviceMap& devices, const Key32& device,
                       std::span<const DuplicateKey> finished);

}  // namespace zelk::transport
