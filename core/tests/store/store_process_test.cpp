// The store across processes: a second process is locked out while a Store holds the file, and
// a writer killed at random moments loses no write that had returned.
//
// The other process is this test executable started again with ZELK_STORE_CHILD set: the
// dispatcher below runs before main and never returns. A fork without exec would not do, since
// the child would inherit SQLite's in-process record of the parent's locks and be refused on
// that account alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/ids.h"
#include "store/db_key.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace zelk::store {
namespace {

void say(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line: the report of a finished write is whole or absent, never torn.
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(4);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

DbKey key_from_hex(std::string_view hex) {
  auto bytes = hex_decode_32(hex);
  if (!bytes) _exit(5);
  return DbKey(bytes->span());
}

// The value written at step `seq` of the writer: the step number, then filler of a length that
// varies with it, so that values span one to several database pages.
Bytes writer_value(std::uint64_t seq) {
  const std::size_t size = 8 + (seq * 2654435761u) % 9000;
  Bytes value(size);
  for (std::size_t i = 0; i < 8; ++i) value[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  for (std::size_t i = 8; i < size; ++i) value[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return value;
}

constexpr std::uint64_t kWriterIds = 61;
std::string writer_id(std::uint64_t seq) {
  return "rec-" + std::to_string(seq % kWriterIds);
}

[[noreturn]] void run_child(const std::string& mode) {
  if (mode == "open") {
    // Tries to open the store and says how that went.
    auto store = store_open(env("ZELK_STORE_PATH"), key_from_hex(env("ZELK_STORE_KEY")));
    say(store ? "opened" : display_store_error(store.error()));
    _exit(0);
  }
  if (mode == "writer") {
    // Writes records until killed, reporting each step once its write has returned.
    auto store = store_open(env("ZELK_STORE_PATH"), key_from_hex(env("ZELK_STORE_KEY")));
    if (!store) {
      say("error " + display_store_error(store.error()));
      _exit(3);
    }
    say("ready");
    for (std::uint64_t seq = std::stoull(env("ZELK_STORE_FIRST"));; ++seq) {
      if (auto r = put_blob(*store, "threads", writer_id(seq), writer_value(seq)); !r) {
        say("error " + display_store_error(r.error()));
        _exit(3);
      }
      say(std::to_string(seq));
    }
  }
  if (mode == "db-key") {
    auto key = load_or_create_db_key();
    say(key ? "key" : display_keychain_error(key.error()));
    _exit(0);
  }
  _exit(6);
}

[[maybe_unused]] const bool kChildDispatched = [] {
  if (const char* mode = std::getenv("ZELK_STORE_CHILD"); mode != nullptr) run_child(mode);
  return false;
}();

const std::string kKeyHex(64, 'a');

test::ChildProcess spawn_child(const std::string& mode, const std::filesystem::path& path,
                               std::uint64_t first = 0) {
  return test::ChildProcess::spawn(
      {test::self_executable().string()},
      {"ZELK_STORE_CHILD=" + mode, "ZELK_STORE_PATH=" + path.string(), "ZELK_STORE_KEY=" + kKeyHex,
       "ZELK_STORE_FIRST=" + std::to_string(first)});
}

std::string child_says(const std::string& mode, const std::filesystem::path& path) {
  auto child = spawn_child(mode, path);
  std::string line = child.read_line().value_or("<no output>");
  EXPECT_TRUE(WIFEXITED(child.wait()));
  return line;
}

Store open_parent(const std::filesystem::path& path) {
  auto store = store_open(path, key_from_hex(kKeyHex));
  if (!store) throw std::runtime_error("store_open: " + display_store_error(store.error()));
  return std::move(*store);
}

TEST(StoreAcrossProcesses, SecondProcessIsLockedOutWhileTheStoreIsOpen) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  {
    Store store = open_parent(path);
    ASSERT_TRUE(put_blob(store, "account", "self", Bytes{1}));
    EXPECT_EQ(child_says("open", path), "store backend error: database is locked");
    EXPECT_TRUE(put_blob(store, "account", "meta", Bytes{2}));
  }
  EXPECT_EQ(child_says("open", path), "opened");

  // And the other way round: a store held by another process keeps this one out.
  auto writer = spawn_child("writer", path);
  ASSERT_EQ(writer.read_line(), "ready");
  auto store = store_open(path, key_from_hex(kKeyHex));
  ASSERT_FALSE(store);
  EXPECT_EQ(display_store_error(store.error()), "store backend error: database is locked");
}

TEST(StoreAcrossProcesses, WriterKilledAtRandomMomentsLosesNoReturnedWrite) {
  test::TempDir dir;
  const auto path = dir / "zelk.db";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::map<std::string, std::uint64_t> last_returned;  // per id: the step of its last write
  std::uint64_t next = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto writer = spawn_child("writer", path, next);
    ASSERT_EQ(writer.read_line(), "ready");
    // Round 0 kills the writer as soon as it holds the store; the others after a random number
    // of returned writes, which is mostly in the middle of the next one.
    const int wait_for = round == 0 ? 0 : std::uniform_int_distribution<int>(1, 150)(random);
    std::uint64_t highest = next;
    bool any = false;
    auto note = [&](const std::string& line) {
      ASSERT_FALSE(line.starts_with("error")) << line;
      const std::uint64_t seq = std::stoull(line);
      last_returned[writer_id(seq)] = seq;
      highest = seq;
      any = true;
    };
    for (int i = 0; i < wait_for; ++i) {
      auto line = writer.read_line();
      ASSERT_TRUE(line);
      note(*line);
    }
    writer.kill(SIGKILL);
    // Lines written before the kill are writes that returned as well.
    while (auto line = writer.read_line()) note(*line);
    const int status = writer.wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The write under way at the kill may or may not have landed; no other may be missing.
    const std::uint64_t in_flight = any ? highest + 1 : next;
    Store store = open_parent(path);
    for (std::uint64_t k = 0; k < kWriterIds; ++k) {
      const std::string id = "rec-" + std::to_string(k);
      SCOPED_TRACE(id);
      auto got = get_blob(store, "threads", id);
      ASSERT_TRUE(got) << display_store_error(got.error());
      const auto returned = last_returned.find(id);
      if (!got->has_value()) {
        EXPECT_EQ(returned, last_returned.end()) << "a returned write is missing";
        continue;
      }
      const Bytes& value = **got;
      ASSERT_GE(value.size(), 8u);
      std::uint64_t seq = 0;
      for (std::size_t i = 0; i < 8; ++i) seq |= std::uint64_t{value[i]} << (8 * i);
      EXPECT_EQ(value, writer_value(seq));
      if (seq == in_flight) {
        EXPECT_EQ(writer_id(seq), id);
      } else {
        ASSERT_NE(returned, last_returned.end()) << "a value no write put there";
        EXPECT_EQ(seq, returned->second) << "not the last returned write";
      }
      // What landed of the in-flight write counts from now on.
      if (seq == in_flight) last_returned[id] = seq;
    }
    next = in_flight + 1;
  }
}

TEST(KeychainAcrossProcesses, UnreachableSecretServiceIsAKeyringError) {
  auto child = test::ChildProcess::spawn(
      {test::self_executable().string()},
      {"ZELK_STORE_CHILD=db-key", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zelk-bus"});
  const std::string line = child.read_line().value_or("<no output>");
  EXPECT_TRUE(WIFEXITED(child.wait()));
  EXPECT_TRUE(line.starts_with("keychain error: ")) << line;
  EXPECT_GT(line.size(), std::string_view("keychain error: ").size()) << line;
}

}  // namespace
}  // namespace zelk::store
