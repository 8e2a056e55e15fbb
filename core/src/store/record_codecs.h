// The stored record types of the program: the row prefixes, and each type's JSON writer and
// reader named once, so that put_json(store, prefix, id, record) and
// get_json<T>(store, prefix, id) work for it. A record type joins with one declaration:
//   template <>
//   struct RecordJson<records::X> : JsonCodec<&records::serialize_x, &records::deserialize_x> {};
// Same thread rules as the Store.
#pragma once

#include <string>
#include <string_view>

#include "olm/account.h"
#include "olm/pickle.h"
#include "records/account_meta.h"
#include "records/invitation.h"
#include "records/redeemed_invite.h"
#include "records/refused_envelope.h"
#include "records/space.h"
#include "records/thread.h"
#include "session/snapshot.h"
#include "store/json_record.h"

namespace zelk::store {

// The only prefixes that are written or read.
inline constexpr std::string_view kAccountPrefix = "account";  // ids "self" and "meta"
inline constexpr std::string_view kConversationsPrefix = "conversations";
inline constexpr std::string_view kThreadsPrefix = "threads";
inline constexpr std::string_view kSpacesPrefix = "spaces";
// One record per open invitation, under the invite id's 32 lowercase hex digits. No list names
// them: the load reads every row of the prefix (list_ids), and a store without any has none open.
inline constexpr std::string_view kInvitationsPrefix = "invitations";
inline constexpr std::string_view kAccountSelfId = "self";  // the pickled Olm account
inline constexpr std::string_view kAccountMetaId = "meta";  // AccountMeta
// The store's restore generation (db_key.h) in its text form; a store without it predates it.
inline constexpr std::string_view kAccountGenerationId = "generation";
// The envelopes poll refused, one record under the id "envelopes".
inline constexpr std::string_view kRefusedPrefix = "refused";
inline constexpr std::string_view kRefusedEnvelopesId = "envelopes";
// One RedeemedInvite per redeemed conversation, under the conversation's id.
inline constexpr std::string_view kRedeemedPrefix = "redeemed";
// A re-key Init not yet accepted by the relay, as the JSON text that is posted, under the
// conversation's id. No list names them: the load reads every row of the prefix.
inline constexpr std::string_view kUnsentInitsPrefix = "rekey";

template <>
struct RecordJson<records::Thread>
    : JsonCodec<&records::serialize_thread, &records::deserialize_thread> {};
template <>
struct RecordJson<records::AccountMeta>
    : JsonCodec<&records::serialize_account_meta, &records::deserialize_account_meta> {};
template <>
struct RecordJson<records::Space>
    : JsonCodec<&records::serialize_space, &records::deserialize_space> {};
template <>
struct RecordJson<records::RefusedEnvelopes>
    : JsonCodec<&records::serialize_refused_envelopes, &records::deserialize_refused_envelopes> {};
template <>
struct RecordJson<records::RedeemedInvite>
    : JsonCodec<&records::serialize_redeemed_invite, &records::deserialize_redeemed_invite> {};

// The writers of the three secret records give a self-wiping text; put_json takes a plain string,
// which it wipes once written, so these hand over a copy and the original wipes itself.
inline std::string write_account_record(const olm::AccountState& account) {
  return olm::write_account_pickle(account).str();
}
inline std::string write_invitation_record(const records::OpenInvitation& invitation) {
  return records::serialize_open_invitation(invitation).str();
}
inline std::string write_snapshot_record(const session::ConversationSnapshot& snapshot) {
  return session::serialize_conversation_snapshot(snapshot).str();
}

// The account pickle object itself, under "account"/"self".
template <>
struct RecordJson<olm::AccountState> : JsonCodec<&write_account_record, &olm::read_account_pickle> {
};
template <>
struct RecordJson<records::OpenInvitation>
    : JsonCodec<&write_invitation_record, &records::deserialize_open_invitation> {};
template <>
struct RecordJson<session::ConversationSnapshot>
    : JsonCodec<&write_snapshot_record, &session::deserialize_conversation_snapshot> {};

}  // namespace zelk::store
