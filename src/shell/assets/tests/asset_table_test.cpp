// The asset tables against the folders they were packed from: every file served decompressed,
// byte for byte, with its content type and (scripts) its digest; nothing else served.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_table.h"
#include "shell/assets/content_type.h"
#include "shell/assets/tests/fixture_assets.h"

namespace zelk::shell::assets {
namespace {

namespace fs = std::filesystem;

// Builds its keys the way the packer builds table paths, a slash and then the relative path with
// forward slashes, so they can be passed to find unchanged.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Computed with OpenSSL, independently of the packing tool's libsodium.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The 32-byte digest becomes 44 base64 characters and a terminating null, which the string
  // construction below needs.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The table is held by reference and must outlive this object.
struct Packed {
  const char* name;
  const AssetTable& table;
  const char* root;
};

// Equal counts together with a successful lookup of each distinct folder path mean that the table
// holds no entry beyond the folder's files.
void expect_table_matches_folder(const Packed& packed) {
  SCOPED_TRACE(packed.name);
  const std::map<std::string, std::string> files = files_under(packed.root);
  // An empty folder would let the loop below pass without checking anything.
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(packed.table.all().size(), files.size());
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    const Asset* asset = packed.table.find(path);
    // Leaves this function on failure, before the pointer is dereferenced below.
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->content_type, content_type_for(path));
    EXPECT_EQ(asset->size, bytes.size());
    const auto served = decompress(*asset);
    ASSERT_TRUE(served.has_value()) << display_asset_error(served.error());
    EXPECT_TRUE(*served == bytes);
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->script_digest, sha256_source(bytes));
    } else {
      EXPECT_EQ(asset->script_digest, "");
    }
  }
}

TEST(AssetTable, EveryFileOfThePageServedAsBuilt) {
  expect_table_matches_folder({"page", page_assets(), ZELK_PAGE_DIST});
  EXPECT_NE(page_assets().find("/index.html"), nullptr);
}

TEST(AssetTable, EveryFileOfTheStandInServedAsBuilt) {
  expect_table_matches_folder({"stand-in", fixture_assets(), ZELK_FIXTURE_DIST});
}

// The expected types are written out here because the folder comparison takes its expectation from
// content_type_for, which the packer calls too; a wrong row there would agree with itself.
TEST(AssetTable, StandInFilesCarryTheirTypesAndDigestsOnlyForScripts) {
  struct Case {
    std::string_view path;
    std::string_view type;
    bool digest;
  };
  constexpr std::array kCases{
      Case{"/index.html", "text/html", false},
      Case{"/assets/index-Fx7Test1.js", "text/javascript", true},
      Case{"/assets/core-Fx7Test3.js", "text/javascript", true},
      Case{"/assets/index-Fx7Test2.css", "text/css", false},
      Case{"/assets/mark.svg", "image/svg+xml", false},
      Case{"/assets/noise.bin", "application/octet-stream", false},
      Case{"/assets/empty.txt", "text/plain", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = fixture_assets().find(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, c.type);
    EXPECT_EQ(!asset->script_digest.empty(), c.digest);
    // Stored compressed: the text files shrink (the tiny ones and the noise need not).
    if (c.type == "text/css") {
      EXPECT_LT(asset->stored.size(), asset->size);
    }
  }
  // An empty file has size 0, so it decodes into a one-byte buffer of which nothing is used, and
  // must still count as success rather than an error.
  EXPECT_EQ(decompress(*fixture_assets().find("/assets/empty.txt")).value(), "");
}

TEST(AssetTable, PathsOutsideTheTableAreRefused) {
  // The paths are near misses of real ones, since find compares bytes and normalizes nothing. The
  // last has an explicit length of 12, the 11 characters of the path and the null after them;
  // without the length the view would end at the null and name an existing file.
  constexpr std::array<std::string_view, 14> kUnknown{
      "",
      "/",
      "index.html",
      "/INDEX.HTML",
      "/index.htm",
      "/index.html/",
      "//index.html",
      "/./index.html",
      "/assets/../index.html",
      "/assets/",
      "/assets",
      "/index.html?x=1",
      "/assets/index-Fx7Test1.js.map",
      std::string_view("/index.html\0", 12),
  };
  for (std::string_view path : kUnknown) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fixture_assets().find(path), nullptr);
    EXPECT_EQ(page_assets().find(path), nullptr);
  }
}

// Each case copies the good entry and changes just its size or its stream, so the error can be
// traced to that one change.
TEST(AssetTable, DamagedStreamsAreRefusedNotServed) {
  const Asset& good = *fixture_assets().find("/assets/index-Fx7Test2.css");
  std::vector<std::uint8_t> bytes(good.stored.begin(), good.stored.end());

  Asset longer = good;
  // The stream still decodes fully, but the byte count written is one less than the claimed size.
  longer.size = good.size + 1;
  EXPECT_EQ(decompress(longer).error(), AssetError::SizeMismatch);
  Asset shorter = good;
  // The spare byte in the output buffer gives the full content just enough room, so decoding
  // succeeds and the length comparison rejects it.
  shorter.size = good.size - 1;
  EXPECT_EQ(decompress(shorter).error(), AssetError::SizeMismatch);

  Asset cut = good;
  // The decoder uses up the first half and asks for more input, which is reported as Corrupt. The
  // span points into the vector above, which has to stay alive and unchanged during the call.
  cut.stored = std::span(bytes).first(bytes.size() / 2);
  EXPECT_EQ(decompress(cut).error(), AssetError::Corrupt);

  std::vector<std::uint8_t> trailing = bytes;
  // The stream itself is intact and decodes to the right length; the one input byte left over is
  // what makes it Corrupt. The byte is added before the span is taken, as growing the vector may
  // move its storage.
  trailing.push_back(0);
  Asset extra = good;
  extra.stored = trailing;
  EXPECT_EQ(decompress(extra).error(), AssetError::Corrupt);

  std::vector<std::uint8_t> garbage(bytes.size(), 0xff);
  Asset noise = good;
  noise.stored = garbage;
  // Checks only that decoding fails, leaving open which error is reported.
  EXPECT_FALSE(decompress(noise).has_value());

  EXPECT_EQ(display_asset_error(AssetError::Corrupt), "embedded file is corrupt");
}

TEST(ContentType, ByExtensionIgnoringCase) {
  struct Case {
    std::string_view path, type;
  };
  // Besides mixed case, the rows cover the edges of suffix matching: "/js" lacks the dot,
  // "/a.js.gz" has a known extension that isn't at the end, and the empty path is shorter than any
  // suffix.
  constexpr std::array kCases{
      Case{"/a.html", "text/html"},
      Case{"/A.JS", "text/javascript"},
      Case{"/a.mjs", "text/javascript"},
      Case{"/a.Css", "text/css"},
      Case{"/a.woff2", "font/woff2"},
      Case{"/a.png", "image/png"},
      Case{"/a.json", "application/json"},
      Case{"/js", "application/octet-stream"},
      Case{"/a.js.gz", "application/octet-stream"},
      Case{"", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.type);
  }
  EXPECT_TRUE(is_script("/assets/x.js"));
  EXPECT_FALSE(is_script("/assets/x.css"));
}

}  // namespace
}  // namespace zelk::shell::assets
