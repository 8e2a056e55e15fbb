// The App's memory of the envelopes poll refused (records/refused_envelope.h): kept within its
// bound, consulted before a frame reaches a conversation's state machine, and trimmed of what
// the counters already keep out. Edits mark it unsaved, so the next save cannot leave a change
// out; persistence.h reads and writes it. Part of the App, used under the App lock only.
#pragma once

#include <cstddef>
#include <vector>

#include "base/ids.h"
#include "records/refused_envelope.h"
#include "transport/envelope.h"

namespace zelk::app {

// At most this many refusals are remembered, the oldest forgotten first: an honest peer causes
// none, so the bound only matters for a flood of forged envelopes, which must not grow the
// record (rewritten whole after each poll that refuses something) without limit. An envelope
// forgotten this way may be tried once more after a restart, which changes nothing.
inline constexpr std::size_t kMaxRefusedEnvelopes = 256;

class RefusedEnvelopeMemory {
 public:
  [[nodiscard]] bool contains(const records::RefusedEnvelope& refusal) const;
  // Appends the refusal, forgetting the oldest past the bound, and marks the memory unsaved.
  void remember(records::RefusedEnvelope refusal);
  // Forgets every refusal `settled` holds for; marks the memory unsaved when one went.
  template <class Settled>
  void forget_if(Settled settled) {
    if (std::erase_if(list_.envelopes, settled) > 0) unsaved_ = true;
  }
  // Nothing remembered and nothing to write, as after a wipe of the whole store.
  void clear();

  [[nodiscard]] const records::RefusedEnvelopes& list() const { return list_; }
  [[nodiscard]] bool unsaved() const { return unsaved_; }
  // For persistence.h only: the record as read (only its newest refusals within the bound are
  // kept, then marked unsaved), and a successful write.
  void adopt_stored(records::RefusedEnvelopes stored);
  void mark_saved() { unsaved_ = false; }

 private:
  records::RefusedEnvelopes list_;
  bool unsaved_ = false;
};

// What identifies `envelope`, received on `leg`, among refusals.
[[nodiscard]] records::RefusedEnvelope refusal_of(const Id16& leg,
                                                  const transport::Envelope& envelope);

}  // namespace zelk::app
