// The relay's request handling without its sockets: the target split, the areas of a path, the
// bearer check, the frame check that decides what is stored, and whole requests through the
// service against a small in-memory store. The first byte picks the service's options (test
// faults, WebSocket upgrades); the rest is a series of requests separated by "\n--\n", each
// "METHOD TARGET\nAUTHORIZATION\nBODY". Besides not crashing: every stored record reads back
// as the envelope that was posted, every inbox stays readable by a client, the store stays
// within its bounds and every answer has a status the relay is known to give.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "relay_request.h"
#include "relay_service.h"
#include "relay_store.h"
#include "transport/envelope.h"
#include "transport/stored_envelope.h"

namespace {

using namespace zelk::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

bool lowercase_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The bearer rule written out the plain way, to hold the constant-time one to it.
bool plain_bearer(std::string_view header, std::string_view token) {
  if (header.size() < 7 || header[6] != ' ') return false;
  for (std::size_t i = 0; i < 6; ++i)
    if ((header[i] | 0x20) != "bearer"[i]) return false;
  std::string_view rest = header.substr(7);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest == token;
}

void check_target(std::string_view target) {
  const Target t = split_target(target);
  check(target.substr(0, target.find('?')) == t.path);
  const PathArea area = path_area(t.path);
  switch (area.area) {
    case Area::Inbox:
      check(area.id.size() == 64 && lowercase_hex(area.id));
      check(path_area("/inbox/" + area.id).id == area.id);
      break;
    case Area::Bootstrap:
      check(area.id.size() == 32 && lowercase_hex(area.id));
      break;
    case Area::Control:
      check(area.id == t.path);
      break;
    default:
      check(area.id.empty());
  }
  const std::string logged = loggable_path(t.path);
  check(logged.size() <= t.path.size() + 3);
}

void check_frame(std::string_view body) {
  auto stored = relay_record(body, 1234);
  if (!stored) {
    check(stored.error().starts_with("bad envelope: "));
    return;
  }
  auto posted = zelk::transport::envelope_from_wire(*zelk::transport::read_stored_envelope(body));
  auto read = zelk::transport::read_stored_envelope(*stored);
  check(read.has_value());
  auto back = zelk::transport::envelope_from_wire(std::move(*read));
  check(posted.has_value() && back.has_value() && *back == *posted);
  check(relay_record(*stored, 1234) == stored);
}

struct Request {
  std::string method, target, authorization, body;
};

std::vector<Request> split_requests(std::string_view text) {
  std::vector<Request> out;
  constexpr std::string_view kNext = "\n--\n";
  while (out.size() < 16) {
    const std::size_t end = text.find(kNext);
    std::string_view one = text.substr(0, end);
    Request r;
    auto line = [&one] {
      const std::size_t nl = one.find('\n');
      std::string_view l = one.substr(0, nl);
      one = nl == std::string_view::npos ? std::string_view() : one.substr(nl + 1);
      return l;
    };
    const std::string_view first = line();
    const std::size_t space = first.find(' ');
    r.method = first.substr(0, space);
    if (space != std::string_view::npos) r.target = first.substr(space + 1);
    r.authorization = line();
    r.body = one;
    out.push_back(std::move(r));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + kNext.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool faults = (data[0] & 1) != 0;
  const bool upgrades = (data[0] & 2) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  Limits limits;
  limits.inbox_max_count = 4;
  limits.inbox_max_bytes = 8192;
  limits.envelope_max_bytes = 4096;
  limits.bootstrap_max_bytes = 64;
  limits.bootstrap_max_count = 3;
  limits.max_inboxes = 3;
  limits.max_bytes = 12000;
  limits.sender_max_bytes = 6000;
  auto store = RelayStore::open("", limits, 0);
  check(store.has_value());
  RelayService service({"tok", faults, false}, **store);

  for (const Request& r : split_requests(text)) {
    check_target(r.target);
    check(bearer_matches(r.authorization, "tok") == plain_bearer(r.authorization, "tok"));
    check_frame(r.body);
    const RequestHead head{r.method, r.target, r.authorization, "192.0.2.1"};
    if (auto answer = service.screen(head)) {
      check(answer->status == 200 || answer->status == 401);
      continue;
    }
    if (upgrades && r.method == "GET") {
      auto up = service.check_upgrade(head);
      check(up.refusal.has_value() || up.key.size() == 64);
      continue;
    }
    const Reply reply = service.handle(head, r.body);
    switch (reply.status) {
      case 200:
      case 204:
      case 400:
      case 404:
      case 405:
      case 413:
      case 507:
        break;
      default:
        // Forced statuses of the test faults can be anything from 100 to 599.
        check(faults && reply.status >= 100 && reply.status <= 599);
    }
    const PathArea area = path_area(split_target(r.target).path);
    if (!faults && area.area == Area::Inbox) {
      // What is stored is always readable by a client, whole.
      auto list = zelk::transport::read_stored_envelope_list((*store)->inbox_json(area.id, 0));
      check(list.has_value());
      for (auto& record : *list)
        check(zelk::transport::envelope_from_wire(std::move(record)).has_value());
    }
    check((*store)->bytes_held() <= limits.max_bytes);
    check((*store)->sender_bytes("192.0.2.1") <= limits.sender_max_bytes);
    check((*store)->inbox_count() <= limits.max_inboxes);
  }
  return 0;
}
