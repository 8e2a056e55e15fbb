// The program's start check over page tables: the stand-in page passes; a page file that does
// not decompress to its recorded size fails it, with the file named.
#include "shell/window/start_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "shell/assets/tests/fixture_assets.h"

namespace zelk::shell {
namespace {

TEST(StartCheck, PassesWhenEveryPageFileDecompresses) {
  ASSERT_FALSE(assets::fixture_assets().all().empty());
  EXPECT_EQ(start_check(assets::fixture_assets()), std::nullopt);
}

TEST(StartCheck, FailsOnAPageFileThatDoesNotDecompress) {
  const assets::Asset& good = assets::fixture_assets().all().front();
  constexpr std::array<std::uint8_t, 6> kGarbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
  struct Case {
    std::string name;
    assets::Asset asset;
    std::string failure;
  };
  const Case cases[] = {
      {"a stream that is no Brotli",
       {"/assets/app.js", "text/javascript", kGarbage, 10, ""},
       "page file /assets/app.js: embedded file is corrupt"},
      {"a stream cut short",
       {"/assets/app.js", "text/javascript", good.stored.first(good.stored.size() / 2), good.size,
        ""},
       "page file /assets/app.js: embedded file is corrupt"},
      {"a file longer than recorded",
       {"/index.html", "text/html", good.stored, good.size - 1, ""},
       "page file /index.html: embedded file has the wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<assets::Asset, 2> table{good, c.asset};
    EXPECT_EQ(start_check(assets::AssetTable(table)), c.failure);
  }
}

}  // namespace
}  // namespace zelk::shell
