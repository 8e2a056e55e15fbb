#include "commands/page_json.h"

namespace zelk::commands {

namespace {

template <class Text>
void write_texts(codec::Writer& w, const std::vector<Text>& texts) {
  w.begin_array();
  for (const auto& text : texts) w.string(std::string_view(text));
  w.end_array();
}

}  // namespace

void write_json(codec::Writer& w, const app::ProfileDto& profile) {
  w.begin_object();
  w.key("ready");
  w.boolean(profile.ready);
  w.key("nickname");
  w.string(profile.nickname);
  w.end_object();
}

void write_json(codec::Writer& w, const app::ConversationDto& conversation) {
  w.begin_object();
  w.key("id");
  w.string(conversation.id);
  w.key("name");
  w.string(conversation.name);
  w.key("isGroup");
  w.boolean(conversation.is_group);
  w.key("members");
  write_texts(w, conversation.members);
  w.key("trust");
  w.string(conversation.trust);
  w.key("lastPreview");
  w.string(conversation.last_preview);
  w.key("unread");
  w.integer(conversation.unread);
  w.key("maxSeats");
  w.integer(conversation.max_seats);
  w.key("lastTs");
  w.integer(conversation.last_ts);
  if (conversation.space_id) {
    w.key("spaceId");
    w.string(*conversation.space_id);
  }
  if (conversation.space_name) {
    w.key("spaceName");
    w.string(*conversation.space_name);
  }
  w.end_object();
}

void write_json(codec::Writer& w, const app::InviteDto& invite) {
  w.begin_object();
  w.key("id");
  w.string(invite.id);
  w.key("link");
  w.string(invite.link);
  w.key("createdAt");
  w.integer(invite.created_at);
  w.key("expiresAt");
  w.integer(invite.expires_at);
  w.key("label");
  w.string(invite.label);
  w.key("status");
  w.string(invite.status);
  w.end_object();
}

void write_json(codec::Writer& w, const app::MemberDto& member) {
  w.begin_object();
  w.key("id");
  w.string(member.id);
  w.key("name");
  w.string(member.name);
  w.key("safetyNumber");
  w.string(member.safety_number);
  w.key("trust");
  w.string(member.trust);
  w.key("verified");
  w.boolean(member.verified);
  w.end_object();
}

void write_json(codec::Writer& w, const app::ChannelDto& channel) {
  w.begin_object();
  w.key("id");
  w.string(channel.id);
  w.key("name");
  w.string(channel.name);
  w.end_object();
}

void write_json(codec::Writer& w, const app::SpaceDto& space) {
  w.begin_object();
  w.key("id");
  w.string(space.id);
  w.key("name");
  w.string(space.name);
  w.key("myRole");
  w.string(space.my_role);
  w.key("channels");
  write_json(w, space.channels);
  w.key("owner");
  w.string(space.owner);
  w.key("admins");
  write_texts(w, space.admins);
  w.end_object();
}

void write_json(codec::Writer& w, const app::GroupCreatedDto& group) {
  w.begin_object();
  w.key("conversation");
  write_json(w, group.conversation);
  w.key("tickets");
  write_texts(w, group.tickets);
  w.end_object();
}

void write_json(codec::Writer& w, const records::MessageDto& message) {
  // The stored thread's own form, so that the page reads what the thread holds.
  codec::Json<records::MessageDto>::write(w, message);
}

void write_json(codec::Writer& w, const std::string& text) {
  w.string(text);
}

void write_json(codec::Writer& w, session::TrustState trust) {
  w.string(session::trust_text(trust));
}

void write_json(codec::Writer& w, std::uint64_t count) {
  w.integer(count);
}

}  // namespace zelk::commands
