// Reads of an App's records for the engine tests, and edit access for the tests that set up or
// damage state directly. A missing record throws std::out_of_range, which gtest reports as a
// failure of the test that asked (the engine itself never throws). Header only, because the
// support library does not link the engine. One test thread uses an App at a time.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/members.h"
#include "base/ids.h"
#include "records/space.h"
#include "records/thread.h"
#include "session/conversation.h"
#include "store/store.h"

namespace zelk::test {

template <class Record>
const Record& record_of(const app::RecordMap<Record>& records, const Id16& id,
                        std::string_view what) {
  const Record* record = records.find(id);
  if (record == nullptr) throw std::out_of_range("no " + std::string(what) + " " + id_to_hex(id));
  return *record;
}

template <class Record>
Record& edit_record(app::RecordMap<Record>& records, const Id16& id, std::string_view what) {
  Record* record = records.edit(id);
  if (record == nullptr) throw std::out_of_range("no " + std::string(what) + " " + id_to_hex(id));
  return *record;
}

inline const records::Thread& thread_of(const app::App& app, const Id16& id) {
  return record_of(app.threads, id, "thread");
}
inline const session::Conversation& conversation_of(const app::App& app, const Id16& leg) {
  return record_of(app.conversations, leg, "conversation");
}
inline const records::Space& space_of(const app::App& app, const Id16& id) {
  return record_of(app.spaces, id, "space");
}

inline records::Thread& edit_thread(app::App& app, const Id16& id) {
  return edit_record(app.threads, id, "thread");
}
inline session::Conversation& edit_conversation(app::App& app, const Id16& leg) {
  return edit_record(app.conversations, leg, "conversation");
}
inline records::Space& edit_space(app::App& app, const Id16& id) {
  return edit_record(app.spaces, id, "space");
}

inline bool has_thread(const app::App& app, const Id16& id) {
  return app.threads.contains(id);
}

// The first member of the thread with that identity; none without the thread or the member.
inline std::optional<records::Member> member_of(const app::App& app, const Id16& thread,
                                                const Key32& identity) {
  const records::Thread* found = app.threads.find(thread);
  if (found == nullptr) return std::nullopt;
  return app::member_by_identity(found->members, identity);
}

// The number of members of the thread; 0 without the thread.
inline std::size_t member_count(const app::App& app, const Id16& thread) {
  const records::Thread* found = app.threads.find(thread);
  return found == nullptr ? 0 : found->members.size();
}

// Whether the App's store holds a record under the prefix and the id's hex form ;
// a read error fails the test.
inline bool stored(app::App& app, std::string_view prefix, std::string_view id_hex) {
  auto got = store::get_blob(app.store, prefix, id_hex);
  EXPECT_TRUE(got) << store::display_store_error(got.error());
  return got && got->has_value();
}

// The bytes of a text, for payloads and records the tests make by hand.
inline Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// True when every thread, conversation and space matches the store: nothing marked unsaved or
// owed a deletion.
inline bool nothing_unsaved(const app::App& app) {
  return app.threads.unsaved().empty() && app.conversations.unsaved().empty() &&
         app.spaces.unsaved().empty() && app.threads.undeleted().empty() &&
         app.conversations.undeleted().empty() && app.spaces.undeleted().empty();
}

}  // namespace zelk::test
