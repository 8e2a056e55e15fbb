#include "transport/device_queue.h"

#include <algorithm>
#include <optional>

#include "base/hash.h"

namespace zelk::transport {

std::size_t EnvelopeFieldsHash::operator()(const EnvelopeFields& f) const noexcept {
  // Route and sender are hash or key material, so a few of their bytes spread well; the
  // counter separates the envelopes of one conversation.
  std::size_t h = std::hash<Id16>{}(f.route);
  h ^= std::hash<Key32>{}(f.from) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(f.n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}((std::uint64_t{f.epoch} << 8) |
                                  static_cast<std::uint8_t>(f.kind)) +
       0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

namespace {

Id16 digest_of(const Bytes& ciphertext) {
  return blake2b_128({ciphertext});
}

}  // namespace

DuplicateKey DuplicateKey::of(const Envelope& e) {
  return {EnvelopeFields::of(e), digest_of(e.ciphertext)};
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

// Takes a queued envelope out: its record keeps the digest instead of the position.
void take_out(DeviceQueue& entry, std::size_t position, const Id16& digest) {
  auto& q = entry.queue;
  Slot& slot = q.slots[position];
  slot.seen->second = {SeenEnvelope::kGone, nullptr, 0, digest};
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

// Whether `e` was queued before (still queued, or left): a queued one with the same fields is
// compared byte for byte, one that left by the digest, made at most once (into `digest`).
bool seen_before(const DeviceQueue& entry, const EnvelopeFields& fields, const Envelope& e,
                 std::optional<Id16>& digest) {
  auto [first, last] = entry.seen.equal_range(fields);
  for (auto it = first; it != last; ++it) {
    const SeenEnvelope& seen = it->second;
    if (seen.position != SeenEnvelope::kGone) {
      if (seen.size == e.ciphertext.size() &&
          std::equal(e.ciphertext.begin(), e.ciphertext.end(), seen.bytes))
        return true;
      continue;
    }
    if (!digest) digest = digest_of(e.ciphertext);
    if (*digest == seen.digest) return true;
  }
  return false;
}

}  // namespace

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  // An inbox read brings mostly envelopes that left the queue already, whose check needs the
  // digest: for a batch they are made before the lock, which then covers only look-ups and
  // appends. A single push is nearly always new and needs none.
  std::vector<std::optional<Id16>> digests;
  if (envelopes.size() > 1) {
    digests.reserve(envelopes.size());
    for (const Envelope& e : envelopes) digests.emplace_back(digest_of(e.ciphertext));
  }
  std::optional<Id16> single;
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  auto& q = entry.queue;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    Envelope& e = envelopes[i];
    const EnvelopeFields fields = EnvelopeFields::of(e);
    if (seen_before(entry, fields, e, digests.empty() ? single : digests[i])) continue;
    const std::size_t position = q.slots.size();
    auto record = entry.seen.emplace(
        fields, SeenEnvelope{position, e.ciphertext.data(), e.ciphertext.size(), {}});
    if (e.to != device)
      entry.elsewhere.push_back(position);
    else if (entry.routes_known && !entry.routes_in_use.contains(e.route))
      entry.unused_route.push_back(position);
    entry.bytes += e.ciphertext.size();
    q.slots.push_back(Slot{&*record, std::move(e)});
    ++q.count;
    while (q.count > 0 && over_bounds(entry, devices.bounds)) {
      const std::size_t victim = drop_candidate(entry);
      take_out(entry, victim, digest_of(q.slots[victim].envelope.ciphertext));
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
    auto [first, last] = entry.seen.equal_range(key.fields);
    for (auto s = first; s != last; ++s) {
      const std::size_t position = s->second.position;
      if (position == SeenEnvelope::kGone) continue;
      if (digest_of(entry.queue.slots[position].envelope.ciphertext) != key.ciphertext) continue;
      take_out(entry, position, key.ciphertext);
      break;
    }
  }
  tidy(entry, device);
}

}  // namespace zelk::transport
