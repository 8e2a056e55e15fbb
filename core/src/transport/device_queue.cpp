#include "transport/device_queue.h"

#include "base/hash.h"

#include <string_view>

namespace zelk::transport {

DuplicateKey DuplicateKey::of(const Envelope& e) {
  return {e.route, e.from, e.to, e.n, e.epoch, e.kind, blake2b_128({ByteView(e.ciphertext)})};
}

std::size_t DuplicateKeyHash::operator()(const DuplicateKey& k) const noexcept {
  // Route and sender are hash or key material, so a few of their bytes spread well; the
  // counter separates the envelopes of one conversation.
  std::size_t h = std::hash<Id16>{}(k.route);
  h ^= std::hash<Key32>{}(k.from) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(k.n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}((std::uint64_t{k.epoch} << 8) |
                                  static_cast<std::uint8_t>(k.kind)) +
       0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<Id16>{}(k.digest) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

namespace {

bool over_bounds(const DeviceQueue& entry, const QueueBounds& bounds) {
  return entry.queue.size() > bounds.max_envelopes || entry.bytes > bounds.max_bytes;
}

// The index of the envelope to drop first; the queue is not empty.
std::size_t drop_candidate(const DeviceQueue& entry, const Key32& device) {
  const auto& q = entry.queue;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (q[i].to != device) return i;
  if (entry.routes_known) {
    for (std::size_t i = 0; i < q.size(); ++i)
      if (!entry.routes_in_use.contains(q[i].route)) return i;
  }
  return 0;
}

}  // namespace

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  for (auto& e : envelopes) {
    if (!entry.seen.insert(DuplicateKey::of(e)).second) continue;
    entry.bytes += e.ciphertext.size();
    entry.queue.push_back(std::move(e));
    while (!entry.queue.empty() && over_bounds(entry, devices.bounds)) {
      const std::size_t i = drop_candidate(entry, device);
      entry.bytes -= entry.queue[i].ciphertext.size();
      entry.queue.erase(entry.queue.begin() + static_cast<std::ptrdiff_t>(i));
      ++entry.dropped;
    }
  }
}

void set_routes_in_use(DeviceMap& devices, const Key32& device, std::vector<Id16> routes) {
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return;
  it->second.routes_in_use = std::unordered_set<Id16>(routes.begin(), routes.end());
  it->second.routes_known = true;
}

std::vector<Envelope> queued_envelopes(DeviceMap& devices, const Key32& device) {
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return {};
  return it->second.queue;
}

void release_envelopes(DeviceMap& devices, const Key32& device,
                       std::span<const DuplicateKey> finished) {
  if (finished.empty()) return;
  // Built before the lock, which then covers only the one pass over the queue.
  const std::unordered_set<DuplicateKey, DuplicateKeyHash> drop(finished.begin(), finished.end());
  std::lock_guard lock(devices.mutex);
  auto it = devices.devices.find(device);
  if (it == devices.devices.end()) return;
  DeviceQueue& entry = it->second;
  std::erase_if(entry.queue, [&](const Envelope& e) {
    if (!drop.contains(DuplicateKey::of(e))) return false;
    entry.bytes -= e.ciphertext.size();
    return true;
  });
}

}  // namespace zelk::transport
