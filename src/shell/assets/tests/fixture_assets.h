// The table packed from tests/fixture_dist, for the asset tests.
#pragma once

#include "shell/assets/asset_table.h"

namespace zelk::shell::assets {

[[nodiscard]] const AssetTable& fixture_assets();

}  // namespace zelk::shell::assets
