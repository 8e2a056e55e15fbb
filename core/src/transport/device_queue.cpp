#include "transport/device_queue.h"

#include <algorithm>
#include <array>
#include <optional>

#include <sodium.h>

#include "base/random.h"

namespace zelk::transport {

namespace {

// 32-bit halves of the words of the fields hash, drawn once per process (see below).
const std::array<std::uint32_t, 24>& fields_hash_key() {
  static const auto key = [] {
    std::array<std::uint32_t, 24> k{};
    random_fill(std::span(reinterpret_cast<std::uint8_t*>(k.data()), sizeof k));
    return k;
  }();
  return key;
}

}  // namespace

std::size_t EnvelopeFieldsHash::operator()(const EnvelopeFields& f) const noexcept {
  // Every field is the sender's choice, so every byte of them counts, under a secret: the
  // 32-bit halves of each word are summed with the secret and multiplied in pairs (NH, whose
  // collisions a sender who does not know the secret hits with odds of 2^-32 whatever it
  // sends), then mixed, so that no choice of fields crowds one bucket of the index.
  std::array<std::uint64_t, 12> words{};
  auto* at = reinterpret_cast<std::uint8_t*>(words.data());
  at = std::copy(f.route.bytes.begin(), f.route.bytes.end(), at);
  at = std::copy(f.from.bytes.begin(), f.from.bytes.end(), at);
  at = std::copy(f.to.bytes.begin(), f.to.bytes.end(), at);
  words[10] = f.n;
  words[11] = (std::uint64_t{f.epoch} << 16) |
              (std::uint64_t{static_cast<std::uint8_t>(f.kind)} << 8) | (f.msg ? 1u : 0u);
  const auto& key = fields_hash_key();
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto lo = static_cast<std::uint32_t>(words[i]) + key[2 * i];
    const auto hi = static_cast<std::uint32_t>(words[i] >> 32) + key[2 * i + 1];
    h += std::uint64_t{static_cast<std::uint32_t>(lo)} * static_cast<std::uint32_t>(hi);
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

namespace {

// Drawn once per process: digests are never stored or sent, so they need only agree within it.
const std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES>& digest_key() {
  static const auto key = [] {
    std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> k{};
    random_fill(k);
    return k;
  }();
  return key;
}

Id16 ciphertext_digest(const Bytes& ciphertext) {
  static_assert(crypto_shorthash_siphashx24_BYTES == sizeof(Id16::bytes));
  Id16 digest;
  crypto_shorthash_siphashx24(digest.bytes.data(), ciphertext.data(), ciphertext.size(),
                              digest_key().data());
  return digest;
}

}  // namespace

DuplicateKey DuplicateKey::of(const Envelope& e) {
  return {EnvelopeFields::of(e), ciphertext_digest(e.ciphertext)};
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
    q.slots[to].seen->position = to;
    ++to;
  }
  q.slots.resize(to);
  q.head = 0;
  rebuild_candidates(entry, device);
}

// Forgets the records of the envelopes that left longest ago, down to `remembered`.
void forget_beyond(DeviceQueue& entry, std::size_t remembered) {
  while (entry.gone.size() > remembered) {
    const SeenRecords::iterator record = entry.gone.front();
    entry.gone.pop_front();
    auto* group = record->group;
    bool empty = true;
    if (group->second.single == &*record) {
      group->second.single = nullptr;
    } else {
      auto& index = *group->second.by_digest;
      auto [first, last] = index.equal_range(record->digest);
      for (auto it = first; it != last; ++it) {
        if (it->second != &*record) continue;
        index.erase(it);
        break;
      }
      empty = index.empty();
    }
    if (empty) {
      const EnvelopeFields fields = group->first;
      entry.seen.erase(fields);
    }
    entry.records.erase(record);
  }
}

// Takes a queued envelope out: its record stays, as one that left, with the digest of its
// ciphertext (made here when it is not known yet), among the latest `remembered`.
void take_out(DeviceQueue& entry, std::size_t position, std::size_t remembered) {
  auto& q = entry.queue;
  Slot& slot = q.slots[position];
  SeenEnvelope& record = *slot.seen;
  if (!record.digest_known) {
    record.digest = ciphertext_digest(slot.envelope.ciphertext);
    record.digest_known = true;
  }
  record.position = SeenEnvelope::kGone;
  entry.gone.push_back(record.self);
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

// Looks `e` up among the records of the envelopes with its fields: a queued one is compared
// whole, one that left by digest. When `e` is new, adds its record at `position` and answers
// it; else answers null. `digest` is the digest of e's ciphertext once made (here, when needed).
SeenEnvelope* record_if_new(DeviceQueue& entry, const Envelope& e, std::optional<Id16>& digest,
                            std::size_t position) {
  auto [it, fresh] = entry.seen.try_emplace(EnvelopeFields::of(e));
  SeenGroup& group = it->second;
  auto digest_of_e = [&]() -> const Id16& {
    if (!digest) digest = ciphertext_digest(e.ciphertext);
    return *digest;
  };
  auto same = [&](const SeenEnvelope& other) {
    return other.position == SeenEnvelope::kGone ? other.digest == digest_of_e()
                                                 : entry.queue.slots[other.position].envelope == e;
  };
  if (!fresh && group.single != nullptr) {
    SeenEnvelope& other = *group.single;
    if (same(other)) return nullptr;
    // A second envelope with these fields: from now on the group is indexed by digest.
    if (!other.digest_known) {
      other.digest = ciphertext_digest(entry.queue.slots[other.position].envelope.ciphertext);
      other.digest_known = true;
    }
    group.by_digest = std::make_unique<std::unordered_multimap<Id16, SeenEnvelope*>>();
    group.by_digest->emplace(other.digest, &other);
    group.single = nullptr;
  } else if (!fresh) {
    auto [first, last] = group.by_digest->equal_range(digest_of_e());
    for (auto r = first; r != last; ++r)
      if (same(*r->second)) return nullptr;
  }
  SeenEnvelope& record = entry.records.emplace_back();
  record.position = position;
  record.group = &*it;
  record.self = std::prev(entry.records.end());
  if (group.by_digest) {
    record.digest = digest_of_e();
    record.digest_known = true;
    group.by_digest->emplace(record.digest, &record);
  } else {
    group.single = &record;
  }
  return &record;
}

// The queued envelope that `key` names, if any.
SeenEnvelope* queued_record(DeviceQueue& entry, const DuplicateKey& key) {
  auto it = entry.seen.find(key.fields);
  if (it == entry.seen.end()) return nullptr;
  SeenGroup& group = it->second;
  if (group.single != nullptr) {
    SeenEnvelope& record = *group.single;
    if (record.position == SeenEnvelope::kGone) return nullptr;
    if (!record.digest_known) {
      record.digest = ciphertext_digest(entry.queue.slots[record.position].envelope.ciphertext);
      record.digest_known = true;
    }
    return record.digest == key.ciphertext ? &record : nullptr;
  }
  auto [first, last] = group.by_digest->equal_range(key.ciphertext);
  for (auto r = first; r != last; ++r)
    if (r->second->position != SeenEnvelope::kGone) return r->second;
  return nullptr;
}

}  // namespace

void deliver_to_device(DeviceMap& devices, const Key32& device, std::vector<Envelope> envelopes) {
  // An inbox read brings mostly envelopes that left the queue already, whose check needs the
  // digest: for a batch they are made before the lock, which then covers only look-ups and
  // appends. A single push is nearly always new and needs none.
  std::vector<std::optional<Id16>> digests;
  if (envelopes.size() > 1) {
    digests.reserve(envelopes.size());
    for (const Envelope& e : envelopes) digests.emplace_back(ciphertext_digest(e.ciphertext));
  }
  std::optional<Id16> single;
  std::lock_guard lock(devices.mutex);
  auto [it, inserted] = devices.devices.try_emplace(device);
  DeviceQueue& entry = it->second;
  if (inserted) entry.started = true;
  auto& q = entry.queue;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    Envelope& e = envelopes[i];
    const std::size_t position = q.slots.size();
    SeenEnvelope* record = record_if_new(entry, e, digests.empty() ? single : digests[i], position);
    if (record == nullptr) continue;
    if (e.to != device)
      entry.elsewhere.push_back(position);
    else if (entry.routes_known && !entry.routes_in_use.contains(e.route))
      entry.unused_route.push_back(position);
    entry.bytes += e.ciphertext.size();
    q.slots.push_back(Slot{record, std::move(e)});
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
    if (SeenEnvelope* record = queued_record(entry, key))
      take_out(entry, record->position, devices.bounds.max_remembered);
  }
  tidy(entry, device);
}

}  // namespace zelk::transport
