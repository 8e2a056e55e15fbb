// Fuzz target: Olm message decoding (and decryption by a real session) and the readers of the
// account and session pickles. The first input byte picks what the rest is fed to. A pickle
// that reads must write back to text that reads to the same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "olm/account.h"
#include "olm/message.h"
#include "olm/pickle.h"
#include "olm/session.h"

namespace {

using zelk::Bytes;
using zelk::SecretText;
using namespace zelk::olm;

Secret32 filled(std::uint8_t v) {
  Secret32 s;
  s.bytes.fill(v);
  return s;
}

struct Fixture {
  Account alice = Account::from_secrets(filled(1), filled(2));
  Account bob = Account::from_secrets(filled(3), filled(4));
  std::optional<Session> a, b;
  OlmMessage pre_key, normal;

  Fixture() {
    const Secret32 otk = filled(5);
    bob.generate_one_time_keys_from(std::span(&otk, 1));
    const zelk::Key32 bob_otk = bob.unpublished_one_time_keys().begin()->second;
    a.emplace(
        *alice.create_outbound_session_with(bob.identity_key(), bob_otk, filled(6), filled(7)));
    const Bytes hello = {'h', 'i'};
    pre_key = *a->encrypt(hello);
    auto in = bob.create_inbound_session(alice.identity_key(), pre_key);
    b.emplace(std::move(in->session));
    normal = *b->encrypt_with(hello, filled(8));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void check_pickle_round_trip(const SessionState& s) {
  const SecretText text = write_session_pickle(s);
  auto again = read_session_pickle(text.view());
  if (!again || !(*again == s) || write_session_pickle(*again).str() != text.str()) std::abort();
}

void check_account_round_trip(const AccountState& s) {
  const SecretText text = write_account_pickle(s);
  auto again = read_account_pickle(text.view());
  if (!again || !(*again == s) || write_account_pickle(*again).str() != text.str()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0:
    case 1: {
      // A type byte and a message body, as the session layer gets them off the wire.
      if (rest.empty()) return 0;
      auto m = message_from_parts(rest[0], rest.subspan(1));
      if (!m) return 0;
      const auto [type, body] = message_to_parts(*m);
      if (type != rest[0] || body.size() != rest.size() - 1) std::abort();
      Session a = *fixture().a;
      Session b = *fixture().b;
      (void)a.decrypt(*m);
      (void)b.decrypt(*m);
      Account bob = fixture().bob;
      (void)bob.create_inbound_session(fixture().alice.identity_key(), *m);
      break;
    }
    case 2: {
      auto s = read_session_pickle(text);
      if (s) check_pickle_round_trip(*s);
      break;
    }
    default: {
      auto s = read_account_pickle(text);
      if (s) {
        check_account_round_trip(*s);
        (void)Account::from_state(std::move(*s));
      }
      break;
    }
  }
  return 0;
}
