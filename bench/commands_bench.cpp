// The two answers the page asks for every 3 seconds, through dispatch_command: get_messages of
// a conversation of 10,000 messages and list_conversations of 1,000 threads, each the whole
// request (argument decoding, the App lock, the engine's copy of the records, the JSON text).
// The peer is nlohmann-json's dump of the same records built as nlohmann values (ordered, so
// that both write the same text, which the setup checks). The ratio counters are ours over the
// peer's dump alone ("ratio_vs_nlohmann_dump", which must stay at or under 1) and over building
// the values and dumping them ("ratio_vs_nlohmann_build_dump").
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/persistence.h"
#include "app/views.h"
#include "base/random.h"
#include "commands/dispatch.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "transport/relay_transport.h"

namespace {

using namespace zelk;
using Json = nlohmann::ordered_json;

constexpr int kBigThreadMessages = 10'000;
constexpr int kThreads = 1'000;
constexpr int kMessagesPerThread = 20;

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "commands_bench setup: %s\n", what);
    std::abort();
  }
}

records::MessageDto message(int i, bool group) {
  records::MessageDto m;
  m.n = static_cast<std::uint64_t>(i + 1);
  m.direction = i % 3 == 0 ? "out" : "in";
  m.text = "message " + std::to_string(i) + ": see you at the café \"Zum Löwen\" at " +
           std::to_string(8 + i % 12) + " o'clock, bring the notes\nand the key";
  m.ts = 1'700'000'000'000u + static_cast<std::uint64_t>(i) * 1000;
  m.recv_ts = m.direction == "out" ? 0 : m.ts + 40;
  m.delivered = m.direction == "in" || i % 2 == 0;
  if (group && m.direction == "in") m.sender = "member " + std::to_string(i % 7);
  if (i % 50 == 0) {
    m.kind = "group_invite";
    m.invite_link = "zelk://group/" + std::string(32, 'a') + "|1|3|" + std::string(64, 'b') +
                    "|47726f7570|relay.example|" + std::string(32, 'c') + "|" +
                    std::string(32, 'd') + "|" + std::string(64, 'e');
  }
  return m;
}

records::Thread thread(int k, int messages) {
  records::Thread t;
  t.id = random_id16();
  t.is_group = k % 4 == 0;
  t.name = t.is_group ? "Lesegruppe " + std::to_string(k) : "Friend " + std::to_string(k);
  t.max_seats = t.is_group ? 5 : 2;
  for (int j = 0; j < (t.is_group ? 4 : 1); ++j) {
    records::Member member;
    member.identity.bytes = random_bytes32();
    member.nickname = "member " + std::to_string(j);
    member.leg = random_id16();
    t.members.push_back(member);
  }
  for (int i = 0; i < messages; ++i) t.messages.push_back(message(i, t.is_group));
  t.last_preview = t.messages.empty() ? "" : t.messages.back().text;
  t.unread = static_cast<std::uint32_t>(k % 5);
  t.created_at = 1'699'000'000'000u + static_cast<std::uint64_t>(k);
  if (k % 10 == 0) {
    t.space_id = random_id16();
    t.space_name = "Club";
  }
  return t;
}

struct Fixture {
  test::TempDir dir;
  std::unique_ptr<commands::SharedState> state;
  std::string big_id;
  std::string get_messages_args;
  // The same records as the engine answers them, for the peer.
  std::vector<records::MessageDto> messages;
  std::vector<app::ConversationDto> conversations;

  Fixture() {
    // The allocator keeps what is freed instead of giving it back to the system after every
    // call, for both sides alike: on a virtual machine the page faults of taking it back again
    // can cost more than the work measured, and would vary with the neighbours.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    auto store = store::store_open(dir / "zelk.db", store::DbKey::random());
    need(store.has_value(), "store");
    // Nothing listens there: these commands make no relay request.
    auto relay = transport::relay_transport_new("http://127.0.0.1:9", std::string(64, 'a'));
    need(relay.has_value(), "relay client");
    auto loaded = app::load_app_state(std::move(*store), std::move(*relay), "");
    need(loaded.has_value(), "load");
    app::App app = std::move(*loaded);
    for (int k = 0; k < kThreads; ++k) {
      records::Thread t = thread(k, k == 0 ? kBigThreadMessages : kMessagesPerThread);
      const Id16 id = t.id;
      if (k == 0) big_id = id_to_hex(id);
      app.threads.put(id, std::move(t));
    }
    messages = app::get_messages(app, big_id);
    conversations = app::list_conversations(app);
    auto made = commands::make_shared_state(std::move(app), "relay.example");
    need(made.has_value(), "shared state");
    state = std::move(*made);
    get_messages_args = R"({"id":")" + big_id + R"("})";
  }

  std::string call(std::string_view name, std::string_view args) {
    std::string text;
    const bool handled = commands::dispatch_command(
        name, args, [&](commands::Answer a) { text = std::move(a.text); }, *state);
    need(handled, "dispatch");
    return text;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Json message_value(const records::MessageDto& m) {
  Json o;
  o["n"] = m.n;
  o["direction"] = m.direction;
  o["text"] = m.text;
  o["kind"] = m.kind;
  o["ts"] = m.ts;
  o["recvTs"] = m.recv_ts;
  o["delivered"] = m.delivered;
  if (m.invite_link) o["inviteLink"] = *m.invite_link;
  if (m.sender) o["sender"] = *m.sender;
  if (m.space_id) o["spaceId"] = *m.space_id;
  if (m.space_name) o["spaceName"] = *m.space_name;
  return o;
}

Json conversation_value(const app::ConversationDto& c) {
  Json o;
  o["id"] = c.id;
  o["name"] = c.name;
  o["isGroup"] = c.is_group;
  o["members"] = c.members;
  o["trust"] = c.trust;
  o["lastPreview"] = c.last_preview;
  o["unread"] = c.unread;
  o["maxSeats"] = c.max_seats;
  o["lastTs"] = c.last_ts;
  if (c.space_id) o["spaceId"] = *c.space_id;
  if (c.space_name) o["spaceName"] = *c.space_name;
  return o;
}

template <class Record, class Build>
Json build(const std::vector<Record>& records, Build one) {
  Json list = Json::array();
  for (const Record& r : records) list.push_back(one(r));
  return list;
}

// This thread's processor time per call: the machine is shared, and the wall clock would
// count the time the neighbours hold the processor.
template <class F>
double seconds_for(F f, int calls) {
  const auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double start = now();
  for (int i = 0; i < calls; ++i) f();
  return (now() - start) / calls;
}

template <class Record, class Build>
void compare(benchmark::State& state, std::string_view name, std::string_view args,
             const std::vector<Record>& records, Build one) {
  Fixture& f = fixture();
  const Json values = build(records, one);
  need(f.call(name, args) == values.dump(), "both write the same text");
  for (auto _ : state) benchmark::DoNotOptimize(f.call(name, args));
  // Rounds of each in turn, keeping the best of each, so that a round disturbed by a
  // neighbour (caches, memory bandwidth) counts for neither.
  double ours = 1e9;
  double dump = 1e9;
  double build_dump = 1e9;
  for (int round = 0; round < 10; ++round) {
    ours = std::min(ours, seconds_for([&] { benchmark::DoNotOptimize(f.call(name, args)); }, 5));
    dump = std::min(dump, seconds_for([&] { benchmark::DoNotOptimize(values.dump()); }, 5));
    build_dump = std::min(
        build_dump, seconds_for([&] { benchmark::DoNotOptimize(build(records, one).dump()); }, 5));
  }
  state.counters["ratio_vs_nlohmann_dump"] = ours / dump;
  state.counters["ratio_vs_nlohmann_build_dump"] = ours / build_dump;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(values.dump().size()));
}

void BM_GetMessages(benchmark::State& state) {
  Fixture& f = fixture();
  compare(state, "get_messages", f.get_messages_args, f.messages, message_value);
}
BENCHMARK(BM_GetMessages)->Unit(benchmark::kMillisecond);

void BM_ListConversations(benchmark::State& state) {
  Fixture& f = fixture();
  compare(state, "list_conversations", "", f.conversations, conversation_value);
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond);

}  // namespace
