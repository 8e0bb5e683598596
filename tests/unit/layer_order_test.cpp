// The folders of src/ are the build's layers. A file includes headers of its
// own layer and of the layers its row names, nothing else, and every include
// starts with the folder of the layer it comes from. The same table is in the
// README; CMakeLists.txt links the targets in this order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace zb {
namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view folder;             // below src/
  std::vector<std::string_view> uses;  // lower layers, or single headers of one
};

// Lowest first; a layer uses only rows above its own.
const std::vector<Layer> kLayers = {
    {"base", {}},
    {"oauth", {"base"}},
    {"context", {"base"}},
    {"start", {"base"}},
    {"shell", {"base", "start"}},
    {"app", {"base", "oauth", "context", "start", "shell"}},
    // The executable knows of the program's module only the entry it loads.
    {"main", {"base", "context", "start", "app/app_module.h"}},
};

const Layer* layer_named(std::string_view folder) {
  for (const auto& layer : kLayers)
    if (layer.folder == folder) return &layer;
  return nullptr;
}

std::string_view first_segment(std::string_view path) { return path.substr(0, path.find('/')); }

bool may_include(const Layer& layer, std::string_view header) {
  if (first_segment(header) == layer.folder) return true;
  return std::any_of(layer.uses.begin(), layer.uses.end(), [&](std::string_view use) {
    return use == header || (use.find('/') == std::string_view::npos && first_segment(header) == use);
  });
}

std::string allowed_text(const Layer& layer) {
  std::string text = std::string(layer.folder);
  for (auto use : layer.uses) text += ", " + std::string(use);
  return text;
}

// What is wrong with one line of a file of `layer`, or nothing.
std::optional<std::string> include_fault(const Layer& layer, const std::string& line) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]*)\")");
  std::smatch m;
  if (!std::regex_search(line, m, kInclude)) return std::nullopt;
  const std::string header = m[1].str();
  const Layer* from = layer_named(first_segment(header));
  if (!from || header.find('/') == std::string::npos)
    return "\"" + header + "\" does not start with the folder of a layer";
  if (!may_include(layer, header))
    return "\"" + header + "\" is of layer " + std::string(from->folder) + "; " +
           std::string(layer.folder) + " may include only " + allowed_text(layer);
  return std::nullopt;
}

TEST(LayerOrder, AnIncludeIsJudgedByTheLayerOfTheFileAndTheFirstSegmentOfTheHeader) {
  struct Case {
    std::string_view layer;
    std::string line;
    bool fault;
  } cases[] = {
      {"base", R"(#include "base/url.h")", false},
      {"base", R"(#include "shell/app.h")", true},
      {"base", R"(  #  include "shell/app.h"  // spaced)", true},
      {"base", R"(#include "url.h")", true},
      {"base", R"(#include "lib/url.h")", true},
      {"base", "#include <gtk/gtk.h>", false},
      {"base", R"(// #include "shell/app.h" once)", false},
      {"oauth", R"(#include "base/result.h")", false},
      {"oauth", R"(#include "context/asset_table.h")", true},
      {"shell", R"(#include "start/start.h")", false},
      {"shell", R"(#include "oauth/pkce.h")", true},
      {"start", R"(#include "shell/shell.h")", true},
      {"app", R"(#include "app/builder/refresh_loop.h")", false},
      {"app", R"(#include "main/run.h")", true},
      {"main", R"(#include "app/app_module.h")", false},
      {"main", R"(#include "app/setup.h")", true},
      {"main", R"(#include "app/app_module.h.in")", true},
  };
  for (const auto& c : cases) {
    const Layer* layer = layer_named(c.layer);
    ASSERT_NE(layer, nullptr) << c.layer;
    EXPECT_EQ(include_fault(*layer, c.line).has_value(), c.fault) << c.layer << ": " << c.line;
  }
}

TEST(LayerOrder, EachLayerUsesOnlyLayersListedBeforeIt) {
  for (size_t i = 0; i < kLayers.size(); ++i) {
    for (auto use : kLayers[i].uses) {
      auto before = std::find_if(kLayers.begin(), kLayers.begin() + i,
                                 [&](const Layer& l) { return l.folder == first_segment(use); });
      EXPECT_NE(before, kLayers.begin() + i) << kLayers[i].folder << " uses " << use;
    }
  }
}

TEST(LayerOrder, EveryFileOfSrcIncludesOnlyItsOwnLayerAndTheLayersBelowIt) {
  const fs::path src = fs::path(ZB_SOURCE_DIR) / "src";
  std::vector<std::string> faults;
  std::map<std::string_view, int> includes_seen;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), src).generic_string();
    const Layer* layer = layer_named(first_segment(relative));
    if (!layer || relative.find('/') == std::string::npos) {
      faults.push_back("src/" + relative + ": not in the folder of a layer");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.find("include") == std::string::npos) continue;
      if (line.find('"') != std::string::npos) ++includes_seen[layer->folder];
      if (auto fault = include_fault(*layer, line))
        faults.push_back("src/" + relative + ":" + std::to_string(number) + ": " + *fault);
    }
  }
  std::string report;
  for (const auto& fault : faults) report += fault + "\n";
  EXPECT_TRUE(faults.empty()) << report;
  // A scan that reads nothing would pass as well.
  for (const auto& layer : kLayers) EXPECT_GT(includes_seen[layer.folder], 0) << layer.folder;
}

}  // namespace
}  // namespace zb
