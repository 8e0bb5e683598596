#pragma once

#include "context/asset_table.h"
#include "shell/base/app_context.h"

namespace zb {

// Lays out the constant context; reads no file, no environment, no clock.
AppContext build_app_context(AssetTable assets);

// The only caller of build_app_context; passes argument and result through.
AppContext app_context_entry(AssetTable assets);

}  // namespace zb
