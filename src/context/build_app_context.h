#pragma once

#include <string_view>

#include "base/app_context_types.h"
#include "base/result.h"
#include "context/asset_table.h"

namespace zb {

// Lays out the constant context; reads no file, no environment, no clock.
AppContext build_app_context(AssetTable assets);

// The only caller of build_app_context; passes argument and result through.
AppContext app_context_entry(AssetTable assets);

// The parts of the context that build_app_context assembles, each constant.
AppConfig build_app_config();
PackageInfo build_package_info();

// "major.minor.patch", then optionally "-" pre-release and "+" build metadata,
// as Semantic Versioning 2.0.0 writes them.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace zb
