// The device queues: per device key, every envelope received since its listener started, in
// arrival order, without duplicates, less those the engine released as finished. One DeviceMap
// is shared by the
// RelayTransport (fetch_envelopes, from the engine's thread) and every listener thread; its
// one lock, the devices lock, guards the map and every queue, and is held only to look up,
// append or copy, never during network I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/ids.h"
#include "transport/envelope.h"

namespace zelk::transport {

// What makes two envelopes duplicates: every field the relay carries, the ciphertext by its
// digest. Envelopes that share route, sender, counter, epoch and kind but not their bytes are
// all kept: anyone holding the relay token can post one beside a genuine envelope, and only the
// engine can tell which one decrypts. The message flag is not compared.
struct DuplicateKey {
  Id16 route;
  Key32 from;
  Key32 to;
  std::uint64_t n = 0;
  std::uint32_t epoch = 0;
  EnvelopeKind kind = EnvelopeKind::Olm;
  Id16 digest;  // blake2b_128 of the ciphertext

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

struct DeviceQueue {
  std::vector<Envelope> queue;
  std::size_t bytes = 0;  // ciphertext bytes in `queue`
  // The routes the engine can handle now, as it last said (set_routes_in_use); until it has
  // said, every route counts as in use.
  std::unordered_set<Id16> routes_in_use;
  bool routes_known = false;
  std::uint64_t dropped = 0;  // envelopes dropped to keep the queue within its bounds
  bool started = false;  // a listener runs for this key (also set for an entry a delivery made)
  // The keys of everything ever queued, released envelopes included: a delivery finds a
  // duplicate without a scan, and an inbox re-read cannot bring a released envelope back.
  std::unordered_set<DuplicateKey, DuplicateKeyHash> seen;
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
// now, and only then the oldest of all. A dropped envelope keeps its key in `seen`, so an
// inbox re-read does not bring it back. Takes the devices lock.
void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes);

// A copy of the key's whole queue, in arrival order; empty when the key has no entry. Takes the
// devices lock for the copy.
[[nodiscard]] std::vector<Envelope> queued_envelopes(DeviceMap& devices, const Key32& device);

// Records the routes the engine can handle now for the key's queue (creating no entry when the
// key has none). Takes the devices lock.
void set_routes_in_use(DeviceMap& devices, const Key32& device, std::vector<Id16> routes);

// Removes from the key's queue every envelope whose key is in `finished`; their keys stay in
// `seen`, so they are never queued again. Unknown keys and an unknown device are no error. Takes
// the devices lock once, and only when there is something to remove.
void release_envelopes(DeviceMap& devices, const Key32& device,
                       std::span<const DuplicateKey> finished);

}  // namespace zelk::transport
