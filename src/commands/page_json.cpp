#include "commands/page_json.h"

#include <charconv>
#include <cstring>
#include <optional>

namespace zelk::commands {

namespace {

// Writes one JSON object field by field, keys in the order of the calls. Consecutive fields
// whose values need no escaping (numbers, flags, and texts of printable ASCII without a quote
// or a reverse solidus: ids, trust values, most names) are gathered into one piece of ready
// JSON text and handed to the writer in one call, where each key and value would cost one
// each; the writer puts the comma before the piece as before any value. Every other text, and
// a piece that would grow too long, goes through the writer's own escaping, after the fields
// gathered so far. The text is the same either way.
class ObjectWriter {
 public:
  explicit ObjectWriter(codec::Writer& w) : w_(w) { w_.begin_object(); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& flag(std::string_view key, bool value) {
    return piece(key, value ? std::string_view("true") : std::string_view("false"));
  }
  ObjectWriter& number(std::string_view key, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return piece(key, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    if (plain(value) && fits(key.size() + value.size() + 6)) {
      open(key);
      quoted(value);
    } else {
      flush();
      w_.key(key);
      w_.string(value);
    }
    return *this;
  }
  // Left out, key and all, when there is no value.
  ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
    return *this;
  }
  // Texts or secret texts (the tickets of a new group).
  template <class Text>
  ObjectWriter& texts(std::string_view key, const std::vector<Text>& values) {
    std::size_t length = key.size() + 5;
    bool all_plain = true;
    for (const std::string_view value : values) {
      length += value.size() + 3;
      all_plain = all_plain && plain(value);
    }
    if (all_plain && fits(length)) {
      open(key);
      put("[");
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) put(",");
        quoted(values[i]);
      }
      put("]");
    } else {
      flush();
      w_.key(key);
      w_.begin_array();
      for (const std::string_view value : values) w_.string(value);
      w_.end_array();
    }
    return *this;
  }
  // A value written by `write` (a nested record or list) straight to the writer.
  template <class Write>
  ObjectWriter& value(std::string_view key, Write write) {
    flush();
    w_.key(key);
    write(w_);
    return *this;
  }
  void end() {
    flush();
    w_.end_object();
  }

 private:
  static bool plain(std::string_view value) {
    for (const char c : value) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  }
  bool fits(std::size_t n) const { return n + 1 <= sizeof text_ - size_; }
  ObjectWriter& piece(std::string_view key, std::string_view value) {
    if (!fits(key.size() + value.size() + 4)) flush();
    open(key);
    put(value);
    return *this;
  }
  void open(std::string_view key) {
    if (size_ != 0) put(",");
    quoted(key);
    put(":");
  }
  void quoted(std::string_view plain_text) {
    put("\"");
    put(plain_text);
    put("\"");
  }
  void put(std::string_view s) {
    std::memcpy(text_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void flush() {
    if (size_ == 0) return;
    w_.raw_value(std::string_view(text_, size_));
    size_ = 0;
  }

  codec::Writer& w_;
  char text_[2048];
  std::size_t size_ = 0;
};

}  // namespace

void write_json(codec::Writer& w, const app::ProfileDto& profile) {
  ObjectWriter(w).flag("ready", profile.ready).text("nickname", profile.nickname).end();
}

void write_json(codec::Writer& w, const app::ConversationDto& conversation) {
  ObjectWriter(w)
      .text("id", conversation.id)
      .text("name", conversation.name)
      .flag("isGroup", conversation.is_group)
      .texts("members", conversation.members)
      .text("trust", conversation.trust)
      .text("lastPreview", conversation.last_preview)
      .number("unread", conversation.unread)
      .number("maxSeats", conversation.max_seats)
      .number("lastTs", conversation.last_ts)
      .optional_text("spaceId", conversation.space_id)
      .optional_text("spaceName", conversation.space_name)
      .end();
}

void write_json(codec::Writer& w, const app::InviteDto& invite) {
  ObjectWriter(w)
      .text("id", invite.id)
      .text("link", invite.link)
      .number("createdAt", invite.created_at)
      .number("expiresAt", invite.expires_at)
      .text("label", invite.label)
      .text("status", invite.status)
      .end();
}

void write_json(codec::Writer& w, const app::MemberDto& member) {
  ObjectWriter(w)
      .text("id", member.id)
      .text("name", member.name)
      .text("safetyNumber", member.safety_number)
      .text("trust", member.trust)
      .flag("verified", member.verified)
      .end();
}

void write_json(codec::Writer& w, const app::ChannelDto& channel) {
  ObjectWriter(w).text("id", channel.id).text("name", channel.name).end();
}

void write_json(codec::Writer& w, const app::SpaceDto& space) {
  ObjectWriter(w)
      .text("id", space.id)
      .text("name", space.name)
      .text("myRole", space.my_role)
      .value("channels", [&](codec::Writer& inner) { write_json(inner, space.channels); })
      .text("owner", space.owner)
      .texts("admins", space.admins)
      .end();
}

void write_json(codec::Writer& w, const app::GroupCreatedDto& group) {
  ObjectWriter(w)
      .value("conversation", [&](codec::Writer& inner) { write_json(inner, group.conversation); })
      .texts("tickets", group.tickets)
      .end();
}

void write_json(codec::Writer& w, const records::MessageDto& message) {
  // The stored thread's own form (records/thread.h), so that the page reads what the thread
  // holds; the tests hold the two to the same text.
  ObjectWriter(w)
      .number("n", message.n)
      .text("direction", message.direction)
      .text("text", message.text)
      .text("kind", message.kind)
      .number("ts", message.ts)
      .number("recvTs", message.recv_ts)
      .flag("delivered", message.delivered)
      .optional_text("inviteLink", message.invite_link)
      .optional_text("sender", message.sender)
      .optional_text("spaceId", message.space_id)
      .optional_text("spaceName", message.space_name)
      .end();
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
