/*
 * Answers inbox, bootstrap and test-control requests against the store and hands new records to
 * the open WebSockets. A request passes screen first, on its head alone, and then handle, which
 * prepares a posted frame, takes mutex_ and lets a control request, a forced status or the normal
 * routing decide, in that order. An upgrade goes to check_upgrade instead, and its socket gets
 * pushes from ws_opened until ws_closed. The _locked helpers call each other freely because their
 * caller already holds mutex_, which is not recursive: a helper that locked it again would hang.
 */
#include "relay_service.h"

#include <algorithm>

#include "base/clock.h"
#include "base/wipe.h"
#include "relay_log.h"

namespace zelk::relay {
namespace {

// The request log keeps this many of the latest requests; log_request_locked drops the oldest one
// beyond it.
constexpr std::size_t kRequestLogMax = 10000;

Reply reply(unsigned status, std::string body = {}, std::string content_type = "text/plain") {
  return Reply{status, std::move(body), std::move(content_type), {}};
}

// A refusal of the store: 507 for a bound, so the client reports a failed post; 500 when
// the file could not be written.
Reply refused(const StoreError& e) {
  if (e.kind == StoreRefusal::Storage) {
    log_line(LogLevel::Error, "storage error: " + e.detail);
    return reply(500, std::string(store_refusal_text(e.kind)));
  }
  return reply(507, std::string(store_refusal_text(e.kind)));
}

}  // namespace

RelayService::RelayService(ServiceOptions options, RelayStore& store)
    : options_(std::move(options)), store_(store) {}

// The token's bytes are cleared while the string still owns them, before its memory is released.
RelayService::~RelayService() {
  wipe(options_.token);
}

std::size_t RelayService::max_body() const {
  // The limits never change after start, so reading them needs no lock.
  return std::max(store_.limits().envelope_max_bytes, store_.limits().bootstrap_max_bytes);
}

// Decides by area only, so an inbox post can pass this limit and still be over the envelope bound:
// with bounds of 64 KiB for envelopes and 1 MiB for blobs, a post of 100 KiB is read in full and
// then answered 413 by inbox_post_locked.
std::size_t RelayService::body_limit(const RequestHead& head) const {
  if (path_area(split_target(head.target).path).area == Area::Bootstrap)
    return store_.limits().bootstrap_max_bytes;
  return max_body();
}

// A request that is let through is not logged here, because handle or check_upgrade logs it with
// its final status. The lock is needed for the log entry alone: the token is read-only after
// construction.
std::optional<Reply> RelayService::screen(const RequestHead& head) {
  const Target target = split_target(head.target);
  if (head.method == "GET" && path_area(target.path).area == Area::Health) return reply(200, "ok");
  if (bearer_matches(head.authorization, options_.token)) return std::nullopt;
  std::lock_guard lock(mutex_);
  log_request_locked(head, target.path, 401);
  return reply(401, "unauthorized");
}

Reply RelayService::handle(const RequestHead& head, std::string body) {
  const Target target = split_target(head.target);
  const PathArea area = path_area(target.path);
  // A posted frame is read and written anew before the lock is taken: that reads the whole
  // body, and no other request has to wait for it. The limits never change after start.
  Posted posted{now_ms(), std::nullopt};
  // A body over the bound leaves posted.record empty, which inbox_post_locked answers with 413.
  if (area.area == Area::Inbox && head.method == "POST" &&
      body.size() <= store_.limits().envelope_max_bytes)
    posted.record = relay_record(body, posted.now);
  std::lock_guard lock(mutex_);
  // Control requests are answered before forced statuses and the request log, so a fault cannot
  // block them and they do not show up among the logged requests. Without test_faults they fall
  // through to route_locked, which answers 404.
  if (options_.test_faults && area.area == Area::Control)
    return control_locked(target.path, target.query, body);
  // Both ways of getting a reply meet here, so one log entry covers the status that is really
  // sent.
  Reply r = [&] {
    if (auto f = forced_locked(head, target.path)) return std::move(*f);
    return route_locked(head, area, target.query, std::move(body), std::move(posted));
  }();
  log_request_locked(head, target.path, r.status);
  return r;
}

RelayService::Upgrade RelayService::check_upgrade(const RequestHead& head) {
  const Target target = split_target(head.target);
  const PathArea area = path_area(target.path);
  Upgrade out;
  std::lock_guard lock(mutex_);
  // Counted before the decision, so refused upgrades are in the total too.
  ++ws_upgrades_;
  if (auto f = forced_locked(head, target.path)) {
    out.refusal = std::move(f);
  } else if (area.area != Area::Inbox) {
    out.refusal = reply(404, "not found");
  } else if (head.method != "GET") {
    out.refusal = reply(405, "method not allowed");
  }
  if (out.refusal) {
    log_request_locked(head, target.path, out.refusal->status);
    return out;
  }
  out.key = area.id;
  // Only the first entry for this key acts; later ones wait until it is used up. With a count of 2
  // it closes two upgrades and is then erased, while a count of 0 or less never runs out. Erasing
  // invalidates the iterator, so the loop must end right after.
  for (auto it = ws_close_.begin(); it != ws_close_.end(); ++it) {
    if (it->key != out.key) continue;
    out.close_at_once = true;
    if (it->remaining > 0 && --it->remaining == 0) ws_close_.erase(it);
    break;
  }
  log_request_locked(head, target.path, 101);
  return out;
}

// The pusher gets only what is pushed after this call; records stored earlier are not replayed.
void RelayService::ws_opened(const std::string& key, std::shared_ptr<Pusher> pusher) {
  std::lock_guard lock(mutex_);
  sockets_[key].push_back(std::move(pusher));
}

// Matches by address. The key goes with its last socket, so sockets_ does not grow with every
// inbox ever watched.
void RelayService::ws_closed(const std::string& key, const Pusher* pusher) {
  std::lock_guard lock(mutex_);
  auto it = sockets_.find(key);
  if (it == sockets_.end()) return;
  std::erase_if(it->second,
                [pusher](const std::shared_ptr<Pusher>& s) { return s.get() == pusher; });
  if (it->second.empty()) sockets_.erase(it);
}

void RelayService::count_connection() {
  std::lock_guard lock(mutex_);
  ++client_connections_;
}

// Takes back what count_connection added, so the connection must have been counted first. Closing
// a connection does not lower the number: it is a running total.
void RelayService::control_connection() {
  std::lock_guard lock(mutex_);
  --client_connections_;
}

void RelayService::sweep(std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  store_.sweep(now_ms);
}

void RelayService::forget_sockets() {
  // Declared before the lock guard and so destroyed after it: the pushers released here run their
  // destructors with mutex_ free.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Pusher>>> gone;
  std::lock_guard lock(mutex_);
  gone.swap(sockets_);
}

void RelayService::log_request_locked(const RequestHead& head, const std::string& path,
                                      unsigned status) {
  if (options_.verbose) {
    log_line(LogLevel::Info,
             std::string(head.method) + " " + loggable_path(path) + " " + std::to_string(status));
  }
  if (!options_.test_faults) return;
  // The head only holds views of the request, so the log needs its own copies.
  requests_.push_back({std::string(head.method), std::string(head.target), status});
  if (requests_.size() > kRequestLogMax) requests_.pop_front();
}

// The first matching entry wins, in the order they were added, and the path must match exactly,
// without the query. The reply is built before the entry's count is lowered, since the last use
// erases the entry.
std::optional<Reply> RelayService::forced_locked(const RequestHead& head, const std::string& path) {
  if (!options_.test_faults) return std::nullopt;
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    if (it->path != path || (!it->method.empty() && it->method != head.method)) continue;
    Reply r = reply(it->status, it->body);
    r.location = it->location;
    if (it->remaining > 0 && --it->remaining == 0) forced_.erase(it);
    return r;
  }
  return std::nullopt;
}

Reply RelayService::route_locked(const RequestHead& head, const PathArea& area, const Query& query,
                                 std::string body, Posted posted) {
  if (area.area == Area::Inbox) {
    if (head.method == "GET") {
      std::string out = store_.inbox_json(area.id, now_ms());
      for (auto it = padded_.begin(); it != padded_.end(); ++it) {
        if (it->key != area.id) continue;
        // The spaces go in before the closing bracket, so the text stays valid JSON: "[]" padded
        // to 10 bytes gets 8 spaces at index 1. An inbox that is already long enough is left alone
        // but still uses up one count.
        if (out.size() < it->bytes) out.insert(out.size() - 1, it->bytes - out.size(), ' ');
        if (it->remaining > 0 && --it->remaining == 0) padded_.erase(it);
        break;
      }
      return reply(200, std::move(out), "application/json");
    }
    // The record was already made from the body in handle, so only the body's size is still
    // needed.
    if (head.method == "POST")
      return inbox_post_locked(head, area.id, query, body.size(), std::move(posted));
    return reply(405, "method not allowed");
  }
  if (area.area == Area::Bootstrap) {
    if (head.method == "GET") {
      auto blob = store_.bootstrap_get(area.id, now_ms());
      if (!blob) return reply(404, "not found");
      return reply(200, std::move(*blob), "application/octet-stream");
    }
    if (head.method == "PUT") {
      // The store checks totals and counts but not the size of a single blob, so that bound is
      // kept here.
      if (body.size() > store_.limits().bootstrap_max_bytes) return reply(413, "body too large");
      if (auto ok =
              store_.bootstrap_put(area.id, std::move(body), now_ms(), std::string(head.sender));
          !ok)
        return refused(ok.error());
      return reply(204);
    }
    if (head.method == "DELETE") {
      auto gone = store_.bootstrap_delete(area.id);
      if (!gone) return refused(gone.error());
      // An error was handled above; the value itself says whether a blob was there to delete.
      return reply(*gone ? 204 : 404);
    }
    return reply(405, "method not allowed");
  }
  return reply(404, "not found");
}

Reply RelayService::inbox_post_locked(const RequestHead& head, const std::string& key,
                                      const Query& query, std::size_t body_size, Posted posted) {
  if (body_size > store_.limits().envelope_max_bytes || !posted.record)
    return reply(413, "body too large");
  // Only a record that every client can read is stored: one bad record would fail every
  // later read of the whole inbox.
  auto& record = *posted.record;
  if (!record) return reply(400, std::move(record.error()));
  // Storing comes first: a refused record is neither counted nor pushed, so clients are not sent a
  // record that a later read of the inbox would lack.
  if (auto ok = store_.inbox_append(key, *record, posted.now, std::string(head.sender)); !ok)
    return refused(ok.error());
  if (query_text(query, "msg") == "1") ++msg_posts_;
  if (query_text(query, "upd") == "1") ++upd_posts_;
  push_locked(key, *record, false);
  return reply(204);
}

void RelayService::push_locked(const std::string& key, const std::string& record, bool binary) {
  auto it = sockets_.find(key);
  if (it == sockets_.end()) return;
  // One shared copy serves all sockets of the inbox, and none is made when nobody listens.
  auto text = std::make_shared<const std::string>(record);
  // This runs under mutex_ while walking the list, so a push that called ws_closed directly would
  // hang.
  for (auto& p : it->second) p->push(text, binary);
}

Reply RelayService::control_locked(const std::string& path, const Query& query,
                                   const std::string& body) {
  auto bad = [](std::string why) { return reply(400, std::move(why)); };
  const Reply ok = reply(204);
  std::string key = query_text(query, "key");
  // Registry and store keys are lowercase hex, so "AB" is turned into "ab" before any lookup.
  for (char& c : key)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  // An unknown control name needs a key as well: without a valid one it gets 400, not the 404 at
  // the end.
  const bool needs_key = path != "/_test/fault" && path != "/_test/reset" && path != "/_test/stats";
  if (needs_key && path_area("/inbox/" + key).area != Area::Inbox)
    return bad("key must be 64 hex digits");
  if (path == "/_test/stats") {
    std::string out;
    out += "client_connections " + std::to_string(client_connections_) + "\n";
    out += "ws_upgrades " + std::to_string(ws_upgrades_) + "\n";
    out += "msg_posts " + std::to_string(msg_posts_) + "\n";
    out += "upd_posts " + std::to_string(upd_posts_) + "\n";
    out += "inboxes " + std::to_string(store_.inbox_count()) + "\n";
    out += "bytes_held " + std::to_string(store_.bytes_held()) + "\n";
    for (const auto& [k, list] : sockets_)
      out += "ws_open " + k + " " + std::to_string(list.size()) + "\n";
    for (const auto& r : requests_)
      out += "request " + r.method + " " + r.target + " " + std::to_string(r.status) + "\n";
    return reply(200, std::move(out));
  }
  // Clears the faults and the request log only; the counters, the stored records and the open
  // sockets stay.
  if (path == "/_test/reset") {
    forced_.clear();
    ws_close_.clear();
    padded_.clear();
    requests_.clear();
    return ok;
  }
  if (path == "/_test/fault") {
    ForcedStatus f;
    f.path = query_text(query, "path");
    f.method = query_text(query, "method");
    f.location = query_text(query, "location");
    // Without the parameter the default body "forced" stays.
    if (query.contains("body")) f.body = query_text(query, "body");
    const long status = query_number(query, "status", 500);
    // The range is checked on the signed value, before the cast to unsigned.
    if (f.path.empty() || status < 100 || status > 599)
      return bad("need path and a status of 100 to 599");
    f.status = static_cast<unsigned>(status);
    f.remaining = query_number(query, "count", -1);
    forced_.push_back(std::move(f));
    return ok;
  }
  if (path == "/_test/ws-close") {
    ws_close_.push_back({key, query_number(query, "count", -1), 0});
    return ok;
  }
  if (path == "/_test/pad-inbox") {
    const long bytes = query_number(query, "bytes", -1);
    // Two bytes is the length of "[]", the shortest inbox answer. The check also keeps the default
    // of -1 away from the cast to an unsigned size.
    if (bytes < 2) return bad("need bytes");
    padded_.push_back({key, query_number(query, "count", -1), static_cast<std::size_t>(bytes)});
    return ok;
  }
  if (path == "/_test/drop") {
    // The sockets stay registered here; ws_closed takes them out.
    if (auto it = sockets_.find(key); it != sockets_.end())
      for (auto& p : it->second) p->drop();
    return ok;
  }
  if (path == "/_test/inject") {
    const std::string where =
        query_text(query, "where").empty() ? "both" : query_text(query, "where");
    if (where != "inbox" && where != "push" && where != "both")
      return bad("where is inbox, push or both");
    if (where != "push") {
      // The body is stored as it came, without relay_record, and with no sender, so it is charged
      // to nobody. If the store refuses it, nothing is pushed either.
      if (auto stored = store_.inbox_append(key, body, now_ms()); !stored)
        return bad(std::string(store_refusal_text(stored.error().kind)));
    }
    if (where != "inbox") push_locked(key, body, query_text(query, "binary") == "1");
    return ok;
  }
  return reply(404, "no such control");
}

}  // namespace zelk::relay
