#include "transport/device_queue.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/hash.h"
#include "base/random.h"

namespace zelk::transport {

namespace {

// Drawn once per process: keys are never stored or sent, so they need only agree within it.
const std::array<std::uint8_t, 32>& digest_salt() {
  static const std::array<std::uint8_t, 32> salt = random_bytes32();
  return salt;
}

void put_le(std::uint8_t* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

DuplicateKey DuplicateKey::of(const Envelope& e) {
  // The fields at fixed offsets, so that no two envelopes hash the same text.
  std::array<std::uint8_t, 16 + 32 + 32 + 8 + 4 + 1 + 1> fields{};
  std::uint8_t* at = fields.data();
  at = std::copy(e.route.bytes.begin(), e.route.bytes.end(), at);
  at = std::copy(e.from.bytes.begin(), e.from.bytes.end(), at);
  at = std::copy(e.to.bytes.begin(), e.to.bytes.end(), at);
  put_le(at, e.n, 8);
  put_le(at + 8, e.epoch, 4);
  at[12] = static_cast<std::uint8_t>(e.kind);
  at[13] = e.msg ? 1 : 0;
  return {blake2b_128({digest_salt(), fields, e.ciphertext})};
}

namespace {

using Slot = EnvelopeSlots::Slot;

bool over_bounds(const DeviceQueue& entry, const QueueBounds& bounds) {
  return entry.queue.count > bounds.max_envelopes || entry.bytes > bounds.max_bytes;
}

bool is_queued(const DeviceQueue& entry, std::size_t position) {
  return position >= entry.queue.head && position < entry.queue.slots.size() &&
         entry.queue.slots[position].seen != nullptr;
}

// The lists of drop candidates anew from the slots: for new routes in use, after a compaction,
// or once the entries of envelopes that left the queue by other ways have piled up in them.
void rebuild_candidates(DeviceQueue& entry, const Key32& device) {
  entry.elsewhere.clear();
  entry.unused_route.clear();
  const auto& slots = entry.queue.slots;
  for (std::size_t i = entry.queue.head; i < slots.size(); ++i) {
    if (slots[i].seen == nullptr) continue;
    const Envelope& e = slots[i].envelope;
    if (e.to != device)
      entry.elsewhere.push_back(i);
    else if (entry.routes_known && !entry.routes_in_use.contains(e.route))
      entry.unused_route.push_back(i);
  }
}

// Closes every gap; each envelope and its record get its new position.
void compact(DeviceQueue& entry, const Key32& device) {
  auto& q = entry.queue;
  std::size_t to = 0;
  for (std::size_t from = q.head; from < q.slots.size(); ++from) {
    if (q.slots[from].seen == nullptr) continue;
    if (to != from) q.slots[to] = std::move(q.slots[from]);
    q.slots[to].seen->second.position = to;
    ++to;
  }
  q.slots.resize(to);
  q.head = 0;
  rebuild_candidates(entry, device);
}

// Forgets the records of the envelopes that left longest ago, down to `remembered`.
void forget_beyond(DeviceQueue& entry, std::size_t remembered) {
  while (entry.gone.size() > remembered) {
    SeenMap::value_type* record = entry.gone.front();
    entry.gone.pop_front();
    auto [first, last] = entry.seen.equal_range(record->first);
    for (auto it = first; it != last; ++it) {
      if (&*it != record) continue;
      entry.seen.erase(it);
      break;
    }
  }
}

// Takes a queued envelope out: its record stays, as one that left, among the latest
// `remembered`.
void take_out(DeviceQueue& entry, std::size_t position, std::size_t remembered) {
  auto& q = entry.queue;
  Slot& slot = q.slots[position];
  slot.seen->second.position = SeenEnvelope::kGone;
  entry.gone.push_back(slot.seen);
  slot.seen = nullptr;
  entry.bytes -= slot.envelope.ciphertext.size();
  slot.envelope = Envelope{};  // a gap holds no bytes
  --q.count;
  while (q.head < q.slots.size() && q.slots[q.head].seen == nullptr) ++q.head;
  if (q.head == q.slots.size()) {
    q.slots.clear();
    q.head = 0;
    entry.elsewhere.clear();
    entry.unused_route.clear();
  }
  forget_beyond(entry, remembered);
}

// The oldest still queued of `candidates`, whose front entries that have left the queue are
// dropped on the way.
std::optional<std::size_t> oldest_of(std::deque<std::size_t>& candidates,
                                     const DeviceQueue& entry) {
  while (!candidates.empty()) {
    if (is_queued(entry, candidates.front())) return candidates.front();
    candidates.pop_front();
  }
  return std::nullopt;
}

// The position of the envelope to drop first; the queue is not empty.
std::size_t drop_candidate(DeviceQueue& entry) {
  if (auto p = oldest_of(entry.elsewhere, entry)) return *p;
  if (entry.routes_known) {
    if (auto p = oldest_of(entry.unused_route, entry)) return *p;
  }
  return entry.queue.head;
}

// Keeps the slots and the candidate lists from growing with what has left the queue.
void tidy(DeviceQueue& entry, const Key32& device) {
  const std::size_t envelopes = entry.queue.count;
  const std::size_t gaps = entry.queue.slots.size() - entry.queue.head - envelopes;
  const std::size_t most = 2 * envelopes + 64;
  if (gaps > envelopes + 64 || entry.queue.head > envelopes + 64)
    compact(entry, device);
  else if (entry.elsewhere.size() > most || entry.unused_route.size() > most)
    rebuild_candidates(entry, device);
}

// Whether `e`, whose key is `key`, is queued or remembered: a queued envelope with the same
// key is compared whole, a remembered one is known only by its key.
bool seen_before(const DeviceQueue& entry, const DuplicateKey& key, const Envelope& e) {
  auto [first, last] = entry.seen.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const std::size_t position = it->second.position;
    if (position == SeenEnvelope::kGone || entry.queue.slots[position].envelope == e) return true;
  }
  return false;
}

}  // namespace

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  // Every envelope's key is made before the lock, which then covers only look-ups and appends.
  std::vector<DuplicateKey> keys;
  keys.reserve(envelopes.size());
  for (const Envelope& e : envelopes) keys.push_back(DuplicateKey::of(e));
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  auto& q = entry.queue;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    Envelope& e = envelopes[i];
    if (seen_before(entry, keys[i], e)) continue;
    const std::size_t position = q.slots.size();
    auto record = entry.seen.emplace(keys[i], SeenEnvelope{position});
    if (e.to != device)
      entry.elsewhere.push_back(position);
    else if (entry.routes_known && !entry.routes_in_use.contains(e.route))
      entry.unused_route.push_back(position);
    entry.bytes += e.ciphertext.size();
    q.slots.push_back(Slot{&*record, std::move(e)});
    ++q.count;
    while (q.count > 0 && over_bounds(entry, devices.bounds)) {
      take_out(entry, drop_candidate(entry), devices.bounds.max_remembered);
      ++entry.dropped;
    }
    tidy(entry, device);
  }
}

void set_routes_in_use(DeviceMap& devices, const Key32& device, std::vector<Id16> routes) {
  std::unordered_set<Id16> in_use(routes.begin(), routes.end());
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return;
  DeviceQueue& entry = it->second;
  // poll says this after every call, mostly with the routes it said last time.
  if (entry.routes_known && entry.routes_in_use == in_use) return;
  entry.routes_in_use = std::move(in_use);
  entry.routes_known = true;
  rebuild_candidates(entry, device);
}

std::vector<Envelope> queued_envelopes(DeviceMap& devices, const Key32& device) {
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return {};
  const EnvelopeSlots& q = it->second.queue;
  std::vector<Envelope> copy;
  copy.reserve(q.count);
  for (std::size_t i = q.head; i < q.slots.size(); ++i)
    if (q.slots[i].seen != nullptr) copy.push_back(q.slots[i].envelope);
  return copy;
}

void release_envelopes(DeviceMap& devices, const Key32& device,
                       std::span<const DuplicateKey> finished) {
  if (finished.empty()) return;
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return;
  DeviceQueue& entry = it->second;
  for (const DuplicateKey& key : finished) {
    auto [first, last] = entry.seen.equal_range(key);
    for (auto s = first; s != last; ++s) {
      const std::size_t position = s->second.position;
      if (position == SeenEnvelope::kGone) continue;
      take_out(entry, position, devices.bounds.max_remembered);
      break;
    }
  }
  tidy(entry, device);
}

}  // namespace zelk::transport
