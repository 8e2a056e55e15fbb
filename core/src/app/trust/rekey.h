// Re-keying a pairwise conversation: the three re-key messages (Request, Bundle, Init) that
// travel as plain JSON in envelopes of kind rekey on the conversation's route, their strict
// reader, the `rekey` operation behind the command, and the re-key step that poll runs for each
// conversation before its messages. One exchange takes four steps: the initiator's `rekey`, the
// responder's poll (Bundle), the initiator's poll (new outbound session, Init), the responder's
// poll (new inbound session). Everything runs under the App lock; relay posts block the caller.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/app.h"
#include "app/core_error.h"
#include "base/ids.h"
#include "codec/json_codec.h"
#include "session/state_machine.h"
#include "transport/envelope.h"

namespace zelk::app {

// Eight random bytes, fresh for every message; only recognises a message that comes again.
using RekeyId = std::array<std::uint8_t, 8>;

struct RekeyRequest {
  RekeyId id{};
  Key32 from;  // the sender's identity key
  friend bool operator==(const RekeyRequest&, const RekeyRequest&) = default;
};

struct RekeyBundle {
  RekeyId id{};
  Key32 from;
  Bytes bundle;  // a PrekeyBundle's 64 bytes; the reader takes any length
  friend bool operator==(const RekeyBundle&, const RekeyBundle&) = default;
};

struct RekeyInit {
  RekeyId id{};
  Key32 from;
  Bytes olm;                // olm_message_bytes of the rebuilt session's pre-key message
  std::uint64_t n = 0;      // that frame's counter; not used by the receiver
  std::uint32_t epoch = 0;  // the epoch both sides hold after the exchange
  friend bool operator==(const RekeyInit&, const RekeyInit&) = default;
};

struct RekeyMsg {
  using Request = RekeyRequest;
  using Bundle = RekeyBundle;
  using Init = RekeyInit;
  std::variant<Request, Bundle, Init> value;
  friend bool operator==(const RekeyMsg&, const RekeyMsg&) = default;
};

// The message's id and sender, whichever variant it is.
[[nodiscard]] const RekeyId& rekey_msg_id(const RekeyMsg& msg);
[[nodiscard]] const Key32& rekey_msg_from(const RekeyMsg& msg);

// Compact JSON: {"Request":{"id":[...],"from":[...]}}, the Bundle's "bundle" and the Init's
// "olm", "n", "epoch" after them; bytes as decimal numbers. Never fails.
[[nodiscard]] std::string write_rekey_msg(const RekeyMsg& msg);

// Strict: exactly one JSON value and only whitespace after it; an object whose single key names
// a variant; the variant's fields as an object (any order, all required, unknown keys skipped,
// a repeated key refused) or as an array in declaration order. "id" exactly 8 bytes, "from"
// exactly 32. Anything else is the reader's error, which never quotes the payload.
[[nodiscard]] std::expected<RekeyMsg, codec::JsonError> parse_rekey_msg(
    std::span<const std::uint8_t> bytes);

// Posts `msg` to the peer of the conversation (the member whose leg it is, leg_owner) in an
// envelope of kind rekey: epoch 0, a random counter, no message flag. Changes and saves nothing.
// NoSuchConversation when no member has that leg; the transport error of the post.
[[nodiscard]] std::expected<void, CoreError> send_rekey_msg(App& app, const Id16& conversation_id,
                                                            const RekeyMsg& msg);

// Sends a Request to every member of the thread over its leg, in member order, and marks each
// leg whose Request went out as requested. Returns the thread's trust, unchanged by this call
// ("degraded" without members). NoSuchConversation for a malformed id or an unknown thread; the
// first failed post ends the call with its error, the legs before it stay requested.
[[nodiscard]] std::expected<session::TrustState, CoreError> rekey(App& app, std::string_view id);

// Posts every Init the relay has not yet taken (App::unsent_inits), each as first written, and
// forgets (and deletes the record of) each one posted, or no longer worth posting since its
// member is gone or has moved to another epoch. Every Init is tried; the first failed post is
// returned, and that Init and the others that failed stay for the next call. poll runs it after
// its envelopes.
[[nodiscard]] std::expected<void, CoreError> send_unsent_inits(App& app);

// The re-key step of poll for the conversation `leg`: `envelopes` is the whole group of the
// leg's route in arrival order, of which only those of kind rekey are taken up, each id once.
// Messages that do not read, repeat an id, come from anyone but the member, answer no Request
// of this device, or that the session layer refuses are skipped without error. Requests cost
// bounded work: one Bundle post per leg and poll, and one one-time key per leg and round (every
// Request until the round's Init arrives gets the same Bundle). An accepted Bundle's Init is
// stored and left to send_unsent_inits. A failed post of a Bundle, or a failed record write,
// ends the step with its error; what changed before stays in memory and is marked unsaved.
[[nodiscard]] std::expected<void, CoreError> run_rekey_step(
    App& app, const Id16& leg, std::span<const transport::Envelope> envelopes);

}  // namespace zelk::app
