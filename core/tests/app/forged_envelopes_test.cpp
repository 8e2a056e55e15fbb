// Envelopes that anyone holding the relay token can post beside a conversation's own, and sends
// that fail or stall half-way, end to end against a real zelk-relay on loopback: forged records
// at the counters a message is about to take, genuine records posted again under other
// counters, kinds and epochs, a send whose write or post does not complete followed by a
// restart, and a peer that put back an old copy of its data folder. Waiting for push delivery is
// a bounded loop of polls; nothing is timed.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core_error.h"
#include "app/inbound/poll_batch.h"
#include "app/inbound/polling.h"
#include "app/messaging/send_message.h"
#include "app/refused_envelopes.h"
#include "base/random.h"
#include "store/record_codecs.h"
#include "store/store_testing.h"
#include "support/app_party.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/token_holder.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace zelk::app {
namespace {

using session::StateKind;
using test::all_delivered;
using test::Party;
using test::text_of;
using test::texts_of;
using test::thread_of;

class ForgedEnvelopes : public test::TokenHolderTest {};

Bytes random_of_size(std::size_t size) {
  Bytes out;
  while (out.size() < size) {
    const auto block = random_bytes32();
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(size);
  return out;
}

// Both sides still send and receive, and trust is as it was.
void both_ways_still_work(Party& alice, Party& bob, const Id16& id, const std::string& tag) {
  const std::size_t at_bob = thread_of(bob, id).messages.size();
  const std::size_t at_alice = thread_of(alice, id).messages.size();
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "from alice " + tag));
  test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == at_bob + 1; });
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(id), "from bob " + tag));
  test::poll_until(alice, [&] { return thread_of(alice, id).messages.size() == at_alice + 2; });
  EXPECT_EQ(thread_of(bob, id).messages.at(at_bob).text, "from alice " + tag);
  EXPECT_EQ(thread_of(alice, id).messages.back().text, "from bob " + tag);
  for (Party* p : {&alice, &bob}) {
    EXPECT_EQ(test::conversation_of(*p, id).fsm.state.kind, StateKind::Established);
  }
}

// Records at the counters Alice's next messages take, posted before them: every real message is
// shown at Bob, in order, also after a restart; Alice sees delivered only what Bob showed; trust
// does not move.
TEST_F(ForgedEnvelopes, RecordsAtTheNextCountersHideNothing) {
  enum class Forgery : std::uint8_t { RandomBytes, GenuineCopy };
  struct Case {
    const char* name;
    Forgery forgery;
  };
  const Case cases[] = {
      {"random bytes of the same length", Forgery::RandomBytes},
      {"the last genuine record, counter raised", Forgery::GenuineCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Id16 id = test::connect(alice, "Bob", bob, "Alice");
    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "before"));
    test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });
    test::poll_until(alice, [&] { return all_delivered(alice, id); });

    const transport::Envelope last = last_record(bob, alice);
    const std::uint64_t next = test::conversation_of(alice, id).n_send;
    for (std::uint64_t n = next; n < next + 3; ++n) {
      transport::Envelope forged = last;
      forged.n = n;
      if (c.forgery == Forgery::RandomBytes)
        forged.ciphertext = random_of_size(last.ciphertext.size());
      forge(bob, forged);
    }
    test::wait_queued(bob, 3);
    ASSERT_TRUE(poll(bob.app()));

    for (const char* text : {"one", "two", "three"}) {
      ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), text)) << text;
    }
    test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 4; });
    const std::vector<std::string> want = {"before", "one", "two", "three"};
    EXPECT_EQ(texts_of(bob, id), want);
    test::poll_until(alice, [&] { return all_delivered(alice, id); });
    bob.restart();
    ASSERT_TRUE(poll(bob.app()));
    EXPECT_EQ(texts_of(bob, id), want);
    both_ways_still_work(alice, bob, id, c.name);
  }
}

// A genuine record that Bob already took, posted again under another counter, kind or epoch:
// nothing moves, and both sides go on sending and receiving.
TEST_F(ForgedEnvelopes, AGenuineRecordPostedAgainChangesNothing) {
  struct Case {
    const char* name;
    std::uint64_t counter_raise;
    bool rekey_kind;
    std::uint32_t epoch_raise;
  };
  const Case cases[] = {
      {"counter raised by 1", 1, false, 0},
      {"counter raised by 100000", 100'000, false, 0},
      {"kind rekey", 0, true, 0},
      {"epoch raised by 1", 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Id16 id = test::connect(alice, "Bob", bob, "Alice");
    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "genuine"));
    test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });

    transport::Envelope again = last_record(bob, alice);
    again.n += c.counter_raise;
    again.epoch += c.epoch_raise;
    if (c.rekey_kind) again.kind = transport::EnvelopeKind::Rekey;
    forge(bob, again);
    test::wait_queued(bob, 1);
    ASSERT_TRUE(poll(bob.app()));
    EXPECT_EQ(test::conversation_of(bob, id).fsm.state.kind, StateKind::Established);
    EXPECT_EQ(thread_of(bob, id).messages.size(), 1u);
    both_ways_still_work(alice, bob, id, c.name);
  }
}

// A send that stops half-way, as when the program is killed: before the conversation's write is
// on disk (its write fails), or after it and before the post (the relay refuses the post). After
// the restart the next message takes a counter and key of its own and shows at Bob, who still
// answers; a message that was stored before its post failed is posted first, as it was sealed.
TEST_F(ForgedEnvelopes, ASendKilledHalfWayThenARestart) {
  enum class Stop : std::uint8_t { BeforeTheWrite, BeforeThePost };
  struct Case {
    const char* name;
    Stop stop;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"killed before the write", Stop::BeforeTheWrite, {"after the restart"}},
      {"killed before the post", Stop::BeforeThePost, {"never left", "after the restart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Party& alice = party("alice");
    Party& bob = party("bob");
    const Id16 id = test::connect(alice, "Bob", bob, "Alice");
    const int posts = test::posts_to(*relay_, bob);
    auto faults = store::inject_faults(alice->store);
    if (c.stop == Stop::BeforeTheWrite) {
      faults->fail_on(store::StoreOp::Put, std::string(store::kConversationsPrefix)).text(c.name);
    } else {
      relay_->force_status("/inbox/" + bob.key_hex(), 500, 1, "POST");
    }
    auto sent = send_message(alice.app(), id_to_hex(id), "never left");
    ASSERT_FALSE(sent);
    EXPECT_EQ(relay_->stats().count("POST", "/inbox/" + bob.key_hex(), 200) +
                  relay_->stats().count("POST", "/inbox/" + bob.key_hex(), 201),
              posts);
    faults->clear();
    relay_->reset_faults();
    alice.restart();

    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "after the restart"));
    test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == c.shown.size(); });
    EXPECT_EQ(texts_of(bob, id), c.shown);
    both_ways_still_work(alice, bob, id, c.name);
  }
}

// Bob's poll stops before the acknowledgement it made is on disk: the acknowledgement is not
// posted, and after the restart Bob's next frame does not reuse its counter and key.
TEST_F(ForgedEnvelopes, AnAcknowledgementKilledBeforeItsWriteThenARestart) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "acknowledge me"));
  test::wait_queued(bob, 1);
  auto faults = store::inject_faults(bob->store);
  faults->fail_on(store::StoreOp::Put, std::string(store::kConversationsPrefix))
      .text("killed before the write");
  EXPECT_FALSE(poll(bob.app()));
  faults->clear();
  bob.restart();

  test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });
  ASSERT_TRUE(send_message(bob.app(), id_to_hex(id), "reply"));
  test::poll_until(alice, [&] {
    const auto texts = texts_of(alice, id);
    return std::find(texts.begin(), texts.end(), "reply") != texts.end();
  });
  both_ways_still_work(alice, bob, id, "after the acknowledgement");
}

// Many records at one counter before the genuine one, copies of a record already decrypted with
// their MAC changed: their chain position has no key left, so the poll refuses them without
// deriving any and shows the genuine message at once; the stored refusals stay within their
// bound.
TEST_F(ForgedEnvelopes, ManyRecordsAtOneCounterCostBoundedWork) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "before"));
  test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });
  const transport::Envelope last = last_record(bob, alice);
  const std::uint64_t next = test::conversation_of(alice, id).n_send;
  constexpr std::size_t kForged = 300;
  for (std::size_t i = 0; i < kForged; ++i) {
    transport::Envelope forged = last;
    forged.n = next;
    forged.ciphertext[forged.ciphertext.size() - 1 - i % 8] ^= static_cast<std::uint8_t>(1 + i / 8);
    forge(bob, forged);
  }
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "genuine"));
  test::wait_queued(bob, kForged + 1);

  ASSERT_TRUE(poll(bob.app()));
  EXPECT_TRUE(bob.queued().empty());
  EXPECT_LE(bob->last_poll_decryption_work, kMaxTryCost);
  ASSERT_EQ(thread_of(bob, id).messages.size(), 2u);
  EXPECT_EQ(thread_of(bob, id).messages.back().text, "genuine");
  EXPECT_LE(bob->refused.list().envelopes.size(), kMaxRefusedEnvelopes);
  EXPECT_EQ(test::conversation_of(bob, id).fsm.state.kind, StateKind::Established);
}

#ifndef _WIN32
// The relay stalls during Alice's send, which fails, and then takes the post all the same; Alice
// restarts. Every message of both sides shows at the other. (The Windows build's tests reach a
// relay that runs outside their system, which they cannot stop and continue.)
TEST_F(ForgedEnvelopes, AStalledSendThenARestart) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(poll(bob.app()));
  ASSERT_EQ(::kill(relay_->pid(), SIGSTOP), 0);
  auto sent = send_message(alice.app(), id_to_hex(id), "stalled");
  ASSERT_EQ(::kill(relay_->pid(), SIGCONT), 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), CoreErrorKind::Transport) << text_of(sent.error());
  alice.restart();

  auto after = send_message(alice.app(), id_to_hex(id), "after the restart");
  ASSERT_TRUE(after) << text_of(after.error());
  test::poll_until(bob, [&] {
    const auto texts = texts_of(bob, id);
    return std::find(texts.begin(), texts.end(), "after the restart") != texts.end();
  });
  both_ways_still_work(alice, bob, id, "after the stall");
  EXPECT_EQ(test::conversation_of(bob, id).fsm.state.kind, StateKind::Established);
}
#endif

// Alice puts back an old copy of her data folder and sends: the counters and message keys she
// takes again were spent at Bob, who says so, and the conversation waits for a re-key.
TEST_F(ForgedEnvelopes, APeerRestoredFromAnOldCopyEndsRekeyRequired) {
  Party& alice = party("alice");
  Party& bob = party("bob");
  const Id16 id = test::connect(alice, "Bob", bob, "Alice");
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "first"));
  test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 1; });

  const test::TempDir backup;
  auto copy_files = [](const std::filesystem::path& from_db, const std::filesystem::path& to_db) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::filesystem::path from = from_db.string() + suffix;
      const std::filesystem::path to = to_db.string() + suffix;
      std::filesystem::remove(to);
      if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to);
    }
  };
  const std::filesystem::path kept = backup / "alice.db";
  alice.restart_with([&](const std::filesystem::path& db) { copy_files(db, kept); });

  for (const char* text : {"second", "third"}) {
    ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), text));
  }
  test::poll_until(bob, [&] { return thread_of(bob, id).messages.size() == 3; });
  ASSERT_EQ(test::conversation_of(bob, id).fsm.state.kind, StateKind::Established);

  alice.restart_with([&](const std::filesystem::path& db) { copy_files(kept, db); });
  ASSERT_TRUE(send_message(alice.app(), id_to_hex(id), "from the old copy"));
  test::poll_until(bob, [&] {
    return test::conversation_of(bob, id).fsm.state.kind == StateKind::RekeyRequired;
  });
  EXPECT_EQ(test::conversation_of(bob, id).fsm.state.violation,
            session::Violation::DuplicateWithDifferentCiphertext);
}

}  // namespace
}  // namespace zelk::app
