// What anyone who holds the relay token can do beside the parties' own relay clients: read a
// party's inbox as the relay stores it, and post any envelope into it. The engine tests of
// forged and relabelled records build on it. Test-only; one test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_party.h"
#include "support/relay_server.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace zelk::test {

class TokenHolderTest : public PartiesTest {
 protected:
  // What the holder reads in `party`'s inbox.
  std::vector<transport::Envelope> inbox_of(Party& party) {
    auto [status, body] = relay_->raw_request("GET", "/inbox/" + party.key_hex());
    EXPECT_EQ(status, 200);
    auto records = transport::read_stored_envelope_list(body);
    EXPECT_TRUE(records);
    std::vector<transport::Envelope> out;
    if (!records) return out;
    for (transport::StoredEnvelope& record : *records) {
      auto envelope = transport::envelope_from_wire(std::move(record));
      if (envelope) out.push_back(std::move(*envelope));
    }
    return out;
  }
  // Posted by the holder, from outside the parties' relay clients.
  void forge(Party& to, const transport::Envelope& envelope) {
    auto [status, body] = relay_->raw_request("POST", "/inbox/" + to.key_hex(),
                                              transport::write_relay_frame(envelope));
    ASSERT_LT(status, 300) << body;
  }
  // The last olm record `from` posted into `to`'s inbox.
  transport::Envelope last_record(Party& to, Party& from) {
    transport::Envelope last;
    for (const transport::Envelope& e : inbox_of(to)) {
      if (e.from == from->own_identity() && e.kind == transport::EnvelopeKind::Olm) last = e;
    }
    return last;
  }
};

// The texts of the thread's messages, in order: what a forged record could hide or reorder.
inline std::vector<std::string> texts_of(Party& party, const Id16& id) {
  std::vector<std::string> texts;
  for (const records::MessageDto& m : thread_of(party, id).messages) texts.push_back(m.text);
  return texts;
}

// Whether every outgoing message of the thread shows as delivered.
inline bool all_delivered(Party& party, const Id16& id) {
  for (const records::MessageDto& m : thread_of(party, id).messages) {
    if (m.direction == "out" && !m.delivered) return false;
  }
  return true;
}

}  // namespace zelk::test
