#include "transport/device_queue.h"

#include <string_view>

namespace zelk::transport {

std::size_t DuplicateKeyHash::operator()(const DuplicateKey& k) const noexcept {
  // Route and sender are hash or key material, so a few of their bytes spread well; the
  // counter separates the envelopes of one conversation.
  std::size_t h = std::hash<Id16>{}(k.route);
  h ^= std::hash<Key32>{}(k.from) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(k.n) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}((std::uint64_t{k.epoch} << 8) |
                                  static_cast<std::uint8_t>(k.kind)) +
       0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  for (auto& e : envelopes) {
    if (entry.seen.insert(DuplicateKey::of(e)).second) entry.queue.push_back(std::move(e));
  }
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
  std::erase_if(it->second.queue,
                [&drop](const Envelope& e) { return drop.contains(DuplicateKey::of(e)); });
}

}  // namespace zelk::transport
