// The sealed record store against bare SQLite: put_json and get_json of a thread record whose
// JSON is about 1 KB and 1 MB, and, in the same loop, a plain insert or select of that JSON
// text with the same file settings (exclusive lock, WAL, synchronous=FULL, one transaction per
// write). Iteration time is ours; the counters give the bare time and our overhead over it in
// percent, which covers the JSON writing or reading, the sealing or unsealing, and the wiping.
// BM_PutBlob and BM_GetBlob store the same JSON text as raw bytes, without the record codec:
// the sealing's share of that overhead alone. BM_OpenSealed opens the sealed text alone, with
// the store's sealer against libsodium's XChaCha20-Poly1305 in the same loop (ratio: ours over
// libsodium's time).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/ids.h"
#include "records/thread.h"
#include "store/record_codecs.h"
#include "store/sealer.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelk::records::Thread;
namespace store = zelk::store;

// Serializes the record once with empty text to learn its bare size, then pads the one message up
// to the target. If the bare record took 200 bytes, a size of 1024 would give 824 letters. An 'x'
// needs no escape in JSON, so each one adds a single byte. A size at or below the bare record
// leaves the text empty instead of letting the unsigned subtraction wrap round.
Thread thread_of_json_size(std::size_t size) {
  Thread t;
  t.id.bytes.fill(0x5a);
  t.name = "benchmark";
  zelk::records::MessageDto msg;
  msg.n = 1;
  msg.direction = "in";
  msg.ts = 1700000000000u;
  msg.delivered = true;
  t.messages.push_back(msg);
  const std::size_t bare = zelk::records::serialize_thread(t).size();
  t.messages[0].text.assign(size > bare ? size - bare : 0, 'x');
  return t;
}

// One check serves every SQLite call here: open, exec and prepare answer SQLITE_OK, while a step
// answers SQLITE_DONE or SQLITE_ROW. Anything else ends the process, so no timing is reported from
// a broken database.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The same table, settings and transactions as the store, without sealing or JSON.
class BareSqlite {
 public:
  // The order matters: exclusive locking is set before WAL mode is first used, so SQLite can keep
  // the WAL index in its own memory rather than in a shared file. The table must exist before the
  // last two statements are prepared, since SQLite resolves table names when it compiles them.
  explicit BareSqlite(const std::filesystem::path& path) {
    check(
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db_, "open");
    for (const char* sql :
         {"PRAGMA locking_mode=EXCLUSIVE", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
          "CREATE TABLE IF NOT EXISTS blobs(key BLOB PRIMARY KEY, value BLOB)"}) {
      check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }
    // Prepared once and reused, so that parsing SQL stays out of the timed calls.
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    insert_ = prepare("INSERT OR REPLACE INTO blobs(key, value) VALUES(?1, ?2)");
    select_ = prepare("SELECT value FROM blobs WHERE key = ?1");
  }
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  ~BareSqlite() {
    for (auto* s : {begin_, commit_, insert_, select_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // SQLITE_STATIC makes SQLite read the caller's buffers without copying them, so key and value
  // must stay unchanged until the insert has run. A key that is already there has its row
  // replaced, so repeated puts leave one row.
  void put(const std::string& key, const std::string& value) {
    run(begin_);
    sqlite3_bind_blob64(insert_, 1, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(insert_, 2, value.data(), value.size(), SQLITE_STATIC);
    run(insert_);
    run(commit_);
  }

  std::string get(const std::string& key) {
    sqlite3_bind_blob64(select_, 1, key.data(), key.size(), SQLITE_STATIC);
    check(sqlite3_step(select_), db_, "select");
    const auto* p = static_cast<const char*>(sqlite3_column_blob(select_, 0));
    // The copy has to come before the reset, because the column's pointer is valid only until the
    // statement is stepped again, reset or finalized. The reset then ends the read and lets the
    // key be bound anew.
    std::string out(p, static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
    sqlite3_reset(select_);
    return out;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr), db_, sql);
    return s;
  }
  // For statements that return no rows, where a single step does all the work. Without the reset,
  // the next bind on the same statement would fail as misuse.
  void run(sqlite3_stmt* s) {
    check(sqlite3_step(s), db_, "step");
    sqlite3_reset(s);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// Opens a store under a fixed key of repeated sevens, so a run needs no stored key. A failure
// prints the store's own message and aborts.
store::Store open_store(const std::filesystem::path& path) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(7);
  auto s = store::store_open(path, store::DbKey(bytes));
  if (!s) {
    std::fprintf(stderr, "%s\n", store::display_store_error(s.error()).c_str());
    std::abort();
  }
  // The result wraps the store, so it must be moved out explicitly.
  return std::move(*s);
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Turns totals in seconds into per-iteration figures. With 100 iterations, 0.003 s for ours and
// 0.002 s for bare, bare_us is 20 and overhead_pct is 50. A negative percentage means ours was
// faster.
void report(benchmark::State& state, double ours, double bare, std::size_t json_size) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["overhead_pct"] = (ours / bare - 1.0) * 100.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json_size));
}

// Both databases live in one temporary directory, declared first so that it is destroyed after
// them. Each pass overwrites the same record. The bare side gets JSON made before the loop, so
// only our side pays for serializing.
void BM_PutJson(benchmark::State& state) {
  zelk::test::TempDir dir;
  store::Store ours = open_store(dir / "ours.db");
  BareSqlite bare(dir / "bare.db");
  const Thread thread = thread_of_json_size(static_cast<std::size_t>(state.range(0)));
  const std::string json = zelk::records::serialize_thread(thread);
  const std::string id = zelk::id_to_hex(thread.id);
  const std::string key = store::blob_key(store::kThreadsPrefix, id);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = store::put_json(ours, store::kThreadsPrefix, id, thread);
    // This reading ends our span and starts the bare one; the error check waits until after the
    // last reading so that it counts in neither.
    const auto t1 = Clock::now();
    bare.put(key, json);
    const auto t2 = Clock::now();
    if (!r) state.SkipWithError(store::display_store_error(r.error()).c_str());
    ours_total += seconds(t0, t1);
    bare_total += seconds(t1, t2);
    // Under UseManualTime only the time passed here counts, which keeps the bare write out of the
    // reported iteration time.
    state.SetIterationTime(seconds(t0, t1));
  }
  report(state, ours_total, bare_total, json.size());
}
BENCHMARK(BM_PutJson)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GetJson(benchmark::State& state) {
  zelk::test::TempDir dir;
  store::Store ours = open_store(dir / "ours.db");
  BareSqlite bare(dir / "bare.db");
  const Thread thread = thread_of_json_size(static_cast<std::size_t>(state.range(0)));
  const std::string json = zelk::records::serialize_thread(thread);
  const std::string id = zelk::id_to_hex(thread.id);
  const std::string key = store::blob_key(store::kThreadsPrefix, id);
  // Both sides are filled once before timing starts, so every pass reads the same existing record.
  if (!store::put_json(ours, store::kThreadsPrefix, id, thread)) std::abort();
  bare.put(key, json);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = store::get_json<Thread>(ours, store::kThreadsPrefix, id);
    const auto t1 = Clock::now();
    std::string text = bare.get(key);
    const auto t2 = Clock::now();
    // Both results stay alive until the pass ends, so freeing them falls outside the two timed
    // spans.
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(text);
    // The read must have succeeded and must also have found a value.
    if (!got || !*got) state.SkipWithError("record did not read back");
    ours_total += seconds(t0, t1);
    bare_total += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  report(state, ours_total, bare_total, json.size());
}
BENCHMARK(BM_GetJson)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PutBlob(benchmark::State& state) {
  zelk::test::TempDir dir;
  store::Store ours = open_store(dir / "ours.db");
  BareSqlite bare(dir / "bare.db");
  const std::string json = zelk::records::serialize_thread(
      thread_of_json_size(static_cast<std::size_t>(state.range(0))));
  // The same characters seen as bytes, with no conversion; json has to outlive this view.
  const store::ByteView bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  const std::string key = store::blob_key(store::kThreadsPrefix, "id");

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = store::put_blob(ours, store::kThreadsPrefix, "id", bytes);
    const auto t1 = Clock::now();
    bare.put(key, json);
    const auto t2 = Clock::now();
    if (!r) state.SkipWithError(store::display_store_error(r.error()).c_str());
    ours_total += seconds(t0, t1);
    bare_total += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  report(state, ours_total, bare_total, json.size());
}
BENCHMARK(BM_PutBlob)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Differs from BM_GetJson in that our side stops at the raw bytes and builds no Thread, so the gap
// between the two is the cost of parsing.
void BM_GetBlob(benchmark::State& state) {
  zelk::test::TempDir dir;
  store::Store ours = open_store(dir / "ours.db");
  BareSqlite bare(dir / "bare.db");
  const std::string json = zelk::records::serialize_thread(
      thread_of_json_size(static_cast<std::size_t>(state.range(0))));
  const store::ByteView bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  const std::string key = store::blob_key(store::kThreadsPrefix, "id");
  if (!store::put_blob(ours, store::kThreadsPrefix, "id", bytes)) std::abort();
  bare.put(key, json);

  double ours_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = store::get_blob(ours, store::kThreadsPrefix, "id");
    const auto t1 = Clock::now();
    std::string text = bare.get(key);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(text);
    if (!got || !*got) state.SkipWithError("value did not read back");
    ours_total += seconds(t0, t1);
    bare_total += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  report(state, ours_total, bare_total, json.size());
}
BENCHMARK(BM_GetBlob)->Arg(1 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// No database takes part: one buffer is sealed before the loop, then both implementations open it
// in every pass, each into its own output buffer.
void BM_OpenSealed(benchmark::State& state) {
  const std::string json = zelk::records::serialize_thread(
      thread_of_json_size(static_cast<std::size_t>(state.range(0))));
  const store::ByteView plain(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  std::array<std::uint8_t, store::DbKey::kSize> key_bytes{};
  key_bytes.fill(7);
  const store::DbKey key(key_bytes);
  // The prefix is authenticated along with the text but not encrypted, so both opens must be given
  // the same prefix that was used for sealing.
  const store::ByteView prefix(reinterpret_cast<const std::uint8_t*>(store::kThreadsPrefix.data()),
                               store::kThreadsPrefix.size());
  auto made = store::Sealer::create();
  if (!made) std::abort();
  store::Sealer sealer = std::move(*made);
  store::Bytes sealed(json.size() + store::kSealOverhead);
  // This byte belongs to the nonce, which fills the first kNonceBytes of the buffer, and it is set
  // before sealing.
  sealed[0] = 1;
  if (!sealer.seal(key, prefix, plain, sealed)) std::abort();
  store::Bytes out(json.size());
  store::Bytes out_sodium(json.size() + 1);

  double ours_total = 0;
  double sodium_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = sealer.open(key, prefix, sealed, out).has_value();
    const auto t1 = Clock::now();
    unsigned long long length = 0;
    // The nonce is read from the front of the sealed buffer and the ciphertext with its tag from
    // the rest. The null argument is a secret nonce that this construction does not use. A result
    // of 0 means the tag matched, so each pass also confirms that libsodium accepts what our
    // sealer wrote.
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out_sodium.data(), &length, nullptr, sealed.data() + store::kNonceBytes,
        sealed.size() - store::kNonceBytes, prefix.data(), prefix.size(), sealed.data(),
        key.bytes().data());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(out_sodium.data());
    if (!ok || rc != 0) state.SkipWithError("did not open");
    ours_total += seconds(t0, t1);
    sodium_total += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["libsodium_us"] = sodium_total / n * 1e6;
  // Above 1 our sealer is the slower one: 3 ms against 2 ms in total gives 1.5.
  state.counters["ratio"] = ours_total / sodium_total;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_OpenSealed)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
