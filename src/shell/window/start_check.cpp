/*
 * Decompresses the page files one by one, then parses the update key, stopping at the first
 * failure, whose text becomes the one line printed with status 1.
 */
#include "shell/window/start_check.h"

#include <cstdio>

#include "config/app_config.h"
#include "updater/minisign.h"

namespace zelk::shell {

std::optional<std::string> start_check(const assets::AssetTable& page) {
  for (const assets::Asset& asset : page.all()) {
    // The decompressed bytes are dropped at once: just the success counts here.
    if (const auto served = assets::decompress(asset); !served)
      return "page file " + std::string(asset.path) + ": " +
             std::string(assets::display_asset_error(served.error()));
  }
  if (const auto key = updater::parse_public_key(config::kUpdate.public_key); !key)
    return key.error().text();
  return std::nullopt;
}

int run_start_check(const assets::AssetTable& page) {
  const auto failed = start_check(page);
  if (!failed) return 0;
  std::fprintf(stderr, "start check failed: %s\n", failed->c_str());
  return 1;
}

}  // namespace zelk::shell
