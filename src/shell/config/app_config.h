// The desktop program's compiled-in configuration: identity, the one window, where the page
// comes from, the page's security settings, the icons and the update settings. Plain constants,
// nothing read at run time; the build settings (update endpoint and key, page source) come from
// the CMake cache through build_settings.h. Read by the window shell, the setup step (the
// identifier names the data folder) and the page host. The grant lives beside it in grant.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/build_settings.h"

namespace zelk::config {

// ----- Identity ------------------------------------------------------------------------------

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;  // three-part semantic version
  std::string_view description;
  std::string_view package_name;
  std::string_view authors;
  std::string_view identifier;  // names the per-user data folder
};

inline constexpr AppIdentity kIdentity{
    .product_name = "Zelkora",
    .version = "0.2.1",
    .description = "Zelkora desktop",
    .package_name = "zelkora",
    .authors = "",
    .identifier = "com.zelkora.app",
};

// ----- The window ----------------------------------------------------------------------------

struct Size {
  int width = 0;
  int height = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

// Sizes are logical pixels; the display's scale factor multiplies them. Every setting not named
// here keeps the toolkit's default.
struct WindowConfig {
  std::string_view label;
  std::string_view page;  // relative to the root of the page's files
  std::string_view title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  bool centered = false;  // no position either: the window manager places the window
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
};

inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr WindowConfig kMainWindow{
    .label = kMainWindowLabel,
    .page = "index.html",
    .title = kIdentity.product_name,
    .inner_size = {1040, 680},
    .min_inner_size = Size{900, 560},
    .max_inner_size = std::nullopt,
};

// ----- Where the page comes from -------------------------------------------------------------

enum class PageSource : std::uint8_t {
  EmbeddedAssets,  // release builds: the asset table made from ui/dist at build time
  DevServer,       // development builds: Vite's server on this machine
};

inline constexpr PageSource kPageSource =
    kBuildPageFromDevServer ? PageSource::DevServer : PageSource::EmbeddedAssets;
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420/";
// The page's own origin in the window: a secure scheme of ours serving the asset table.
inline constexpr std::string_view kAssetScheme = "zelk";
inline constexpr std::string_view kAssetOrigin = "zelk://app";

// ----- Security of the page ------------------------------------------------------------------

struct PageSecurity {
  std::optional<std::string_view> content_security_policy;  // none: the page is served without
  bool asset_protocol = false;       // no access to local files through the shell
  bool freeze_prototype = false;     // the page's built-in prototypes stay as they are
  bool global_shell_object = false;  // only the command bridge is injected
  bool tray_icon = false;
};

inline constexpr PageSecurity kPageSecurity{};

// ----- Icons ---------------------------------------------------------------------------------

// Packaging icon files, relative to src/shell/, in this order.
inline constexpr std::array<std::string_view, 5> kIconFiles = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",
};

// The executable's icon group (Windows builds): resource number and image sizes, in order.
inline constexpr int kIconGroupResource = 32512;
inline constexpr std::array<int, 6> kIconGroupSizes = {32, 16, 24, 48, 64, 256};

// The window icon: the 32-pixel image of the icon set as RGBA, 8 bits a channel, rows from the
// top.
inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;
[[nodiscard]] std::span<const std::uint8_t, kWindowIconBytes> window_icon_rgba();

// ----- Updates -------------------------------------------------------------------------------

struct UpdateSettings {
  // One https URL of the release manifest.
  std::string_view endpoint;
  // Standard padded base64 of a minisign public-key file (a comment line, then the key line).
  std::string_view public_key;
};

inline constexpr UpdateSettings kUpdate{
    .endpoint = kBuildUpdateEndpoint,
    .public_key = kBuildUpdatePublicKey,
};

static_assert(kUpdate.endpoint.starts_with("https://"), "the update endpoint must be https");
static_assert(kUpdate.public_key.size() == 152,
              "the update key is the base64 text of a minisign public-key file (152 characters)");

}  // namespace zelk::config
