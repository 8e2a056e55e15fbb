// The page's files compiled into the program: one table per build of the page, made by
// zelk-pack-assets, each file stored Brotli-compressed beside its content type, its served size
// and, for scripts, its sha256 digest in content-security-policy source form.
//
// The tables are constant data, so lookups may run on any thread; `decompress` allocates the
// served bytes anew on every call and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelk::shell::assets {

struct Asset {
  std::string_view path;                 // from the page's root: "/index.html", "/assets/x.js"
  std::string_view content_type;         // see content_type.h
  std::span<const std::uint8_t> stored;  // the Brotli stream
  std::size_t size = 0;                  // bytes once decompressed
  // "'sha256-<standard padded base64>'" of the served bytes for scripts, empty otherwise. No
  // content-security policy uses it; it lets a policy be added without rebuilding the table.
  std::string_view script_digest;
};

class AssetTable {
 public:
  constexpr explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  // The file stored under exactly this path (case matters; no "/" or ".." handling, so nothing
  // outside the table can be named), or nullptr.
  [[nodiscard]] const Asset* find(std::string_view path) const;
  [[nodiscard]] std::span<const Asset> all() const { return assets_; }

 private:
  std::span<const Asset> assets_;  // sorted by path
};

enum class AssetError : std::uint8_t {
  Corrupt,       // the stored stream does not decode
  SizeMismatch,  // it decodes to another length than the table says
};

[[nodiscard]] std::string_view display_asset_error(AssetError e);

// The file's served bytes.
[[nodiscard]] std::expected<std::string, AssetError> decompress(const Asset& asset);

// The page's own build, as the program embeds it.
[[nodiscard]] const AssetTable& page_assets();

}  // namespace zelk::shell::assets
