// The resources of the built zelkora.exe, read back from the file: the version resource parsed
// block by block (and its values through the system's own VerQueryValueW), the manifest's text,
// and the icon group 32512 with its images compared byte for byte with the icon files.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The wide forms of the resource types (RT_VERSION and the rest).
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

// Starts from the test executable's own folder, not the current directory, so the result is the
// same wherever the tests are started. The program and the expected-icons folder must lie beside
// that executable.
fs::path beside_test(const fs::path& name) {
  return zelk::test::self_executable().parent_path() / name;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  // Binary mode matters for PNG data: in text mode Windows turns CR LF into LF and takes byte 0x1A
  // as the end, and the PNG signature holds both.
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector and no error, so the caller has to check
  // for that.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Good for ASCII comparisons and failure messages only. Each unit from 0x80 up becomes one '?', so
// unexpected characters show up as a mismatch.
std::string utf8_of(std::wstring_view text) {
  std::string out;
  for (wchar_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The program, loaded as data: its resources readable, none of its code run.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = beside_test("zelkora.exe");
    module_ = LoadLibraryExW(path_.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << path_.string() << ": " << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp has failed, and then there is no module to
    // free.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Takes the type before the name, the reverse of FindResourceW. The bytes are copied out, so the
  // result does not depend on the module staying loaded. A missing resource gives an empty vector.
  std::vector<std::uint8_t> resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const std::uint8_t*>(LockResource(loaded));
    return {data, data + SizeofResource(module_, found)};
  }

  // Lists each resource name of one type, so comparing with a one-element list also proves that
  // there is no second one. The callback is a plain function pointer and cannot capture, so the
  // list travels through the LONG_PTR parameter.
  std::vector<std::wstring> names(LPCWSTR type) const {
    std::vector<std::wstring> out;
    EnumResourceNamesW(
        module_, type,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
          auto* list = reinterpret_cast<std::vector<std::wstring>*>(param);
          // For a numeric name the pointer itself holds the number and must not be read as a
          // string: 32512 becomes "#32512".
          list->push_back(IS_INTRESOURCE(name)
                              ? L"#" + std::to_wstring(reinterpret_cast<std::uintptr_t>(name))
                              : std::wstring(name));
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&out));
    return out;
  }

  std::vector<WORD> languages(LPCWSTR type, LPCWSTR name) const {
    std::vector<WORD> out;
    EnumResourceLanguagesW(
        module_, type, name,
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) -> BOOL {
          reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&out));
    return out;
  }

  fs::path path_;
  HMODULE module_ = nullptr;
};

// One block of a version resource: its key, its value's bytes, whether the value is text, and
// the blocks inside it.
struct VersionBlock {
  std::wstring key;
  // Raw bytes as stored; for a text value these are UTF-16 units, low byte first, which text_of
  // decodes.
  std::vector<std::uint8_t> value;
  bool text = false;
  std::vector<VersionBlock> children;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t align4(std::size_t at) {
  return (at + 3) & ~std::size_t{3};
}

// Reads a little-endian word: bytes B0 04 give 0x04B0. An offset past the end makes at() throw,
// which fails the test.
WORD word_at(const std::vector<std::uint8_t>& data, std::size_t at) {
  return static_cast<WORD>(data.at(at) | (data.at(at + 1) << 8));
}

// Parses the block at `at`: wLength, wValueLength, wType, the key (UTF-16, NUL-ended), padding
// to 4 bytes, the value (wValueLength bytes, or UTF-16 units when it is text), padding, then
// the children up to wLength.
VersionBlock parse_block(const std::vector<std::uint8_t>& data, std::size_t at) {
  VersionBlock block;
  // The length counts from the block's first byte. Padding between sibling blocks is not in it,
  // which is why the loop below aligns after each child.
  const std::size_t end = at + word_at(data, at);
  const std::size_t value_length = word_at(data, at + 2);
  block.text = word_at(data, at + 4) == 1;
  std::size_t p = at + 6;
  for (WORD c; (c = word_at(data, p)) != 0; p += 2) block.key.push_back(static_cast<wchar_t>(c));
  // The loop stops on the terminator, so 2 more bytes are skipped before aligning. For the root,
  // the 15 units of VS_VERSION_INFO start at 6, the terminator is at 36, and the value begins at
  // align4(38) = 40.
  p = align4(p + 2);
  const std::size_t value_bytes = block.text ? value_length * 2 : value_length;
  block.value.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                     data.begin() + static_cast<std::ptrdiff_t>(p + value_bytes));
  p = align4(p + value_bytes);
  // Aligning can carry p past the end of a block without children, for example to 52 when the end
  // is 50, so the test is "less than" and not "not equal".
  while (p < end) {
    block.children.push_back(parse_block(data, p));
    p = align4(p + word_at(data, p));
  }
  return block;
}

// Stops at the first NUL, so a stored terminator does not become part of the compared text.
std::wstring text_of(const VersionBlock& block) {
  std::wstring out;
  for (std::size_t i = 0; i + 1 < block.value.size(); i += 2) {
    const auto c = static_cast<wchar_t>(block.value[i] | (block.value[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

TEST_F(ProgramResources, VersionResourceHoldsExactlyTheReleaseValues) {
  EXPECT_EQ(names(RT_VERSION), std::vector<std::wstring>{L"#1"});
  EXPECT_EQ(languages(RT_VERSION, MAKEINTRESOURCEW(1)),
            std::vector<WORD>{MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)});
  const auto data = resource(RT_VERSION, MAKEINTRESOURCEW(1));
  ASSERT_FALSE(data.empty());
  const VersionBlock root = parse_block(data, 0);
  EXPECT_EQ(utf8_of(root.key), "VS_VERSION_INFO");

  // The size has to match before the bytes are copied into the structure below.
  ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed{};
  std::memcpy(&fixed, root.value.data(), sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  // 0.2.1.0: the major and minor parts in the high word, the patch and build in the low one.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00000002u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00010000u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00000002u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0x00010000u);
  EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u) << "neither debug nor pre-release";
  EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

  ASSERT_EQ(root.children.size(), 2u);
  const VersionBlock& strings = root.children[0];
  EXPECT_EQ(utf8_of(strings.key), "StringFileInfo");
  ASSERT_EQ(strings.children.size(), 1u) << "one string table";
  const VersionBlock& table = strings.children[0];
  // The key is the language and the code page in hex, 0000 and 04B0. The Translation value checked
  // at the end holds the same pair as two little-endian words.
  EXPECT_TRUE(table.key == L"000004B0" || table.key == L"000004b0") << utf8_of(table.key);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CompanyName", "zelkora"}, {"FileDescription", "Zelkora"}, {"FileVersion", "0.2.1"},
      {"ProductName", "Zelkora"}, {"ProductVersion", "0.2.1"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& entry : table.children) {
    EXPECT_TRUE(entry.text) << utf8_of(entry.key);
    got.emplace_back(utf8_of(entry.key), utf8_of(text_of(entry)));
  }
  // Compares the order and the number of entries too, so an added or moved string fails.
  EXPECT_EQ(got, want);
  // The same values as the compiled-in identity that the application-version command answers.
  EXPECT_EQ(got[2].second, zelk::config::kIdentity.version);
  EXPECT_EQ(got[3].second, zelk::config::kIdentity.product_name);

  const VersionBlock& variables = root.children[1];
  EXPECT_EQ(utf8_of(variables.key), "VarFileInfo");
  ASSERT_EQ(variables.children.size(), 1u);
  EXPECT_EQ(utf8_of(variables.children[0].key), "Translation");
  EXPECT_EQ(variables.children[0].value, (std::vector<std::uint8_t>{0x00, 0x00, 0xB0, 0x04}));
}

TEST_F(ProgramResources, TheSystemReadsTheVersionStrings) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, info.data()));
  // Gives an empty string when the value is not found, which is how the last check shows that a
  // string is absent. The returned pointer leads into info, so the text is copied.
  const auto query = [&](const wchar_t* what) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), what, &value, &length) || value == nullptr)
      return std::string();
    return utf8_of(std::wstring(static_cast<const wchar_t*>(value)));
  };
  EXPECT_EQ(query(L"\\StringFileInfo\\000004b0\\ProductName"), "Zelkora");
  EXPECT_EQ(query(L"\\StringFileInfo\\000004b0\\ProductVersion"), "0.2.1");
  EXPECT_EQ(query(L"\\StringFileInfo\\000004b0\\CompanyName"), "zelkora");
  EXPECT_EQ(query(L"\\StringFileInfo\\000004b0\\LegalCopyright"), "") << "a string not listed";
}

TEST_F(ProgramResources, ManifestOnlyNamesTheCommonControls) {
  EXPECT_EQ(names(RT_MANIFEST), std::vector<std::wstring>{L"#1"});
  const auto data = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  // The manifest is searched as plain text and not parsed as XML, so the attributes must be
  // spelled and quoted exactly as here.
  const std::string text(data.begin(), data.end());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(text.find(R"(type="win32")"), std::string::npos);
  EXPECT_NE(text.find(R"(processorArchitecture="*")"), std::string::npos);
  EXPECT_NE(text.find(R"(language="*")"), std::string::npos);
  int identities = 0;
  // Stepping one past each match keeps the next search from finding the same element again.
  for (std::size_t at = 0; (at = text.find("<assemblyIdentity", at)) != std::string::npos; ++at)
    ++identities;
  EXPECT_EQ(identities, 1) << "one dependency and no identity of its own";
  for (const char* absent : {"requestedExecutionLevel", "trustInfo", "dpiAware", "dpiAwareness",
                             "compatibility", "supportedOS"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width;  // 0 for 256
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bits;
  DWORD bytes;
  // The name of the RT_ICON resource that holds the image, not an offset into a file.
  WORD id;
};
#pragma pack(pop)
// With default alignment the DWORD member would round the size up to 16, and each entry after the
// first would be read from the wrong place.
static_assert(sizeof(GroupIconEntry) == 14);

TEST_F(ProgramResources, IconGroup32512HoldsTheSixPngImagesInOrder) {
  EXPECT_EQ(names(RT_GROUP_ICON), std::vector<std::wstring>{L"#32512"});
  const auto group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
  ASSERT_GE(group.size(), 6u);
  EXPECT_EQ(word_at(group, 0), 0);
  EXPECT_EQ(word_at(group, 2), 1) << "an icon, not a cursor";
  const WORD count = word_at(group, 4);
  ASSERT_EQ(count, 6);
  // A 6-byte header and six 14-byte entries make 90 bytes, with nothing after them.
  ASSERT_EQ(group.size(), 6u + count * sizeof(GroupIconEntry));
  // The order in which the group stores its images, so a reordered icon fails even if all six are
  // present.
  constexpr int kSizes[] = {32, 16, 24, 48, 64, 256};
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(kSizes[i]);
    GroupIconEntry entry{};
    std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    // The remainder turns 256, which does not fit in a byte, into the stored 0 and leaves the
    // smaller sizes as they are.
    EXPECT_EQ(entry.width, kSizes[i] % 256);
    EXPECT_EQ(entry.height, kSizes[i] % 256);
    EXPECT_EQ(entry.bits, 32);
    const auto image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    EXPECT_EQ(image.size(), entry.bytes);
    const std::string name = std::to_string(kSizes[i]) + "x" + std::to_string(kSizes[i]) + ".png";
    const auto expected = file_bytes(beside_test("expected-icons") / name);
    ASSERT_FALSE(expected.empty()) << name;
    // Compared inside EXPECT_TRUE, so a mismatch reports the file name and not the contents of
    // both images.
    EXPECT_TRUE(image == expected) << "the image is not " << name << " as stored";
  }
}

}  // namespace
