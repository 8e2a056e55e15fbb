// The read side of conversations: the summary of one thread, the conversation list, the
// messages of one conversation, marking it read, and one member as the page shows it. Called
// by the commands under the App lock; only mark_read writes.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/core_error.h"
#include "app/dto.h"

namespace zelk::app {

[[nodiscard]] ConversationDto thread_summary(const App& app, const records::Thread& thread);
// Every thread but the self thread and space roots that is a group or has a member or a
// message, newest first (stable for equal times).
[[nodiscard]] std::vector<ConversationDto> list_conversations(const App& app);
// A copy of the thread's messages in stored order; empty for a bad id or an unknown thread.
[[nodiscard]] std::vector<records::MessageDto> get_messages(const App& app, std::string_view id);
// Sets unread to 0 and writes the thread; a bad id or an unknown thread is no error.
[[nodiscard]] std::expected<void, CoreError> mark_read(App& app, std::string_view id);

[[nodiscard]] MemberDto member_to_dto(const App& app, const Key32& own_identity,
                                      const records::Member& member);

}  // namespace zelk::app
