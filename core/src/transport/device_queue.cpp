#include "transport/device_queue.h"

#include <algorithm>
#include <cstring>

#include "base/hash.h"

namespace zelk::transport {

DuplicateKey DuplicateKey::of(const Envelope& e) {
  return {e.route, e.from, e.to, e.n, e.epoch, e.kind, e.msg, blake2b_128({e.ciphertext})};
}

std::size_t DuplicateKeyHash::operator()(const DuplicateKey& k) const noexcept {
  // The ciphertext's digest is spread evenly already; the counter is mixed in so that two
  // envelopes with the same bytes still differ.
  std::uint64_t digest = 0;
  std::memcpy(&digest, k.ciphertext.bytes.data(), sizeof digest);
  std::size_t h = static_cast<std::size_t>(digest);
  h ^= std::hash<std::uint64_t>{}(k.n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<Id16>{}(k.route) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::uint64_t EnvelopeQueue::push_back(const DuplicateKey& key, Envelope envelope) {
  const std::uint64_t seq = next_seq_++;
  slots_.push_back(Slot{seq, true, key, std::move(envelope)});
  ++live_;
  return seq;
}

EnvelopeQueue::Slot* EnvelopeQueue::find(std::uint64_t seq) {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), seq,
                             [](const Slot& s, std::uint64_t v) { return s.seq < v; });
  if (it == slots_.end() || it->seq != seq || !it->live) return nullptr;
  return &*it;
}

EnvelopeQueue::Slot& EnvelopeQueue::front() {
  // The front slot is always live: remove() closes the gaps there at once.
  return slots_.front();
}

void EnvelopeQueue::remove(Slot& slot) {
  slot.live = false;
  slot.envelope = Envelope{};  // a gap holds no bytes
  --live_;
  while (!slots_.empty() && !slots_.front().live) slots_.pop_front();
  // Gaps elsewhere are closed once they outnumber the envelopes: one pass for at least as
  // many removals, so each removal costs the same on average.
  const std::size_t gaps = slots_.size() - live_;
  if (gaps > 64 && gaps > live_) std::erase_if(slots_, [](const Slot& s) { return !s.live; });
}

namespace {

bool over_bounds(const DeviceQueue& entry, const QueueBounds& bounds) {
  return entry.queue.size() > bounds.max_envelopes || entry.bytes > bounds.max_bytes;
}

// The oldest still queued of `candidates` (arrival numbers, oldest first), whose front entries
// that have left the queue are dropped on the way; null when none is left.
EnvelopeQueue::Slot* oldest_of(std::deque<std::uint64_t>& candidates, EnvelopeQueue& queue) {
  while (!candidates.empty()) {
    if (EnvelopeQueue::Slot* slot = queue.find(candidates.front())) return slot;
    candidates.pop_front();
  }
  return nullptr;
}

void take_out(DeviceQueue& entry, EnvelopeQueue::Slot& slot) {
  entry.bytes -= slot.envelope.ciphertext.size();
  entry.seen[slot.key] = DeviceQueue::kGone;
  entry.queue.remove(slot);
}

// The envelope to drop first; the queue is not empty.
EnvelopeQueue::Slot& drop_candidate(DeviceQueue& entry) {
  if (EnvelopeQueue::Slot* slot = oldest_of(entry.elsewhere, entry.queue)) return *slot;
  if (entry.routes_known) {
    if (EnvelopeQueue::Slot* slot = oldest_of(entry.unused_route, entry.queue)) return *slot;
  }
  return entry.queue.front();
}

// The two lists of drop candidates anew from the queue: for new routes in use, or once the
// entries of envelopes that left the queue by other ways have piled up in them.
void rebuild_candidates(DeviceQueue& entry, const Key32& device) {
  entry.elsewhere.clear();
  entry.unused_route.clear();
  entry.queue.each([&](const EnvelopeQueue::Slot& slot) {
    if (slot.envelope.to != device)
      entry.elsewhere.push_back(slot.seq);
    else if (entry.routes_known && !entry.routes_in_use.contains(slot.envelope.route))
      entry.unused_route.push_back(slot.seq);
  });
}

bool candidates_piled_up(const DeviceQueue& entry) {
  const std::size_t most = 2 * entry.queue.size() + 64;
  return entry.elsewhere.size() > most || entry.unused_route.size() > most;
}

}  // namespace

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  // The digests are made before the lock, which then covers only look-ups and appends.
  std::vector<DuplicateKey> keys;
  keys.reserve(envelopes.size());
  for (const Envelope& e : envelopes) keys.push_back(DuplicateKey::of(e));
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    Envelope& e = envelopes[i];
    const std::uint64_t seq = entry.queue.next_seq();
    if (!entry.seen.try_emplace(keys[i], seq).second) continue;
    if (e.to != device)
      entry.elsewhere.push_back(seq);
    else if (entry.routes_known && !entry.routes_in_use.contains(e.route))
      entry.unused_route.push_back(seq);
    entry.bytes += e.ciphertext.size();
    entry.queue.push_back(keys[i], std::move(e));
    while (!entry.queue.empty() && over_bounds(entry, devices.bounds)) {
      take_out(entry, drop_candidate(entry));
      ++entry.dropped;
    }
  }
  if (candidates_piled_up(entry)) rebuild_candidates(entry, device);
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
  std::vector<Envelope> copy;
  copy.reserve(it->second.queue.size());
  it->second.queue.each([&](const EnvelopeQueue::Slot& slot) { copy.push_back(slot.envelope); });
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
    auto seen = entry.seen.find(key);
    if (seen == entry.seen.end() || seen->second == DeviceQueue::kGone) continue;
    if (EnvelopeQueue::Slot* slot = entry.queue.find(seen->second)) take_out(entry, *slot);
  }
  if (candidates_piled_up(entry)) rebuild_candidates(entry, device);
}

}  // namespace zelk::transport
