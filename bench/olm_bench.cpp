// Our Olm against libolm in the same run: session creation (outbound and inbound, first
// message included), encryption and decryption on one chain, a ping-pong exchange in which
// every message makes a ratchet step, a session pickle with its restore, restoring an account
// that holds one-time keys, and the first inbound session of a restored account. Each benchmark
// times both implementations alternately and reports ours_ns and libolm_ns per operation and
// speedup = libolm / ours.
#include <benchmark/benchmark.h>
#include <sodium.h>

// olm.h includes "olm/error.h", which our include path resolves to our own header of that name,
// so libolm's is taken first by its installed path.
#include "/usr/include/olm/error.h"

#include <olm/olm.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "olm/account.h"
#include "olm/session.h"

namespace {

using zelk::Bytes;
using zelk::Key32;
using zelk::SecretText;
using namespace zelk::olm;

// ----- a minimal libolm peer ---------------------------------------------------------------

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n != 0) randombytes_buf(b.data(), n);
  return b;
}

struct LSession {
  std::unique_ptr<std::uint8_t[]> mem{new std::uint8_t[olm_session_size()]};
  OlmSession* s = olm_session(mem.get());
  ~LSession() { olm_clear_session(s); }

  std::pair<std::size_t, std::string> encrypt(const std::string& plaintext) {
    Bytes random = random_bytes(olm_encrypt_random_length(s));
    const std::size_t type = olm_encrypt_message_type(s);
    std::string out(olm_encrypt_message_length(s, plaintext.size()), '\0');
    out.resize(olm_encrypt(s, plaintext.data(), plaintext.size(), random.data(), random.size(),
                           out.data(), out.size()));
    return {type, out};
  }
  std::string decrypt(std::size_t type, std::string message) {
    std::string copy = message;
    std::string out(olm_decrypt_max_plaintext_length(s, type, copy.data(), copy.size()), '\0');
    const std::size_t n =
        olm_decrypt(s, type, message.data(), message.size(), out.data(), out.size());
    if (n == olm_error()) std::abort();
    out.resize(n);
    return out;
  }
};

const std::string kPickleKey = "a pickle key of some length here";

struct LAccount {
  std::unique_ptr<std::uint8_t[]> mem{new std::uint8_t[olm_account_size()]};
  OlmAccount* a = olm_account(mem.get());
  LAccount() {
    Bytes r = random_bytes(olm_create_account_random_length(a));
    olm_create_account(a, r.data(), r.size());
  }
  // From its pickle, which libolm decodes in place and so destroys.
  explicit LAccount(std::string& pickle) {
    if (olm_unpickle_account(a, kPickleKey.data(), kPickleKey.size(), pickle.data(),
                             pickle.size()) == olm_error())
      std::abort();
  }
  ~LAccount() { olm_clear_account(a); }
  std::string pickle() {
    std::string out(olm_pickle_account_length(a), '\0');
    out.resize(olm_pickle_account(a, kPickleKey.data(), kPickleKey.size(), out.data(), out.size()));
    return out;
  }
  std::string curve25519() {
    std::string out(olm_account_identity_keys_length(a), '\0');
    olm_account_identity_keys(a, out.data(), out.size());
    const auto at = out.find("\"curve25519\":\"") + 14;
    return out.substr(at, out.find('"', at) - at);
  }
  std::string one_time_key() {
    Bytes r = random_bytes(olm_account_generate_one_time_keys_random_length(a, 1));
    olm_account_generate_one_time_keys(a, 1, r.data(), r.size());
    std::string out(olm_account_one_time_keys_length(a), '\0');
    out.resize(olm_account_one_time_keys(a, out.data(), out.size()));
    olm_account_mark_keys_as_published(a);
    const auto end = out.rfind('"');
    const auto begin = out.rfind('"', end - 1) + 1;
    return out.substr(begin, end - begin);
  }
  std::unique_ptr<LSession> outbound(const std::string& identity, const std::string& otk) {
    auto s = std::make_unique<LSession>();
    Bytes r = random_bytes(olm_create_outbound_session_random_length(s->s));
    olm_create_outbound_session(s->s, a, identity.data(), identity.size(), otk.data(), otk.size(),
                                r.data(), r.size());
    return s;
  }
  std::unique_ptr<LSession> inbound(const std::string& identity, std::string message) {
    auto s = std::make_unique<LSession>();
    std::string copy = message;
    if (olm_create_inbound_session_from(s->s, a, identity.data(), identity.size(), copy.data(),
                                        copy.size()) == olm_error())
      std::abort();
    s->decrypt(0, message);
    olm_remove_one_time_keys(a, s->s);
    return s;
  }
};

// ----- timing both in one benchmark ----------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Duel {
  double ours_ns = 0, libolm_ns = 0;
  std::int64_t ops = 0;

  template <class F>
  static double time(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  void report(benchmark::State& state) const {
    state.counters["ours_ns"] = ours_ns / static_cast<double>(ops);
    state.counters["libolm_ns"] = libolm_ns / static_cast<double>(ops);
    state.counters["speedup"] = libolm_ns / ours_ns;
  }
};

const Bytes kMessage(100, 'm');
const std::string kLMessage(100, 'm');

struct OurPair {
  Account alice = Account::create();
  Account bob = Account::create();
  std::optional<Session> a, b;
  OurPair() {
    bob.generate_one_time_keys(1);
    a.emplace(*alice.create_outbound_session(bob.identity_key(),
                                             bob.unpublished_one_time_keys().begin()->second));
    b.emplace(std::move(
        bob.create_inbound_session(alice.identity_key(), *a->encrypt(kMessage))->session));
    (void)a->decrypt(*b->encrypt(kMessage));
  }
};

struct LibolmPair {
  LAccount alice, bob;
  std::unique_ptr<LSession> a, b;
  LibolmPair() {
    a = alice.outbound(bob.curve25519(), bob.one_time_key());
    auto [type, m] = a->encrypt(kLMessage);
    b = bob.inbound(alice.curve25519(), m);
    auto [type2, reply] = b->encrypt(kLMessage);
    a->decrypt(type2, reply);
  }
};

void BM_SessionCreation(benchmark::State& state) {
  Account our_alice = Account::create(), our_bob = Account::create();
  LAccount l_alice, l_bob;
  const std::string l_alice_key = l_alice.curve25519(), l_bob_key = l_bob.curve25519();
  Duel d;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      our_bob.generate_one_time_keys(1);
      const Key32 otk = our_bob.unpublished_one_time_keys().begin()->second;
      our_bob.mark_keys_as_published();
      auto s = our_alice.create_outbound_session(our_bob.identity_key(), otk);
      auto in = our_bob.create_inbound_session(our_alice.identity_key(), *s->encrypt(kMessage));
      benchmark::DoNotOptimize(in);
    });
    d.libolm_ns += Duel::time([&] {
      auto s = l_alice.outbound(l_bob_key, l_bob.one_time_key());
      auto [type, m] = s->encrypt(kLMessage);
      auto in = l_bob.inbound(l_alice_key, m);
      benchmark::DoNotOptimize(in);
    });
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_SessionCreation);

void BM_EncryptDecryptOneChain(benchmark::State& state) {
  OurPair ours;
  LibolmPair theirs;
  Duel d;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      auto pt = ours.b->decrypt(*ours.a->encrypt(kMessage));
      benchmark::DoNotOptimize(pt);
    });
    d.libolm_ns += Duel::time([&] {
      auto [type, m] = theirs.a->encrypt(kLMessage);
      auto pt = theirs.b->decrypt(type, m);
      benchmark::DoNotOptimize(pt);
    });
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_EncryptDecryptOneChain);

// Each message answers the previous one, so each encryption and each decryption makes a
// ratchet step.
void BM_PingPong(benchmark::State& state) {
  OurPair ours;
  LibolmPair theirs;
  Duel d;
  bool forth = true;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      Session& from = forth ? *ours.a : *ours.b;
      Session& to = forth ? *ours.b : *ours.a;
      auto pt = to.decrypt(*from.encrypt(kMessage));
      benchmark::DoNotOptimize(pt);
    });
    d.libolm_ns += Duel::time([&] {
      LSession& from = forth ? *theirs.a : *theirs.b;
      LSession& to = forth ? *theirs.b : *theirs.a;
      auto [type, m] = from.encrypt(kLMessage);
      auto pt = to.decrypt(type, m);
      benchmark::DoNotOptimize(pt);
    });
    forth = !forth;
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_PingPong);

void BM_PickleRestoreSession(benchmark::State& state) {
  OurPair ours;
  LibolmPair theirs;
  Duel d;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      auto restored = Session::from_pickle(ours.a->pickle().view());
      benchmark::DoNotOptimize(restored);
    });
    d.libolm_ns += Duel::time([&] {
      std::string p(olm_pickle_session_length(theirs.a->s), '\0');
      p.resize(olm_pickle_session(theirs.a->s, kPickleKey.data(), kPickleKey.size(), p.data(),
                                  p.size()));
      LSession restored;
      olm_unpickle_session(restored.s, kPickleKey.data(), kPickleKey.size(), p.data(), p.size());
      benchmark::DoNotOptimize(restored.s);
    });
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_PickleRestoreSession);

// An account holding `count` one-time keys, each published as soon as it was made, the way the
// program keeps its own; the same for libolm.
Account our_account_with(std::size_t count) {
  Account a = Account::create();
  for (std::size_t i = 0; i < count; ++i) {
    a.generate_one_time_keys(1);
    a.mark_keys_as_published();
  }
  return a;
}

LAccount& libolm_account_with(LAccount& a, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) (void)a.one_time_key();
  return a;
}

// What every start does: the stored pickle, made once, back to a live account. libolm's pickle
// is consumed by its restore, so each round restores from a fresh copy made outside the timing.
void BM_RestoreAccount(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const SecretText our_pickle = our_account_with(count).pickle();
  LAccount theirs;
  const std::string their_pickle = libolm_account_with(theirs, count).pickle();
  Duel d;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      auto restored = Account::from_pickle(our_pickle.view());
      benchmark::DoNotOptimize(restored);
    });
    std::string copy = their_pickle;
    d.libolm_ns += Duel::time([&] {
      LAccount restored(copy);
      benchmark::DoNotOptimize(restored.a);
    });
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_RestoreAccount)->Arg(0)->Arg(100);

// A restored account of 100 published one-time keys opening the session of a pre-key message
// made for its newest key (argument 0) or its oldest (argument 1): the restore and the inbound
// session together, so that no work left out of the restore goes unmeasured.
void BM_RestoreThenInbound(benchmark::State& state) {
  constexpr std::size_t kKeys = 100;
  const bool oldest = state.range(0) != 0;

  Account our_bob = Account::create();
  Key32 our_target;
  for (std::size_t i = 0; i < kKeys; ++i) {
    our_bob.generate_one_time_keys(1);
    if (i == 0 || !oldest) our_target = our_bob.unpublished_one_time_keys().begin()->second;
    our_bob.mark_keys_as_published();
  }
  const SecretText our_pickle = our_bob.pickle();
  const Account our_alice = Account::create();
  const OlmMessage our_message =
      *our_alice.create_outbound_session(our_bob.identity_key(), our_target)->encrypt(kMessage);

  LAccount l_bob, l_alice;
  std::string l_target;
  for (std::size_t i = 0; i < kKeys; ++i) {
    std::string otk = l_bob.one_time_key();
    if (i == 0 || !oldest) l_target = otk;
  }
  const std::string l_pickle = l_bob.pickle();
  const std::string l_alice_key = l_alice.curve25519();
  const std::string l_message =
      l_alice.outbound(l_bob.curve25519(), l_target)->encrypt(kLMessage).second;

  Duel d;
  for (auto _ : state) {
    d.ours_ns += Duel::time([&] {
      auto restored = Account::from_pickle(our_pickle.view());
      auto in = restored->create_inbound_session(our_alice.identity_key(), our_message);
      if (!in) std::abort();
      benchmark::DoNotOptimize(in);
    });
    std::string copy = l_pickle;
    d.libolm_ns += Duel::time([&] {
      LAccount restored(copy);
      auto in = restored.inbound(l_alice_key, l_message);
      benchmark::DoNotOptimize(in);
    });
    ++d.ops;
  }
  d.report(state);
}
BENCHMARK(BM_RestoreThenInbound)->ArgName("oldest")->Arg(0)->Arg(1);

}  // namespace
