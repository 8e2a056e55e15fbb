// The stored JSON of account and session pickles: the exact bytes written, the reader rules,
// the bounds, and that a restored account or session behaves as the saved one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "olm/account.h"
#include "olm/crypto.h"
#include "olm/pickle.h"
#include "olm/session.h"
#include "olm_test_data.h"

namespace zelk::olm {
namespace {

using namespace testing;

// ----- Account --------------------------------------------------------------------------------

TEST(AccountPickle, WritesTheStoredFormExactly) {
  // The first secret is the signing key and the second the Diffie-Hellman key, in the order
  // account_json fills them with 1 and 2. The comparison is of whole strings, so key order and the
  // absence of spaces count as well.
  Account a = Account::from_secrets(filled(1), filled(2));
  EXPECT_EQ(a.pickle().str(),
            account_json("{\"next_key_id\":0,\"public_keys\":{},\"private_keys\":{}}"));
}

// The ids 9 and 10 are chosen because the two orders disagree there: sorted as text, "10" would
// come before "9".
TEST(AccountPickle, KeyIdsAreDecimalStringsInNumericOrder) {
  // An account whose next id is 9, given two keys: ids 9 and 10, "9" before "10".
  auto a = Account::from_pickle(
      account_json("{\"next_key_id\":9,\"public_keys\":{},\"private_keys\":{}}"));
  ASSERT_TRUE(a.has_value());
  const Secret32 keys[] = {filled(9), filled(10)};
  // Keys take consecutive ids starting at next_key_id: filled(9) gets 9, filled(10) gets 10, and
  // the next id becomes 11.
  a->generate_one_time_keys_from(keys);
  const Key32 p9 = a->unpublished_one_time_keys().at(9);
  const Key32 p10 = a->unpublished_one_time_keys().at(10);
  EXPECT_EQ(a->pickle().str(),
            account_json("{\"next_key_id\":11,\"public_keys\":{\"9\":" + nums(p9.span()) +
                         ",\"10\":" + nums(p10.span()) + "},\"private_keys\":{\"9\":" + nums(9) +
                         ",\"10\":" + nums(10) + "}}"));
  // Publishing empties public_keys only. The private halves must stay, since messages made for the
  // published keys arrive later, and next_key_id does not go back.
  a->mark_keys_as_published();
  EXPECT_EQ(a->pickle().str(),
            account_json("{\"next_key_id\":11,\"public_keys\":{},\"private_keys\":{\"9\":" +
                         nums(9) + ",\"10\":" + nums(10) + "}}"));
}

// Pinned keys are written after the private keys, each with its holder's 16-byte id, and only
// while there are any: without pins the pickle is exactly the older form, and a reader of that
// form skips the key it does not know, since unknown keys are skipped.
TEST(AccountPickle, PinsAreWrittenOnlyWhileThereAreAnyAndReadBack) {
  auto a = Account::from_pickle(
      account_json("{\"next_key_id\":9,\"public_keys\":{},\"private_keys\":{}}"));
  ASSERT_TRUE(a.has_value());
  const Secret32 keys[] = {filled(9), filled(10)};
  a->generate_one_time_keys_from(keys);
  // Has to be read before mark_keys_as_published, which empties the map of unpublished keys.
  const Key32 p10 = a->unpublished_one_time_keys().at(10);
  a->mark_keys_as_published();
  Id16 holder;
  holder.bytes.fill(7);
  // The pin is made by public key but stored under the key's id, so the expected text has "10" as
  // its name and the holder's bytes as its value.
  a->pin_one_time_key(p10, holder);
  const std::string pinned =
      account_json("{\"next_key_id\":11,\"public_keys\":{},\"private_keys\":{\"9\":" + nums(9) +
                   ",\"10\":" + nums(10) + "},\"pinned\":{\"10\":" + nums(holder.span()) + "}}");
  EXPECT_EQ(a->pickle().str(), pinned);
  auto back = Account::from_pickle(pinned);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *a);
  EXPECT_EQ(back->pinned_key_count(), 1u);

  // Released, the pin leaves no trace.
  a->release_pins([](const Id16&) { return false; });
  // The callback answered false for the holder, which drops its pin. Key 10 itself stays among the
  // private keys, and the "pinned" member disappears instead of being written empty.
  EXPECT_EQ(a->pickle().str(),
            account_json("{\"next_key_id\":11,\"public_keys\":{},\"private_keys\":{\"9\":" +
                         nums(9) + ",\"10\":" + nums(10) + "}}"));
}

TEST(AccountPickle, ReaderRules) {
  // One private key with id 2 and next id 3, so that the cases about key ids have an entry to
  // alter. The replace helper changes the first match only and fails the test if there is none, so
  // a case cannot silently test the unaltered text.
  const std::string base = account_json(
      "{\"next_key_id\":3,\"public_keys\":{},\"private_keys\":{\"2\":" + nums(7) + "}}");
  struct Case {
    const char* name;
    std::string json;
    bool reads;
  };
  // Unknown names are skipped, but a repeated name is refused, and key_id counts as a second
  // spelling of next_key_id, so giving both is a repeat. The object fallback_keys is required
  // while the two entries inside it may be absent. The id 18446744073709551616 is 2^64, one more
  // than 64 bits hold. In the repeated key id both entries are valid by themselves, so the
  // repetition alone is what gets refused.
  const Case cases[] = {
      {"as written", base, true},
      {"key_id for next_key_id", replace(base, "next_key_id", "key_id"), true},
      {"both next_key_id and key_id",
       replace(base, "{\"next_key_id\":3", "{\"next_key_id\":3,\"key_id\":3"), false},
      {"unknown keys skipped",
       replace(base, "{\"signing_key\"", "{\"extra\":[1,{\"a\":2}],\"signing_key\""), true},
      {"keys in another order",
       "{\"fallback_keys\":{\"previous_fallback_key\":null,\"key_id\":0},\"one_time_keys\":"
       "{\"private_keys\":{},\"public_keys\":{},\"next_key_id\":0},\"diffie_hellman_key\":" +
           nums(2) + ",\"signing_key\":{\"Normal\":" + nums(1) + "}}",
       true},
      {"expanded signing key",
       replace(base, "{\"Normal\":" + nums(1) + "}", "{\"Expanded\":" + nums(1, 64) + "}"), true},
      {"expanded key of 32 bytes",
       replace(base, "{\"Normal\":" + nums(1) + "}", "{\"Expanded\":" + nums(1) + "}"), false},
      {"other signing key form", replace(base, "Normal", "Other"), false},
      {"signing key with two forms",
       replace(base, "{\"Normal\":" + nums(1) + "}",
               "{\"Normal\":" + nums(1) + ",\"Expanded\":" + nums(1, 64) + "}"),
       false},
      {"repeated key",
       replace(base, "\"diffie_hellman_key\"",
               "\"diffie_hellman_key\":" + nums(3) + ",\"diffie_hellman_key\""),
       false},
      {"missing fallback_keys",
       replace(
           base,
           ",\"fallback_keys\":{\"key_id\":0,\"fallback_key\":null,\"previous_fallback_key\":null}",
           ""),
       false},
      {"fallback entries may be missing",
       replace(base, ",\"fallback_key\":null,\"previous_fallback_key\":null", ""), true},
      {"a fallback key",
       replace(base, "\"fallback_key\":null",
               "\"fallback_key\":{\"key_id\":1,\"key\":" + nums(5) + ",\"published\":true}"),
       true},
      {"a fallback key without published",
       replace(base, "\"fallback_key\":null",
               "\"fallback_key\":{\"key_id\":1,\"key\":" + nums(5) + "}"),
       false},
      {"key id not decimal", replace(base, "\"2\":", "\"x2\":"), false},
      {"key id negative", replace(base, "\"2\":", "\"-2\":"), false},
      {"key id too large", replace(base, "\"2\":", "\"18446744073709551616\":"), false},
      {"repeated key id", replace(base, "\"2\":", "\"2\":" + nums(8) + ",\"2\":"), false},
      {"key of 31 bytes", replace(base, "\"2\":" + nums(7), "\"2\":" + nums(7, 31)), false},
      {"byte above 255",
       replace(base, "\"diffie_hellman_key\":[2,", "\"diffie_hellman_key\":[256,"), false},
      {"array form", "[" + nums(1) + "]", false},
      {"trailing characters", base + "x", false},
      {"truncated", base.substr(0, base.size() - 1), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Account::from_pickle(c.json);
    EXPECT_EQ(a.has_value(), c.reads);
    // All refusals come out as the one error BadPickle, whatever rule was broken.
    if (!a) {
      EXPECT_EQ(a.error(), OlmError::BadPickle);
    }
  }
  // key_id is written back as next_key_id.
  auto a = Account::from_pickle(replace(base, "next_key_id", "key_id"));
  // The text read differs from base in that one name, so getting base back shows that the alias is
  // accepted on reading and never written.
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->pickle().str(), base);
}

TEST(AccountPickle, RestoredAccountBehavesAsTheSavedOne) {
  Account a = Account::create();
  a.generate_one_time_keys(3);
  a.mark_keys_as_published();
  a.generate_one_time_keys(1);
  auto b = Account::from_pickle(a.pickle().view());
  ASSERT_TRUE(b.has_value());
  // Three published keys and one unpublished key are in play, so the comparison covers keys with
  // and without a stored public half.
  EXPECT_EQ(*b, a);
  EXPECT_EQ(b->identity_key(), a.identity_key());
  EXPECT_EQ(b->signing_key(), a.signing_key());
  // A restored account that signs before anything read its signing key.
  auto c = Account::from_pickle(a.pickle().view());
  ASSERT_TRUE(c.has_value());
  // Nothing has called signing_key() on c, so signing must work without that call having come
  // first. The check uses the public key of a, which shows that the same secret was restored.
  auto sig = c->sign(bytes_of("restored"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(crypto::ed25519_verify(a.signing_key(), bytes_of("restored"), *sig));
  EXPECT_EQ(b->unpublished_one_time_keys(), a.unpublished_one_time_keys());
  EXPECT_EQ(b->pickle().str(), a.pickle().str());
  // Counts the three published keys together with the unpublished one, so publishing a key does
  // not take it out of the count.
  EXPECT_EQ(b->one_time_key_count(), 4u);
}

// A restored account matches a pre-key message to its one-time keys without having derived
// their public halves beforehand: whichever key a message names, and in whatever order, it must
// open the same sessions, refuse the same messages and use up the same keys as the account that
// was saved, before and after it generates keys of its own.
TEST(AccountPickle, RestoredAccountUsesTheKeysTheSavedOneWould) {
  Account saved = Account::create();
  std::vector<Key32> publics;
  // One key is generated and published per pass, so the unpublished map holds just the new key
  // when begin() is read. This leaves publics in order of age, with publics[0] the oldest.
  for (int i = 0; i < 12; ++i) {
    saved.generate_one_time_keys(1);
    publics.push_back(saved.unpublished_one_time_keys().begin()->second);
    saved.mark_keys_as_published();
  }
  auto restored = Account::from_pickle(saved.pickle().view());
  ASSERT_TRUE(restored.has_value());
  Account other = Account::create();
  other.generate_one_time_keys(1);
  // A genuine public key that neither saved nor restored holds, for a message that has to be
  // refused.
  const Key32 not_ours = other.unpublished_one_time_keys().begin()->second;

  const Account peer = Account::create();
  struct Step {
    const char* name;
    Key32 key;
    bool opens;
  };
  // An ASSERT in here leaves only the lambda, so the remaining steps still run after a failure.
  // The steps share the two accounts and use up their keys, which makes their order part of the
  // test.
  const auto check = [&](const Step& step) {
    SCOPED_TRACE(step.name);
    auto outbound = peer.create_outbound_session(saved.identity_key(), step.key);
    ASSERT_TRUE(outbound.has_value());
    auto message = outbound->encrypt(bytes_of(step.name));
    ASSERT_TRUE(message.has_value());
    // Both accounts get the very same message, since a second encryption would differ and the
    // resulting sessions could not be compared.
    auto want = saved.create_inbound_session(peer.identity_key(), *message);
    auto got = restored->create_inbound_session(peer.identity_key(), *message);
    ASSERT_EQ(want.has_value(), step.opens);
    ASSERT_EQ(got.has_value(), step.opens);
    if (step.opens) {
      EXPECT_EQ(got->plaintext, bytes_of(step.name));
      // Equal pickles mean that the two sessions agree in all they store, beyond having decrypted
      // the same text.
      EXPECT_EQ(got->session.pickle().str(), want->session.pickle().str());
    } else {
      EXPECT_EQ(got.error(), OlmError::BadMessageKeyId);
    }
    // Also compared after a refused message, so a refusal must not leave a trace in only one of
    // the accounts.
    EXPECT_EQ(*restored, saved);
  };
  // publics[5] is used first as the middle key and then again as the key used up, so those two
  // steps cannot change places. Its neighbours 4 and 6 follow to show that using up one key leaves
  // the ones beside it usable. Five of the twelve keys are gone at the end: 0, 4, 5, 6 and 11.
  const Step steps[] = {
      {"the oldest key", publics[0], true},        {"a key of no account of ours", not_ours, false},
      {"the newest key", publics[11], true},       {"a middle key", publics[5], true},
      {"the key just below it", publics[4], true}, {"a key used up", publics[5], false},
      {"the key just above it", publics[6], true},
  };
  for (const Step& step : steps) check(step);

  // Keys generated after the restore, and the oldest dropped past the bound, on both sides.
  std::vector<Secret32> fresh(Account::kMaxOneTimeKeys - 2);
  // Seven old keys are left: 1, 2, 3, 7, 8, 9 and 10. Adding kMaxOneTimeKeys - 2 makes five too
  // many, so the five oldest go and 9 and 10 stay. That is why publics[1] is expected to fail
  // below and publics[10] to open.
  for (auto& secret : fresh) secret = crypto::random_secret();
  saved.generate_one_time_keys_from(fresh);
  // Given the same secrets as the saved account, because keys drawn separately at random would
  // make the two differ.
  restored->generate_one_time_keys_from(fresh);
  EXPECT_EQ(*restored, saved);
  // The map is ordered by id, so its last entry is the newest key.
  const Key32 fresh_public = saved.unpublished_one_time_keys().rbegin()->second;
  const Step after[] = {
      {"a key dropped past the bound", publics[1], false},
      {"a key generated after the restore", fresh_public, true},
      {"a key kept from before the restore", publics[10], true},
  };
  for (const Step& step : after) check(step);
  EXPECT_EQ(restored->pickle().str(), saved.pickle().str());
}

TEST(AccountPickle, ExpandedSigningKeyRoundTripsButDoesNotSign) {
  auto a = Account::from_pickle(
      replace(account_json("{\"next_key_id\":0,\"public_keys\":{},\"private_keys\":{}}"),
              "{\"Normal\":" + nums(1) + "}", "{\"Expanded\":" + nums(1, 64) + "}"));
  ASSERT_TRUE(a.has_value());
  // The 64-byte form is kept and written back under its own name, not converted to "Normal".
  EXPECT_EQ(a->pickle().str(),
            replace(account_json("{\"next_key_id\":0,\"public_keys\":{},\"private_keys\":{}}"),
                    "{\"Normal\":" + nums(1) + "}", "{\"Expanded\":" + nums(1, 64) + "}"));
  // The account loads and can be saved again, but signing gives an error and no signature, so
  // callers must handle a failing sign() even on an account that was read without complaint.
  auto sig = a->sign(bytes_of("x"));
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error(), OlmError::UnsupportedSigningKey);
}

// ----- Session --------------------------------------------------------------------------------

const std::string kKeys = "{\"identity_key\":" + nums(11) + ",\"base_key\":" + nums(12) +
                          ",\"one_time_key\":" + nums(13) + "}";

// The chain key is filled with key + 1 and the index is fixed at 7. Callers that build several
// chains should therefore step key by two, as ReaderRules does, to keep the fill values apart. The
// count is passed as raw JSON so that odd forms can be tried.
std::string chain_json(std::uint8_t key, std::string_view skipped, std::string_view count) {
  return "{\"ratchet_key\":" + nums(key) + ",\"hkdf_ratchet\":{\"key\":" + nums(key + 1) +
         ",\"index\":7},\"skipped_message_keys\":{\"inner\":[" + std::string(skipped) +
         "]},\"ratchet_count\":" + std::string(count) + "}";
}

// Here root_key is an object with a "key" member, whereas in the active form it is a plain array
// of bytes. Its count is 3 and the chain in ReaderRules has 1, which lets replace aim at either
// one.
std::string inactive_json() {
  return "{\"type\":\"inactive\",\"root_key\":{\"key\":" + nums(20) +
         "},\"ratchet_key\":" + nums(21) + ",\"ratchet_count\":{\"Known\":3}}";
}

// Both arguments are pasted in as raw JSON, so they can be malformed on purpose. An empty chains
// gives an empty list.
std::string session_json(std::string_view sending, std::string_view chains) {
  return "{\"session_keys\":" + kKeys + ",\"sending_ratchet\":" + std::string(sending) +
         ",\"receiving_chains\":{\"inner\":[" + std::string(chains) +
         "]},\"config\":{\"version\":\"V1\"}}";
}

TEST(SessionPickle, WritesTheStoredFormExactly) {
  SessionState s;
  s.keys = {key_filled(11), key_filled(12), key_filled(13)};
  // A missing parent key is written as null and not left out. The field ratchet_public does not
  // appear in the expected text at all, so the stored form carries only the secret half.
  s.sending = ActiveSendingRatchet{.parent_ratchet_key = std::nullopt,
                                   .count = {0},
                                   .root_key = filled(30),
                                   .ratchet_key = filled(31),
                                   .chain = {filled(32), 5},
                                   .ratchet_public = std::nullopt};
  const std::string active_null_parent =
      "{\"type\":\"active\",\"parent_ratchet_key\":null,\"ratchet_count\":{\"Known\":0},"
      "\"active_ratchet\":{\"root_key\":" +
      nums(30) + ",\"ratchet_key\":" + nums(31) +
      "},\"symmetric_key_ratchet\":{\"key\":" + nums(32) + ",\"index\":5}}";
  EXPECT_EQ(Session::from_state(s).pickle().str(), session_json(active_null_parent, ""));

  s.sending = InactiveSendingRatchet{filled(20), key_filled(21), {3}};
  // The count is left at its default, which is written as {"Unknown":null}.
  ReceivingChain chain{key_filled(40), {filled(41), 7}, {}, {}};
  // Skipped keys are written in the order they were added, each with its own message index. Both
  // indexes lie below the chain's 7, as they do for messages that were passed over.
  chain.skipped.push_back({filled(50), 2});
  chain.skipped.push_back({filled(51), 4});
  s.receiving.push_back(chain);
  const std::string skipped =
      "{\"key\":" + nums(50) + ",\"index\":2},{\"key\":" + nums(51) + ",\"index\":4}";
  EXPECT_EQ(Session::from_state(s).pickle().str(),
            session_json(inactive_json(), chain_json(40, skipped, "{\"Unknown\":null}")));
}

TEST(SessionPickle, ReaderRules) {
  const std::string chain = chain_json(40, "", "{\"Known\":1}");
  const std::string base = session_json(inactive_json(), chain);
  // Steps the fill value by two, giving 40, 42, 44 and so on, so that no ratchet key equals the
  // chain key of its neighbour.
  auto chains = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out +=
          (i ? "," : "") + chain_json(static_cast<std::uint8_t>(40 + 2 * i), "", "{\"Known\":1}");
    return out;
  };
  // The indexes run from 0 to n - 1, so the entries are distinct and only their number can cause a
  // refusal.
  auto skipped = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
      out += (i ? "," : "") + std::string("{\"key\":") + nums(1) +
             ",\"index\":" + std::to_string(i) + "}";
    return out;
  };
  struct Case {
    const char* name;
    std::string json;
    bool reads;
  };
  // The bounds are tried on both sides: five chains read and six do not, forty skipped keys read
  // and forty-one do not. The sending ratchet is recognised by "type" wherever that stands in the
  // object, but it must be there exactly once. An absent ratchet_count is accepted, while a count
  // that is present must be well formed. The deeply nested value sits under an unknown name, so
  // the limit on depth holds for skipped values as well.
  const Case cases[] = {
      {"as written", base, true},
      {"without config", replace(base, ",\"config\":{\"version\":\"V1\"}", ""), true},
      {"config version V2", replace(base, "\"V1\"", "\"V2\""), false},
      {"config without version", replace(base, "{\"version\":\"V1\"}", "{}"), false},
      {"type last",
       session_json("{\"root_key\":{\"key\":" + nums(20) + "},\"ratchet_key\":" + nums(21) +
                        ",\"type\":\"inactive\"}",
                    chain),
       true},
      {"type missing",
       session_json("{\"root_key\":{\"key\":" + nums(20) + "},\"ratchet_key\":" + nums(21) + "}",
                    chain),
       false},
      {"type unknown", replace(base, "\"inactive\"", "\"dormant\""), false},
      {"type twice",
       replace(base, "{\"type\":\"inactive\"", "{\"type\":\"inactive\",\"type\":\"inactive\""),
       false},
      {"type not a string", replace(base, "\"type\":\"inactive\"", "\"type\":1"), false},
      {"inactive without ratchet_count", replace(base, ",\"ratchet_count\":{\"Known\":3}", ""),
       true},
      {"chain without ratchet_count", replace(base, ",\"ratchet_count\":{\"Known\":1}", ""), true},
      {"ratchet count Unknown as a string", replace(base, "{\"Known\":1}", "\"Unknown\""), true},
      {"ratchet count Known without number", replace(base, "{\"Known\":1}", "\"Known\""), false},
      {"ratchet count with a float", replace(base, "{\"Known\":1}", "{\"Known\":1.5}"), false},
      {"ratchet count of another kind", replace(base, "{\"Known\":1}", "{\"Maybe\":1}"), false},
      {"unknown keys skipped",
       replace(replace(base, "{\"session_keys\"", "{\"x\":null,\"session_keys\""),
               "\"hkdf_ratchet\"", "\"y\":{},\"hkdf_ratchet\""),
       true},
      {"repeated key", replace(base, "\"base_key\"", "\"base_key\":" + nums(1) + ",\"base_key\""),
       false},
      {"missing session key", replace(base, ",\"one_time_key\":" + nums(13), ""), false},
      {"missing receiving_chains",
       replace(base, ",\"receiving_chains\":{\"inner\":[" + chain + "]}", ""), false},
      {"receiving_chains without inner", replace(base, "{\"inner\":[" + chain + "]}", "{}"), false},
      {"five chains", session_json(inactive_json(), chains(5)), true},
      {"six chains", session_json(inactive_json(), chains(6)), false},
      {"forty skipped keys",
       session_json(inactive_json(), chain_json(40, skipped(40), "{\"Known\":1}")), true},
      {"forty-one skipped keys",
       session_json(inactive_json(), chain_json(40, skipped(41), "{\"Known\":1}")), false},
      {"active with parent key",
       session_json("{\"type\":\"active\",\"parent_ratchet_key\":" + nums(9) +
                        ",\"ratchet_count\":{\"Known\":2},\"active_ratchet\":{\"root_key\":" +
                        nums(1) + ",\"ratchet_key\":" + nums(2) +
                        "},\"symmetric_key_ratchet\":{\"key\":" + nums(3) + ",\"index\":0}}",
                    ""),
       true},
      {"active without parent key",
       session_json("{\"type\":\"active\",\"active_ratchet\":{\"root_key\":" + nums(1) +
                        ",\"ratchet_key\":" + nums(2) +
                        "},\"symmetric_key_ratchet\":{\"key\":" + nums(3) + ",\"index\":0}}",
                    ""),
       true},
      {"active without chain",
       session_json("{\"type\":\"active\",\"active_ratchet\":{\"root_key\":" + nums(1) +
                        ",\"ratchet_key\":" + nums(2) + "}}",
                    ""),
       false},
      {"chain index negative", replace(base, "\"index\":7", "\"index\":-7"), false},
      {"key of 33 bytes",
       replace(base, "\"ratchet_key\":" + nums(21), "\"ratchet_key\":" + nums(21, 33)), false},
      {"sending ratchet an array", session_json("[]", chain), false},
      {"array form", "[" + kKeys + "]", false},
      {"deep nesting",
       replace(base, "{\"session_keys\"",
               "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"session_keys\""),
       false},
      {"truncated", base.substr(0, base.size() / 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Session::from_pickle(c.json);
    EXPECT_EQ(s.has_value(), c.reads);
    if (!s) {
      EXPECT_EQ(s.error(), OlmError::BadPickle);
    }
  }
  // For input that is accepted but not in the form the writer uses: in is read and out is what
  // saving gives. A pickle may thus change its bytes on the first save although the session is the
  // same.
  struct Rewrite {
    const char* name;
    std::string in;
    std::string out;
  };
  // A count given as the string "Unknown" and a count left out both come back as {"Unknown":null},
  // so the writer has a single spelling for a count that is not known.
  const Rewrite rewrites[] = {
      {"config filled in", replace(base, ",\"config\":{\"version\":\"V1\"}", ""), base},
      {"unknown count written", replace(base, "{\"Known\":1}", "\"Unknown\""),
       replace(base, "{\"Known\":1}", "{\"Unknown\":null}")},
      {"absent count written", replace(base, ",\"ratchet_count\":{\"Known\":3}", ""),
       replace(base, "{\"Known\":3}", "{\"Unknown\":null}")},
      {"type put first",
       session_json("{\"root_key\":{\"key\":" + nums(20) + "},\"ratchet_key\":" + nums(21) +
                        ",\"ratchet_count\":{\"Known\":3},\"type\":\"inactive\"}",
                    chain),
       base},
  };
  for (const Rewrite& r : rewrites) {
    SCOPED_TRACE(r.name);
    auto s = Session::from_pickle(r.in);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->pickle().str(), r.out);
  }
}

TEST(SessionPickle, ReaderErrorsNameTheField) {
  // The chain list is left empty so that the sending ratchet holds the only ratchet_key in the
  // text. This reader returns the detailed JSON error, where Session::from_pickle gives just
  // BadPickle.
  auto missing = read_session_pickle(
      replace(session_json(inactive_json(), ""), ",\"ratchet_key\":" + nums(21), ""));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, codec::JsonErrorKind::MissingField);
  EXPECT_NE(missing.error().text().find("ratchet_key"), std::string::npos);
  auto six = read_session_pickle(
      session_json(inactive_json(), chain_json(1, "", "null") + "," + chain_json(1, "", "null")));
  ASSERT_FALSE(six.has_value());
}

// A record that holds a session pickle in place, as the conversation snapshot does.
struct Holder {
  std::uint64_t n = 0;
  SessionState session;
};
// Gives the codec the names and the order of the two fields. Both are required, so text without a
// session does not decode to a Holder with an empty one.
constexpr auto json_record(codec::Tag<Holder>) {
  return codec::record<Holder>("Holder", codec::required("n", &Holder::n),
                               codec::required("session", &Holder::session));
}

TEST(SessionPickle, EmbedsInAnotherRecord) {
  SessionState s;
  s.keys = {key_filled(11), key_filled(12), key_filled(13)};
  s.sending = InactiveSendingRatchet{filled(20), key_filled(21), {3}};
  const std::string text = codec::encode(Holder{7, s}, codec::Sensitivity::Secret);
  // The session stands in the record as a nested object with the same text as its own pickle, not
  // as a quoted string.
  EXPECT_EQ(text, "{\"n\":7,\"session\":" + session_json(inactive_json(), "") + "}");
  auto back = codec::decode<Holder>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->session, s);
  // A refusal inside the session has to fail the whole outer record, and its kind is still visible
  // there.
  auto bad = codec::decode<Holder>(replace(text, "\"V1\"", "\"V0\""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, codec::JsonErrorKind::InvalidValue);
}

// A conversation between two of our sessions, driven until both sides hold several chains,
// skipped keys and both sending variants.
struct Conversation {
  Account alice = Account::create();
  Account bob = Account::create();
  // Optional because neither session can exist until the constructor has generated Bob's one-time
  // key and passed the first message.
  std::optional<Session> a, b;
  Conversation() {
    bob.generate_one_time_keys(1);
    // Bob's public key is read before create_inbound_session below, which uses that key up.
    a.emplace(*alice.create_outbound_session(bob.identity_key(),
                                             bob.unpublished_one_time_keys().begin()->second));
    auto in = bob.create_inbound_session(alice.identity_key(), *a->encrypt(bytes_of("hi")));
    b.emplace(std::move(in->session));
  }
};

TEST(SessionPickle, RoundTripGivesTheSameBytesAndBehaviour) {
  Conversation c;
  std::vector<OlmMessage> held;
  // Each turn changes direction once, so Alice starts a new chain in each one. Seven turns give
  // Bob seven receiving chains, two more than the five that are kept, so dropping old chains is
  // exercised too.
  for (int turn = 0; turn < 7; ++turn) {
    for (int i = 0; i < 4; ++i) {
      auto m = c.a->encrypt(bytes_of("a"));
      if (i == 1)
        held.push_back(*m);  // never delivered: leaves a skipped key behind
      else
        ASSERT_TRUE(c.b->decrypt(*m).has_value());
    }
    // After this reply Alice was the last to receive and Bob the last to send, so her sending
    // ratchet is inactive and his is active. The round trip below therefore covers both variants
    // in each turn.
    ASSERT_TRUE(c.a->decrypt(*c.b->encrypt(bytes_of("b"))).has_value());
    for (Session* s : {&*c.a, &*c.b}) {
      SCOPED_TRACE(turn);
      const std::string text = s->pickle().str();
      auto back = Session::from_pickle(text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, *s);
      // Compares the text as well as the state, so that saving a restored session again does not
      // alter the stored bytes.
      EXPECT_EQ(back->pickle().str(), text);
    }
  }
  EXPECT_EQ(c.b->state().receiving.size(), kMaxReceivingChains);
  // Restored copies act exactly like the originals: the same held-back message decrypts in
  // both, and with the same ratchet secret both encrypt to the same bytes.
  Session restored_b = *Session::from_pickle(c.b->pickle().view());
  // The newest held message belongs to the last turn, whose chain is still kept. The earliest ones
  // went with the chains that were dropped.
  const OlmMessage late = held.back();
  EXPECT_EQ(restored_b.decrypt(late), c.b->decrypt(late));
  // A fixed secret in place of a random one, so that the two results can be compared byte for
  // byte.
  const Secret32 ratchet = filled(77);
  auto m1 = restored_b.encrypt_with(bytes_of("same"), ratchet);
  auto m2 = c.b->encrypt_with(bytes_of("same"), ratchet);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(*m1, *m2);
  // Both copies have by now decrypted and encrypted the same messages, so their states must have
  // moved on in step.
  EXPECT_EQ(restored_b, *c.b);
}

}  // namespace
}  // namespace zelk::olm
