// Removing state: leaving one thread (its members are told, then the thread, its members'
// conversations, the invites issued for it and their records go) and wiping everything (every
// record, and the App back to a first start with a new, not yet stored, Olm account). Both are
// commands of the page and run under the App lock; leaving makes relay requests that block it.
// The secrets that go (invite secrets, sessions, the account) wipe themselves when dropped.
#pragma once

#include <expected>
#include <string_view>

#include "app/app.h"
#include "app/core_error.h"

namespace zelk::app {

// Sends a leave body to each member with a conversation (a refused encryption or a failed post
// only leaves that member untold), drops each member's conversation and its record, the pending
// invites, tickets and listed invites of the thread's tickets with their bootstrap blobs, then
// the thread and its record, unlists it and saves the account. A deletion that fails is retried
// by the next write (delete_erased) and is no error here. A well-formed id naming no thread only
// saves the account. NoSuchConversation for a malformed id, before anything changes; otherwise only
// the error of saving the account.
[[nodiscard]] std::expected<void, CoreError> leave_conversation(App& app, std::string_view id);

// Removes every record of the store in one transaction, then resets the App: a new Olm account,
// empty metadata with a fresh random user id, and no conversations, threads, spaces, invites,
// tickets, offers or re-key bookkeeping. Nothing is written: the new account is first stored by
// create_identity, and a program started before that makes another one. The store's error when
// the records could not be removed: they all stay, readable as before, and so does the App,
// unchanged, so that a later wipe can remove both. (When the rows went and only the emptying of
// the store's log failed, the App is reset and the error is still returned.)
[[nodiscard]] std::expected<void, CoreError> wipe_everything(App& app);

}  // namespace zelk::app
