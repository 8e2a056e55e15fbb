// Clearing the whole table: every row goes in one transaction, nothing of the rows stays in the
// database file or its write-ahead log, and a failed clear removes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "store/store.h"
#include "store/store_testing.h"
#include "support/temp_dir.h"

namespace zelk::store {
namespace {

// The key is fixed because the tests open the same path twice, and the second open has to read
// what the first one wrote.
DbKey test_key() {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  bytes.fill(7);
  return DbKey(bytes);
}

// Throws because a gtest ASSERT can't be used in a function that returns a value; gtest reports
// the exception as a failure of the test.
Store open_ok(const std::filesystem::path& path) {
  auto store = store_open(path, test_key());
  if (!store) throw std::runtime_error("store_open: " + display_store_error(store.error()));
  return std::move(*store);
}

// A file that can't be opened reads as empty, so a missing write-ahead log counts as one that
// mentions nothing.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The row's value, failing the test on a read error.
std::optional<Bytes> value_of(Store& store, std::string_view prefix, std::string_view id) {
  // A read error and an absent row both return nullopt. Only this check tells them apart, so a
  // test that expects an absent row can't pass on a failed read.
  auto got = get_blob(store, prefix, id);
  EXPECT_TRUE(got.has_value()) << display_store_error(got.error());
  return got ? std::move(*got) : std::nullopt;
}

// Row keys are the one part of a record the file holds in plain text.
bool files_mention(const std::filesystem::path& db, const std::string& needle) {
  // A committed row may sit in the write-ahead log before it reaches the main file, so both are
  // searched.
  for (const auto& path : {db, std::filesystem::path(db.string() + "-wal")}) {
    if (file_bytes(path).find(needle) != std::string::npos) return true;
  }
  return false;
}

struct Row {
  const char* prefix;
  std::string id;
  std::size_t size;
};

// The sizes run from an empty value to one of many pages. The empty row matters when a clear
// fails: it must come back as a present value of zero bytes, not as absent.
const Row kRows[] = {
    {"account", "self", 300},
    {"account", "meta", 40},
    {"threads", std::string(32, 'a'), 5000},
    {"threads", "unlisted-thread-id", 10},
    {"conversations", std::string(32, 'c'), 200'000},  // spills onto overflow pages
    {"spaces", std::string(32, 'e'), 0},
};

void put_rows(Store& store) {
  for (const Row& row : kRows) {
    ASSERT_TRUE(put_blob(store, row.prefix, row.id, Bytes(row.size, 0x5a)));
  }
}

class ClearAll : public ::testing::Test {
 protected:
  // Declared before path_, which is built from it. The stores are locals of the test bodies, so
  // they close before the directory object is destroyed.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "zelk.db";
};

TEST_F(ClearAll, RemovesEveryRowAndLeavesNoTraceInTheFiles) {
  {
    Store store = open_ok(path_);
    put_rows(store);
    // Shows that the search finds a row key while the row exists. Without it, the searches after
    // the clear could pass just because they never match.
    ASSERT_TRUE(files_mention(path_, blob_key("threads", "unlisted-thread-id")));
    ASSERT_TRUE(clear_all(store));
    for (const Row& row : kRows) {
      SCOPED_TRACE(blob_key(row.prefix, row.id));
      EXPECT_EQ(value_of(store, row.prefix, row.id), std::optional<Bytes>{});
    }
    // Searched while the store is still open, so the traces must be gone through the clear itself
    // and not through closing the database.
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.id);
      EXPECT_FALSE(files_mention(path_, blob_key(row.prefix, row.id)));
    }
    // The store goes on working; a clear of an empty table succeeds too.
    ASSERT_TRUE(put_blob(store, "threads", "after", Bytes{1}));
    ASSERT_TRUE(clear_all(store));
    ASSERT_TRUE(put_blob(store, "threads", "kept", Bytes{2}));
  }
  // The first store closed at the end of the block above, so these reads come from what was
  // persisted. "after" fell to the second clear; "kept" was written after it and must remain.
  Store store = open_ok(path_);
  for (const Row& row : kRows)
    EXPECT_EQ(value_of(store, row.prefix, row.id), std::optional<Bytes>{});
  EXPECT_EQ(value_of(store, "threads", "after"), std::optional<Bytes>{});
  EXPECT_EQ(value_of(store, "threads", "kept"), std::optional<Bytes>(Bytes{2}));
}

TEST_F(ClearAll, FailureRemovesNothing) {
  {
    Store store = open_ok(path_);
    put_rows(store);
    auto plan = inject_faults(store);
    plan->fail_on(StoreOp::Clear, "").text("disk I/O error");
    const auto failed = clear_all(store);
    ASSERT_EQ(failed, std::unexpected(StoreError::backend("disk I/O error")));
    EXPECT_EQ(display_store_error(failed.error()), "store backend error: disk I/O error");
    // Exactly one injected failure shows that the error came from the planned fault.
    EXPECT_EQ(plan->failures(), 1u);
    for (const Row& row : kRows) {
      EXPECT_EQ(value_of(store, row.prefix, row.id), std::optional<Bytes>(Bytes(row.size, 0x5a)));
    }
  }
  // The rows were whole in the store that failed; opening the file anew checks that the failed
  // clear left nothing half done on disk either.
  Store store = open_ok(path_);
  for (const Row& row : kRows) {
    EXPECT_EQ(value_of(store, row.prefix, row.id), std::optional<Bytes>(Bytes(row.size, 0x5a)));
  }
}

TEST_F(ClearAll, MovedFromStoreRefuses) {
  Store store = open_ok(path_);
  Store moved = std::move(store);
  // A moved-from store answers with an ordinary backend error, while the store it was moved into
  // keeps working. The table is empty here, and clearing it still succeeds.
  EXPECT_EQ(clear_all(store), std::unexpected(StoreError::backend("store is closed")));
  EXPECT_TRUE(clear_all(moved));
}

}  // namespace
}  // namespace zelk::store
