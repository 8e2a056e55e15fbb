// The installations that the engine benchmarks run: each one App on its own store file in the
// benchmark's temporary folder, with its own relay client and a new identity, against a local
// relay. A step of the setup that fails ends the benchmark at once with a line naming the step:
// a figure measured on a half-made setup would mean nothing. Used on one thread, like the App.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/persistence.h"
#include "base/ids.h"
#include "store/store.h"
#include "support/app_records.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

namespace zelk::bench {

inline void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup: %s\n", what);
    std::abort();
  }
}

class Installation {
 public:
  // Made, given an identity, and polled once, which starts its relay client's listener.
  Installation(const test::TempDir& dir, const std::string& name, const std::string& url,
               const std::string& token) {
    auto store = store::store_open(dir / (name + ".db"), store::DbKey::random());
    need(store.has_value(), "store");
    auto transport = transport::relay_transport_new(url, token);
    need(transport.has_value(), "relay client");
    auto loaded = app::load_app_state(std::move(*store), std::move(*transport), name);
    need(loaded.has_value(), "load");
    app_.emplace(std::move(*loaded));
    need(app::create_identity(*app_, name).has_value(), "identity");
    need(app::poll(*app_).has_value(), "first poll");
  }
  Installation(const test::TempDir& dir, const std::string& name, test::RelayServer& relay)
      : Installation(dir, name, relay.http_url(), relay.token()) {}

  app::App& operator*() { return *app_; }
  app::App* operator->() { return &*app_; }

  // Polls until poll has taken up everything the relay client holds and `done` holds.
  template <typename Done>
  void settle(Done done, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    need(test::eventually(
             [&] {
               need(app::poll(*app_).has_value(), "poll");
               auto queue = app_->transport.fetch_envelopes(app_->own_identity());
               return queue && queue->empty() && done();
             },
             limit),
         "settling");
  }
  void settle() {
    settle([] { return true; }, std::chrono::minutes(5));
  }

 private:
  std::optional<app::App> app_;
};

// `inviter` invites `redeemer`; returns the conversation id, which is also both threads' id,
// once the inviter has taken in the first contact and everything queued before it.
inline Id16 connect(Installation& inviter, Installation& redeemer) {
  auto invite = app::create_invite(*inviter, "peer", "relay.local");
  need(invite.has_value(), "invite");
  auto joined = app::redeem_invite(*redeemer, invite->link, "peer");
  need(joined.has_value(), "redeem");
  const Id16 id = *hex_decode_16(*joined);
  inviter.settle([&] { return test::member_count(*inviter, id) > 0; });
  return id;
}

}  // namespace zelk::bench
