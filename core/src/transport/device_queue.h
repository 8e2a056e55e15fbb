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
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ids.h"
#include "transport/envelope.h"

namespace zelk::transport {

// What makes two envelopes duplicates: every field, the ciphertext included (through its
// BLAKE2b digest, so that the key of a released envelope can be kept without its bytes). Any
// holder of the relay token can read an inbox and post to it, so a key of fewer fields would
// let a copy of a real record with the next counter and other bytes take the place of the
// real next message, which would then be dropped as its duplicate.
struct DuplicateKey {
  Id16 route;
  Key32 from;
  Key32 to;
  std::uint64_t n = 0;
  std::uint32_t epoch = 0;
  EnvelopeKind kind = EnvelopeKind::Olm;
  bool msg = false;
  Id16 ciphertext;  // blake2b_128 of the ciphertext

  static DuplicateKey of(const Envelope& e);
  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct DuplicateKeyHash {
  std::size_t operator()(const DuplicateKey& k) const noexcept;
};

// How much one key's queue may hold. Every holder of the relay token can post to any inbox, so
// without a bound a flood would grow the client's memory without limit. The count is at least
// what one inbox can hold at the relay (40,000 records), so that the first read after days away
// keeps every envelope that is still to be handled; the bytes bound is above the most one read
// of an inbox returns.
struct QueueBounds {
  std::size_t max_envelopes = 40'000;
  std::size_t max_bytes = 32u << 20;  // ciphertext bytes
};

// One key's envelopes in arrival order, each with its key and an arrival number that only
// grows. Removing one, from anywhere, leaves a gap that is closed later (at the front at once,
// elsewhere once the gaps outnumber the envelopes), so that no removal moves the rest and the
// cost of each stays the same however many are queued. Iterating gives the envelopes alone.
class EnvelopeQueue {
 public:
  struct Slot {
    std::uint64_t seq = 0;
    bool live = true;
    DuplicateKey key;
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
    friend class EnvelopeQueue;
    using Inner = std::deque<Slot>::const_iterator;
    const_iterator(Inner at, Inner end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && !at_->live) ++at_;
    }
    Inner at_{};
    Inner end_{};
  };

  [[nodiscard]] std::size_t size() const { return live_; }
  [[nodiscard]] bool empty() const { return live_ == 0; }
  [[nodiscard]] const_iterator begin() const { return {slots_.begin(), slots_.end()}; }
  [[nodiscard]] const_iterator end() const { return {slots_.end(), slots_.end()}; }

  // Calls f(const Slot&) for each queued envelope, oldest first.
  template <typename F>
  void each(F f) const {
    for (const Slot& s : slots_)
      if (s.live) f(s);
  }

  // The arrival number the next push_back gives.
  [[nodiscard]] std::uint64_t next_seq() const { return next_seq_; }
  // Appends at the back and returns the envelope's arrival number.
  std::uint64_t push_back(const DuplicateKey& key, Envelope envelope);
  // The queued envelope with this arrival number; null when there is none (never queued, or
  // removed). The pointer holds only until the next push_back or remove.
  [[nodiscard]] Slot* find(std::uint64_t seq);
  // The oldest queued envelope; the queue is not empty.
  [[nodiscard]] Slot& front();
  // Takes a slot of this queue (from find or front) out; pointers to slots are void after it.
  void remove(Slot& slot);

 private:
  std::deque<Slot> slots_;  // ascending `seq`; the removed ones stay as gaps until compacted
  std::size_t live_ = 0;
  std::uint64_t next_seq_ = 0;
};

struct DeviceQueue {
  EnvelopeQueue queue;
  std::size_t bytes = 0;  // ciphertext bytes in `queue`
  // The routes the engine can handle now, as it last said (set_routes_in_use); until it has
  // said, every route counts as in use.
  std::unordered_set<Id16> routes_in_use;
  bool routes_known = false;
  std::uint64_t dropped = 0;  // envelopes dropped to keep the queue within its bounds
  bool started = false;  // a listener runs for this key (also set for an entry a delivery made)
  // The keys of everything ever queued, released and dropped envelopes included, each with its
  // arrival number while it is queued (kGone after): a delivery finds a duplicate and a release
  // its envelope without a scan, and an inbox re-read cannot bring a released envelope back.
  static constexpr std::uint64_t kGone = ~std::uint64_t{0};
  std::unordered_map<DuplicateKey, std::uint64_t, DuplicateKeyHash> seen;
  // What a queue at its bound drops first, as arrival numbers, oldest first: the envelopes
  // addressed to another key, then (of those addressed to this key) the ones on a route not in
  // `routes_in_use`. An entry whose envelope has left the queue is skipped when met.
  std::deque<std::uint64_t> elsewhere;
  std::deque<std::uint64_t> unused_route;
};

struct DeviceMap {
  std::mutex mutex;                                // the devices lock
  std::unordered_map<Key32, DeviceQueue> devices;  // guarded by `mutex`
  QueueBounds bounds;                              // guarded by `mutex`; tests lower it
};

// Appends each envelope that is not a duplicate of a queued one, in the given order; creates
// the entry (started, so no listener is started for it) when the key has none. While the
// queue is over its bounds it drops, one at a time: first the oldest envelope addressed to
// another key (poll never takes those), then the oldest on a route the engine cannot handle
// now, and only then the oldest of all; what stays keeps its order. A dropped envelope keeps
// its key in `seen`, so an inbox re-read does not bring it back. Each envelope costs the same
// however full the queue is. Takes the devices lock (the duplicate keys are made before it).
void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes);

// A copy of the key's whole queue, in arrival order; empty when the key has no entry. Takes the
// devices lock for the copy.
[[nodiscard]] std::vector<Envelope> queued_envelopes(DeviceMap& devices, const Key32& device);

// Records the routes the engine can handle now for the key's queue (creating no entry when the
// key has none). Takes the devices lock; a change of the routes costs one pass over the queue.
void set_routes_in_use(DeviceMap& devices, const Key32& device, std::vector<Id16> routes);

// Removes from the key's queue every envelope whose key is in `finished`; their keys stay in
// `seen`, so they are never queued again. Unknown keys and an unknown device are no error. Takes
// the devices lock once, and only when there is something to remove.
void release_envelopes(DeviceMap& devices, const Key32& device,
                       std::span<const DuplicateKey> finished);

}  // namespace zelk::transport
