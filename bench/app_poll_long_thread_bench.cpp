// poll bringing one new message into a one-to-one thread of 10,000 messages, against a bare
// SQLite write of the same record bytes, in the same loop. A thread is one sealed record, so
// such a poll writes the whole thread again; it should cost little more than that write itself:
// the ratio must stay under 2. Two Apps on their own store files and relay clients, and the
// project's relay on loopback (plain HTTP); the SQLite write uses the store's own settings
// (write-ahead log, a sync at every commit, exclusive locking) on a file in the same folder.
//
// Per iteration, untimed: the sender sends "ping" and the receiver's relay client holds the
// envelope; the thread is cut back to 10,000 messages. Timed: the receiver's poll, then the
// bare write of the thread's record bytes as the poll left them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/inbound/polling.h"
#include "app/members.h"
#include "app/messaging/invites.h"
#include "app/messaging/send_message.h"
#include "app/persistence.h"
#include "records/thread.h"
#include "store/store.h"
#include "support/relay_server.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

namespace {

using namespace zelk;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 10'000;

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "app_poll_long_thread_bench setup: %s\n", what);
    std::abort();
  }
}

std::optional<app::App> installation(const test::TempDir& dir, const std::string& name,
                                     test::RelayServer& relay) {
  auto store = store::store_open(dir / (name + ".db"), store::DbKey::random());
  need(store.has_value(), "store");
  auto transport = transport::relay_transport_new(relay.http_url(), relay.token());
  need(transport.has_value(), "relay client");
  auto loaded = app::load_app_state(std::move(*store), std::move(*transport), name);
  need(loaded.has_value(), "load");
  std::optional<app::App> app(std::move(*loaded));
  need(app::create_identity(*app, name).has_value(), "identity");
  need(app::poll(*app).has_value(), "first poll");
  return app;
}

std::size_t queued(app::App& app) {
  auto queue = app.transport.fetch_envelopes(app.own_identity());
  need(queue.has_value(), "fetch");
  return queue->size();
}

// One SQLite file with the store's table and settings, written to with raw SQLite calls.
class BareSqlite {
 public:
  explicit BareSqlite(const std::string& path) {
    need(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
             SQLITE_OK,
         "sqlite open");
    for (const char* sql :
         {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
          "CREATE TABLE IF NOT EXISTS blobs(key BLOB PRIMARY KEY, value BLOB)"}) {
      need(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    need(sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO blobs(key, value) VALUES(?1, ?2)", -1,
                            &upsert_, nullptr) == SQLITE_OK,
         "prepare");
  }
  ~BareSqlite() {
    sqlite3_finalize(upsert_);
    sqlite3_close(db_);
  }

  void put(const std::string& key, const std::string& value) {
    need(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "begin");
    sqlite3_bind_blob64(upsert_, 1, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(upsert_, 2, value.data(), value.size(), SQLITE_STATIC);
    need(sqlite3_step(upsert_) == SQLITE_DONE, "upsert");
    sqlite3_reset(upsert_);
    need(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "commit");
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
};

struct World {
  std::unique_ptr<test::RelayServer> relay;
  test::TempDir dir;
  std::optional<app::App> sender, receiver;
  Id16 id;
  std::optional<BareSqlite> bare;

  World() {
    test::RelayOptions options;
    options.tls = false;
    relay = test::RelayServer::start(options);
    sender = installation(dir, "sender", *relay);
    receiver = installation(dir, "receiver", *relay);
    auto invite = app::create_invite(*sender, "receiver", "relay.local");
    need(invite.has_value(), "invite");
    auto joined = app::redeem_invite(*receiver, invite->link, "sender");
    need(joined.has_value(), "redeem");
    id = *hex_decode_16(*joined);
    need(test::eventually(
             [&] {
               need(app::poll(*sender).has_value(), "poll");
               return !sender->threads.find(id)->members.empty();
             },
             std::chrono::minutes(1)),
         "first contact");

    records::Thread& thread = *receiver->threads.edit(id);
    for (std::size_t m = 0; m < kMessages; ++m) {
      records::MessageDto message;
      message.n = m;
      message.direction = m % 2 == 0 ? "in" : "out";
      message.text = "message number " + std::to_string(m) + " of a long conversation";
      message.ts = 1'700'000'000'000u + m;
      message.recv_ts = message.ts + 5;
      message.delivered = true;
      thread.messages.push_back(std::move(message));
    }
    need(app::save_thread(*receiver, id).has_value(), "save thread");
    bare.emplace((dir / "bare.db").string());
  }
};

void BM_PollOneMessageIntoLongThread(benchmark::State& state) {
  static World w;
  const std::string hex = id_to_hex(w.id);
  const std::string key = store::blob_key("threads", hex);
  double poll_s = 0;
  double bare_s = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.receiver->threads.edit(w.id)->messages.resize(kMessages);
    need(app::send_message(*w.sender, hex, "ping").has_value(), "send");
    need(test::eventually([&] { return queued(*w.receiver) > 0; }, std::chrono::minutes(1)),
         "delivery");
    state.ResumeTiming();

    const auto a = Clock::now();
    auto polled = app::poll(*w.receiver);
    const auto b = Clock::now();
    need(polled.has_value() && *polled == 1, "poll");
    // The record as the store wrote it: its JSON text and the seal around it.
    const std::string record = records::serialize_thread(*w.receiver->threads.find(w.id)) +
                               std::string(store::kSealOverhead, '\0');
    const auto c = Clock::now();
    w.bare->put(key, record);
    const auto d = Clock::now();

    const double poll_one = std::chrono::duration<double>(b - a).count();
    poll_s += poll_one;
    bare_s += std::chrono::duration<double>(d - c).count();
    bytes = record.size();
    state.SetIterationTime(poll_one);

    state.PauseTiming();
    need(app::poll(*w.sender).has_value(), "sender poll");  // takes up the acknowledgement
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["poll_ms"] = poll_s / n * 1e3;
  state.counters["sqlite_write_ms"] = bare_s / n * 1e3;
  state.counters["ratio"] = poll_s / bare_s;
  state.counters["record_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_PollOneMessageIntoLongThread)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace
