#include "app/messaging/leave_wipe.h"

#include <optional>
#include <string>
#include <vector>

#include "app/pairwise/message_body.h"
#include "app/pairwise/sending.h"
#include "app/persistence.h"
#include "base/hash.h"
#include "base/random.h"
#include "session/conversation.h"
#include "store/record_codecs.h"
#include "store/store.h"
#include "transport/frame_envelope.h"

namespace zelk::app {
namespace {

// Best effort: a conversation that may not send, or a write or post that fails, leaves the
// member untold. The conversation is written before the post like every sent frame: should the
// program end before its deletion, a later message must not reuse the leave's counter and key.
void tell_member(App& app, const records::Member& member, const Bytes& body) {
  const Recipient to{member.identity, member.leg, member.epoch};
  (void)send_frame(app, to, body, MessageFlag::Unset);
}

// The invites behind the thread's tickets can no longer be redeemed: their pending entries go
// (wiping the secrets) and their blobs are deleted at the relay where possible.
void drop_tickets(App& app, const Id16& thread_id) {
  std::vector<Id16> invite_ids;
  for (const auto& [invite_id, ticket] : app.tickets) {
    if (ticket.thread_id == thread_id) invite_ids.push_back(invite_id);
  }
  for (const Id16& invite_id : invite_ids) {
    app.pending_invites.remove(invite_id);
    (void)app.transport.delete_bootstrap(invite_id);
    app.tickets.erase(invite_id);
    app.invites.erase(id_to_hex(invite_id));
    (void)save_invitation(app, invite_id);
  }
}

// Whether any record of the engine is still in the store; also when the store cannot say.
bool records_remain(store::Store& store) {
  for (std::string_view prefix :
       {store::kAccountPrefix, store::kThreadsPrefix, store::kConversationsPrefix,
        store::kSpacesPrefix, store::kInvitationsPrefix, store::kRefusedPrefix,
        store::kRedeemedPrefix}) {
    auto ids = store::list_ids(store, prefix);
    if (!ids || !ids->empty()) return true;
  }
  return false;
}

}  // namespace

std::expected<void, CoreError> leave_conversation(App& app, std::string_view id) {
  const std::optional<Id16> thread_id = hex_decode_16(id);
  if (!thread_id) return fail(CoreErrorKind::NoSuchConversation);

  std::vector<records::Member> members;
  if (const records::Thread* thread = app.threads.find(*thread_id)) members = thread->members;
  const Bytes body = encode_body(app.now_ms(), MessageBody{MessageBody::Leave{}});
  for (const records::Member& member : members) tell_member(app, member, body);
  for (const records::Member& member : members) app.conversations.erase(member.leg);
  drop_tickets(app, *thread_id);

  app.threads.erase(*thread_id);
  delete_erased(app);
  std::erase(app.meta.threads, id_to_hex(*thread_id));
  return save_account(app);
}

std::expected<void, CoreError> wipe_everything(App& app) {
  // The whole table, not only the records the lists reach: a thread record that is no longer
  // listed would otherwise stay readable under the same key.
  auto cleared = store::clear_all(app.store);
  // The App shows what the store holds. Records that stayed (the transaction was rolled back)
  // keep the App as it was, so that nothing the user still sees is written over and the wipe can
  // be asked for again. clear_all also fails after the rows went when only the emptying of its
  // log failed: the App is reset then, and the error still tells that old images may remain.
  if (!cleared && records_remain(app.store)) return fail(std::move(cleared.error()));

  app.account = session::new_account();
  app.meta = records::AccountMeta{};
  app.meta.user_id.bytes = random_bytes32();
  app.conversations.clear();
  app.threads.clear();
  app.spaces.clear();
  app.invites.clear();
  app.tickets.clear();
  app.offered.clear();
  app.relayed_offers.clear();
  app.pending_invites.clear();
  app.unsaved_invitations.clear();
  app.seen_rekey_ids.clear();
  app.rekey_requested.clear();
  app.rekey_answered.clear();
  app.unsent_inits.clear();
  app.refused.clear();

  if (!cleared) return fail(std::move(cleared.error()));
  return {};
}

}  // namespace zelk::app
