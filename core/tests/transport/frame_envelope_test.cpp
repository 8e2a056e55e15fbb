// Envelopes around encrypted frames, and the frame taken back out.
#include <gtest/gtest.h>

#include "olm/message.h"
#include "transport/frame_envelope.h"
#include "transport_test_util.h"

namespace zelk::transport {
namespace {

using testing::id_of;
using testing::key_of;

olm::OlmMessage normal_message() {
  Key32 ratchet = key_of(40);
  Bytes body = olm::encode_normal_message_body(ratchet, 7, Bytes{1, 2, 3, 4});
  body.insert(body.end(), olm::kMacLength, 0xaa);
  auto m = olm::message_from_parts(1, body);
  EXPECT_TRUE(m.has_value());
  return *m;
}

TEST(FrameEnvelope, WrapsAndOpensTheSameFrame) {
  session::EncryptedFrame frame{normal_message(), 12};
  Envelope e = envelope_for_frame(id_of(1), key_of(2), key_of(3), 5, frame);
  EXPECT_EQ(e.route, id_of(1));
  EXPECT_EQ(e.from, key_of(2));
  EXPECT_EQ(e.to, key_of(3));
  EXPECT_EQ(e.epoch, 5u);
  EXPECT_EQ(e.n, 12u);
  EXPECT_EQ(e.kind, EnvelopeKind::Olm);
  EXPECT_FALSE(e.msg);
  ASSERT_FALSE(e.ciphertext.empty());
  EXPECT_EQ(e.ciphertext[0], 1);  // the type byte of a normal message

  // Through the relay's record and back, then opened: the same message and counter.
  auto wire = envelope_from_wire(StoredEnvelope{hex_encode_16(e.route), hex_encode_32(e.from),
                                                hex_encode_32(e.to), "olm", e.epoch, e.n, ""});
  ASSERT_TRUE(wire.has_value());
  wire->ciphertext = e.ciphertext;
  auto opened = open_envelope(*wire);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->message, frame.message);
  EXPECT_EQ(opened->n, 12u);
}

TEST(FrameEnvelope, MalformedCiphertexts) {
  const Bytes cases[] = {{}, {0}, {1}, {2, 3, 4}, {0, 3, 1, 2}};
  for (const auto& bytes : cases) {
    Envelope e;
    e.ciphertext = bytes;
    e.kind = EnvelopeKind::Rekey;  // the kind is not looked at
    auto r = open_envelope(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, session::SessionErrorKind::MalformedWire);
  }
}

}  // namespace
}  // namespace zelk::transport
