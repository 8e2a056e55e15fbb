// The compiled-in configuration: the grant as resolved by the build, admission of built-in
// commands, the link opener's scope, and the icon files against the compiled-in window icon.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "config/grant.h"

namespace zelk::config {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ConfigTest, WindowAndIdentity) {
  EXPECT_EQ(kIdentity.version, "0.2.1");
  EXPECT_EQ(kIdentity.identifier, "com.zelkora.app");
  EXPECT_EQ(kMainWindow.label, "main");
  EXPECT_EQ(kMainWindow.title, "Zelkora");
  EXPECT_EQ(kMainWindow.inner_size, (Size{1040, 680}));
  EXPECT_EQ(kMainWindow.min_inner_size, (Size{900, 560}));
  EXPECT_FALSE(kMainWindow.max_inner_size.has_value());
  EXPECT_FALSE(kMainWindow.centered);
  EXPECT_TRUE(kMainWindow.resizable);
  EXPECT_FALSE(kPageSecurity.content_security_policy.has_value());
  EXPECT_EQ(kDevServerUrl, "http://localhost:1420/");
}

// The list is in byte order, the order admit_builtin's binary search depends on. A name that is a
// prefix of another comes first, as "updater:download" does before "updater:download_and_install".
TEST(ConfigTest, GrantResolvesToTheBuiltInCommandsOfTheWindow) {
  constexpr std::array<std::string_view, 14> kExpected = {
      "app:version",
      "opener:open_url",
      "updater:check",
      "updater:download",
      "updater:download_and_install",
      "updater:install",
      "window:inner_size",
      "window:is_focused",
      "window:is_maximized",
      "window:outer_size",
      "window:scale_factor",
      "window:theme",
      "window:title",
      "window:toggle_maximize",
  };
  // A size mismatch must end the test here, because the loop indexes both tables with one counter.
  ASSERT_EQ(kGrantTable.size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    SCOPED_TRACE(kExpected[i]);
    EXPECT_EQ(kGrantTable[i].command, kExpected[i]);
    EXPECT_EQ(kGrantTable[i].window, "main");
    EXPECT_EQ(kGrantTable[i].origin, CallOrigin::Local);
  }
  // The scope keeps the manifest's order, since resolving sorts only the commands.
  EXPECT_EQ((std::vector<std::string_view>(kOpenerUrlScope.begin(), kOpenerUrlScope.end())),
            (std::vector<std::string_view>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

struct AdmitCase {
  std::string_view command;
  std::string_view window;
  CallOrigin origin;
  bool admitted;
};

// The near misses probe where the search lands. "app:" and "" both land on "app:version", and
// "app:version " with its trailing space lands on "opener:open_url"; the comparison of the whole
// name then refuses them.
constexpr AdmitCase kAdmitCases[] = {
    {"app:version", "main", CallOrigin::Local, true},
    {"updater:check", "main", CallOrigin::Local, true},
    {"updater:download_and_install", "main", CallOrigin::Local, true},
    {"opener:open_url", "main", CallOrigin::Local, true},
    {"window:toggle_maximize", "main", CallOrigin::Local, true},
    {"window:theme", "main", CallOrigin::Local, true},
    // From another origin or another window: refused although the command is granted.
    {"app:version", "main", CallOrigin::Remote, false},
    {"updater:check", "settings", CallOrigin::Local, false},
    {"app:version", "Main", CallOrigin::Local, false},
    // Not granted at all.
    {"process:relaunch", "main", CallOrigin::Local, false},
    {"process:exit", "main", CallOrigin::Local, false},
    {"window:set_title", "main", CallOrigin::Local, false},
    {"window:set_size", "main", CallOrigin::Local, false},
    {"window:set_position", "main", CallOrigin::Local, false},
    {"menu:new", "main", CallOrigin::Local, false},
    {"tray:new", "main", CallOrigin::Local, false},
    {"App:version", "main", CallOrigin::Local, false},
    {"app:version ", "main", CallOrigin::Local, false},
    {"app:", "main", CallOrigin::Local, false},
    {"", "main", CallOrigin::Local, false},
};

TEST(ConfigTest, AdmitsOnlyGrantedCommandsFromTheMainWindowAndLocalOrigin) {
  for (const AdmitCase& c : kAdmitCases) {
    SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window));
    const auto result = admit_builtin(c.command, c.window, c.origin);
    EXPECT_EQ(result.has_value(), c.admitted);
    // The refusal reads the same whether the name, the window or the origin failed to match.
    if (!result) {
      EXPECT_EQ(result.error(), "command " + std::string(c.command) + " not allowed");
    }
  }
}

TEST(ConfigTest, ShellErrorTextsNameTheCommand) {
  EXPECT_EQ(shell_error_text(ShellError::NotAllowed, "process:relaunch"),
            "command process:relaunch not allowed");
  EXPECT_EQ(shell_error_text(ShellError::NotFound, "Poll"), "command Poll not found");
  EXPECT_TRUE(is_builtin_name("updater:check"));
  EXPECT_FALSE(is_builtin_name("poll"));
}

struct ScopeCase {
  std::string_view url;
  bool allowed;
};

constexpr ScopeCase kScopeCases[] = {
    {"https://example.org/a?b=c", true},
    {"http://example.org", true},
    {"mailto:someone@example.org", true},
    {"tel:+4930123456", true},
    {"https://", true},
    {"file:///etc/passwd", false},
    {"javascript:alert(1)", false},
    {"zelk://invite/abc", false},
    {"ftp://example.org", false},
    {"HTTPS://example.org", false},
    {"https:example.org", false},
    {" https://example.org", false},
    {"", false},
};

TEST(ConfigTest, OpenerScope) {
  for (const ScopeCase& c : kScopeCases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(in_opener_scope(c.url), c.allowed);
  }
}

TEST(ConfigTest, GlobMatch) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // In "a*b*c" against "axcyb" the b is found only at the last byte, so the text runs out with c
  // still unmatched. "abbbcd" fails "a*c" because the d after the c has nothing to match it.
  constexpr Case kCases[] = {
      {"*", "", true},          {"*", "anything", true},
      {"a*", "a", true},        {"a*", "ba", false},
      {"a*c", "abbbc", true},   {"a*c", "abbbcd", false},
      {"a*b*c", "axbyc", true}, {"a*b*c", "axcyb", false},
      {"abc", "abc", true},     {"abc", "abcd", false},
      {"", "", true},           {"", "a", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

// ----- Icons -----------------------------------------------------------------------------------

Bytes read_file(const std::filesystem::path& path) {
  // A file that cannot be opened yields no bytes, so the failure shows up in the caller's size or
  // decode check.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian, as PNG and ICNS store their numbers: 00 00 01 00 reads as 256. The caller must make
// sure that four bytes exist at the offset.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}
// Little-endian, as ICO stores its numbers: 00 01 00 00 reads as 256.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The pixels are held as width * height * 4 bytes, rows from the top, without the filter bytes a
// PNG puts before each row.
struct Image {
  std::uint32_t width = 0, height = 0;
  Bytes rgba;
};

// Picks the neighbour (a left, b above, c above left) nearest to a + b - c. For 10, 20 and 15 the
// estimate is 15, so c wins. Ties go to a, then b; PNG fixes that order, and another one would
// decode wrong pixels.
int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// An 8-bit RGBA, non-interlaced PNG; std::nullopt for anything else.
std::optional<Image> decode_png(const Bytes& file) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), file.begin()))
    return std::nullopt;
  Image image;
  Bytes packed;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // beyond the data. The checksum is stepped over.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(file, at);
    const std::string type(file.begin() + static_cast<long>(at) + 4,
                           file.begin() + static_cast<long>(at) + 8);
    // The length comes from the file, so it is checked before any of the chunk's data is read.
    if (at + 12 + length > file.size()) return std::nullopt;
    const auto data = file.begin() + static_cast<long>(at) + 8;
    if (type == "IHDR") {
      image.width = be32(file, at + 8);
      image.height = be32(file, at + 12);
      // Bytes 8, 9 and 12 of the header are bit depth, colour type and interlacing; the
      // unfiltering below handles only this one combination.
      if (data[8] != 8 || data[9] != 6 || data[12] != 0) return std::nullopt;
    } else if (type == "IDAT") {
      // The IDAT chunks together form one zlib stream, so they are joined before being unpacked.
      packed.insert(packed.end(), data, data + length);
    }
    at += 12 + length;
  }
  const std::size_t stride = std::size_t{image.width} * 4;
  // Each row has one filter byte in front: a 32-pixel image has a stride of 128 and unpacks to 129
  // * 32 = 4128 bytes.
  Bytes raw((stride + 1) * image.height);
  uLongf raw_size = raw.size();
  // raw_size goes in as the room available and comes back as the bytes written, so a stream that
  // ends early is caught by the second comparison.
  if (uncompress(raw.data(), &raw_size, packed.data(), packed.size()) != Z_OK ||
      raw_size != raw.size())
    return std::nullopt;
  image.rgba.resize(stride * image.height);
  // Rows run from the top and bytes from the left because each byte is rebuilt from neighbours
  // already decoded into image.rgba, not from the filtered bytes in raw.
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    for (std::size_t x = 0; x < stride; ++x) {
      const int v = raw[y * (stride + 1) + 1 + x];
      // Four bytes back is the same channel of the pixel to the left. Neighbours outside the image
      // count as zero.
      const int a = x >= 4 ? image.rgba[y * stride + x - 4] : 0;
      const int b = y > 0 ? image.rgba[(y - 1) * stride + x] : 0;
      const int c = x >= 4 && y > 0 ? image.rgba[(y - 1) * stride + x - 4] : 0;
      int out = 0;
      switch (filter) {
        case 0:
          out = v;
          break;
        case 1:
          out = v + a;
          break;
        case 2:
          out = v + b;
          break;
        case 3:
          // The sum is taken as int, so 200 and 100 average to 150 instead of wrapping at 256
          // first.
          out = v + (a + b) / 2;
          break;
        case 4:
          out = v + paeth(a, b, c);
          break;
        default:
          return std::nullopt;
      }
      // PNG filters work modulo 256: 250 + 10 is stored as 4.
      image.rgba[y * stride + x] = static_cast<std::uint8_t>(out & 0xff);
    }
  }
  return image;
}

const std::filesystem::path kIcons = ZELK_ICONS_DIR;

TEST(ConfigTest, WindowIconIsThe32PixelImage) {
  const auto png = decode_png(read_file(kIcons / "32x32.png"));
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 32u);
  ASSERT_EQ(png->height, 32u);
  const auto icon = window_icon_rgba();
  // Passing both end iterators makes a difference in length fail as well.
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), png->rgba.begin(), png->rgba.end()));
  EXPECT_EQ(read_file(kIcons / "32x32.rgba"), Bytes(icon.begin(), icon.end()));
  // Not blank: the mark is drawn, and the corners are transparent.
  EXPECT_EQ(icon[3], 0);
  // Alpha of the pixel at row 16, column 16: 2048 + 64 + 3 = byte 2115. Byte 3 above is the alpha
  // of the top left pixel.
  EXPECT_EQ(icon[16 * 32 * 4 + 16 * 4 + 3], 255);
}

TEST(ConfigTest, EveryIconFileHasItsSize) {
  struct File {
    std::string_view name;
    std::uint32_t size;
  };
  // The "@2x" file is the double-density version of the 128-pixel icon, so it holds 256 pixels a
  // side.
  constexpr File kFiles[] = {
      {"16x16.png", 16}, {"24x24.png", 24},    {"32x32.png", 32},       {"48x48.png", 48},
      {"64x64.png", 64}, {"128x128.png", 128}, {"128x128@2x.png", 256}, {"256x256.png", 256},
  };
  for (const File& f : kFiles) {
    SCOPED_TRACE(std::string(f.name));
    const auto png = decode_png(read_file(kIcons / f.name));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, f.size);
    EXPECT_EQ(png->height, f.size);
  }
  for (std::string_view name : kIconFiles) {
    SCOPED_TRACE(std::string(name));
    // The names in kIconFiles already begin with "icons/", so they are resolved from the folder
    // above kIcons. That needs ZELK_ICONS_DIR without a trailing slash, which parent_path would
    // strip in place of the folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(kIcons.parent_path() / name));
  }
}

TEST(ConfigTest, IcoHoldsTheIconGroupImagesInOrder) {
  const Bytes ico = read_file(kIcons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le16(ico, 0), 0);
  EXPECT_EQ(le16(ico, 2), 1);
  // The count must agree before the loop, which reads one directory entry for each expected size.
  ASSERT_EQ(le16(ico, 4), kIconGroupSizes.size());
  for (std::size_t i = 0; i < kIconGroupSizes.size(); ++i) {
    SCOPED_TRACE(kIconGroupSizes[i]);
    // The directory follows a 6-byte header in 16-byte entries, so the third entry starts at 6 +
    // 32 = 38.
    const std::size_t entry = 6 + 16 * i;
    const int expected = kIconGroupSizes[i];
    // The width field is a single byte, so ICO writes 256 as 0.
    EXPECT_EQ(ico[entry], expected == 256 ? 0 : expected);
    EXPECT_EQ(le16(ico, entry + 6), 32);  // bits per pixel
    const std::uint32_t size = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    // The sum is widened to size_t so that it cannot wrap at 32 bits and slip past the bound
    // before the slice is taken.
    ASSERT_LE(std::size_t{offset} + size, ico.size());
    const auto png = decode_png(Bytes(ico.begin() + offset, ico.begin() + offset + size));
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(expected));
  }
}

TEST(ConfigTest, IcnsIsWellFormed) {
  const Bytes icns = read_file(kIcons / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // The length in the file header counts the whole file, including the 8 header bytes.
  EXPECT_EQ(be32(icns, 4), icns.size());
  std::size_t at = 8;
  int images = 0;
  while (at + 8 <= icns.size()) {
    const std::uint32_t length = be32(icns, at + 4);
    // An entry's length includes its own 8-byte header. A smaller value has to stop the test,
    // since a length of 0 would never move the loop forward.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    EXPECT_TRUE(decode_png(Bytes(icns.begin() + static_cast<long>(at) + 8,
                                 icns.begin() + static_cast<long>(at + length)))
                    .has_value());
    at += length;
    ++images;
  }
  // The loop also ends with up to 7 stray bytes left, so this checks that the entries fill the
  // file exactly.
  EXPECT_EQ(at, icns.size());
  EXPECT_EQ(images, 6);
}

}  // namespace
}  // namespace zelk::config
