#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/app_context.h"

namespace zb {

// The start page's three files, stored Brotli-compressed at build time, with the
// content-security hashes the shell adds when it serves a page.
class AssetTable final : public AssetProvider {
 public:
  AssetTable() = default;  // over the constants generated at build time
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> iterate() const override;
  std::vector<CspHash> csp_hashes(std::string_view html_key) const override;
};

// The 32 by 32 RGBA logo decoded from icons/32x32.png at build time.
Icon default_window_icon();

}  // namespace zb
