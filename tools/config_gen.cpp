// Turns the build-time configuration into the C++ data of AppConfig:
//   zb_config_gen CONFIG.json OUTPUT.h
// Every member of the file must be one this program knows, so that nothing
// written there is silently left out of the program.

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gen_support.h"

namespace {

using nlohmann::json;
using zb::gen::string_literal;

// Path of the configuration file, set in main before any check so that every message from fail_at
// starts with it.
std::string g_file;

[[noreturn]] void fail_at(const std::string& where, const std::string& reason) {
  // Messages read "FILE: where: reason", with where the dotted path built by Node.
  zb::gen::fail(g_file + ": " + where + ": " + reason);
}

// A value of the file and where it stands in it, for the messages.
struct Node {
  // A reference into the parsed document, so a Node is valid only while main's file lives.
  const json& value;
  std::string path;

  Node at(const std::string& key) const {
    // At the root the path is empty, so top-level names stay bare; nested ones read like
    // "app.windows[0].title". nlohmann's at throws on a missing key, so callers check has first.
    return {value.at(key), path.empty() ? key : path + "." + key};
  }
  Node at(size_t index) const {
    return {value.at(index), path + "[" + std::to_string(index) + "]"};
  }
  bool has(const std::string& key) const { return value.contains(key); }
};

// Rejects a non-object and any member not named in known, but requires none of them to be present;
// returning the node lets callers validate and use it in one step.
Node object(Node node, std::initializer_list<std::string_view> known) {
  if (!node.value.is_object()) fail_at(node.path, "expected an object");
  for (const auto& [key, value] : node.value.items()) {
    bool is_known = false;
    for (std::string_view name : known) is_known = is_known || key == name;
    if (!is_known) fail_at(node.at(key).path, "not a setting this program knows");
  }
  return node;
}

std::string text(const Node& node) {
  // No conversion is attempted: a number where text is expected fails, as does text where a flag
  // is expected in flag.
  if (!node.value.is_string()) fail_at(node.path, "expected a text");
  return node.value.get<std::string>();
}

bool flag(const Node& node) {
  if (!node.value.is_boolean()) fail_at(node.path, "expected true or false");
  return node.value.get<bool>();
}

template <typename T>
T integer(const Node& node) {
  // Floats such as 1.0 are refused even when whole. nlohmann stores a non-negative parsed integer
  // as unsigned, which needs only the upper bound; negatives need both. For int32_t, 3000000000 is
  // unsigned and too large, -5 passes.
  if (!node.value.is_number_integer()) fail_at(node.path, "expected a whole number");
  if (node.value.is_number_unsigned()) {
    const auto value = node.value.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      fail_at(node.path, "too large");
    return static_cast<T>(value);
  }
  const auto value = node.value.get<int64_t>();
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min())) fail_at(node.path, "too small");
  if (value > static_cast<int64_t>(std::numeric_limits<T>::max())) fail_at(node.path, "too large");
  return static_cast<T>(value);
}

// A C++ literal that reads back as this very double.
std::string double_literal(double value) {
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back exactly, well within 64
  // characters.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string literal(buffer, end);
  // Appending ".0" when there is neither point nor exponent keeps the literal a double: 800
  // becomes "800.0", while "1e+21" stays as it is.
  if (literal.find_first_of(".e") == std::string::npos) literal += ".0";
  return literal;
}

std::string number(const Node& node) {
  if (!node.value.is_number()) fail_at(node.path, "expected a number");
  // Whole numbers and floats alike become double literals.
  return double_literal(node.value.get<double>());
}

// The window settings a file may set besides label, url, title, width and
// height; the C++ member is the name in snake_case.
constexpr std::string_view kWindowFlags[] = {
    "create",
    "dragDropEnabled",
    "resizable",
    "maximizable",
    "minimizable",
    "closable",
    "focus",
    "focusable",
    "visible",
    "decorations",
    "shadow",
    "allowLinkPreview",
    "generalAutofillEnabled",
    "center",
    "fullscreen",
    "transparent",
    "maximized",
    "alwaysOnBottom",
    "alwaysOnTop",
    "visibleOnAllWorkspaces",
    "contentProtected",
    "skipTaskbar",
    "hiddenTitle",
    "acceptFirstMouse",
    "incognito",
    "zoomHotkeysEnabled",
    "browserExtensionsEnabled",
    "useHttpsScheme",
    "javascriptDisabled",
    "disableInputAccessoryView",
};

// Each ASCII capital becomes an underscore plus its lowercase form, so "dragDropEnabled" gives
// "drag_drop_enabled"; no locale is consulted.
std::string snake_case(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Emits one block of windows() that fills a WindowSettings: the three texts, then the two numbers,
// then every other member, which must be listed in kWindowFlags and be true or false. Members
// absent from the file keep WindowSettings' own defaults.
void write_window(std::ostream& out, const Node& window) {
  if (!window.value.is_object()) fail_at(window.path, "expected an object");
  out << "  {\n    WindowSettings window;\n";
  for (std::string_view key : {"label", "url", "title"}) {
    if (window.has(std::string(key)))
      out << "    window." << key << " = " << string_literal(text(window.at(std::string(key))))
          << ";\n";
  }
  for (std::string_view key : {"width", "height"}) {
    if (window.has(std::string(key)))
      out << "    window." << key << " = " << number(window.at(std::string(key))) << ";\n";
  }
  for (const auto& [key, value] : window.value.items()) {
    // These five were written by the loops above.
    if (key == "label" || key == "url" || key == "title" || key == "width" || key == "height")
      continue;
    bool known = false;
    for (std::string_view name : kWindowFlags) known = known || key == name;
    if (!known) fail_at(window.at(key).path, "not a window setting this program knows");
    out << "    window." << snake_case(key) << " = " << (flag(window.at(key)) ? "true" : "false")
        << ";\n";
  }
  // Each window lives in its own block, so every block can declare the same variable name.
  out << "    windows.push_back(std::move(window));\n  }\n";
}

// Statements that build the JSON value inside out, each part before the one
// that holds it; gives the expression that stands for the value.
std::string write_json(std::ostream& out, const json& value, int& next) {
  // Works depth first: each member's statements come first, then the container gets a fresh
  // variable v<next> and takes each part. For {"a":[1]} that gives v0 an array with the 1 pushed,
  // v1 an object with v1["a"] = std::move(v0), and returns std::move(v1). Array item keys are
  // index strings and go unused.
  switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array: {
      std::vector<std::pair<std::string, std::string>> parts;
      for (const auto& [key, member] : value.items())
        parts.emplace_back(key, write_json(out, member, next));
      const std::string name = "v" + std::to_string(next++);
      const bool is_object = value.is_object();
      out << "    nlohmann::json " << name
          << " = nlohmann::json::" << (is_object ? "object" : "array") << "();\n";
      for (const auto& [key, part] : parts) {
        if (is_object)
          out << "    " << name << "[" << string_literal(key) << "] = " << part << ";\n";
        else
          out << "    " << name << ".push_back(" << part << ");\n";
      }
      return "std::move(" + name + ")";
    }
    case json::value_t::string:
      return "nlohmann::json(std::string(" + string_literal(value.get<std::string>()) + "))";
    case json::value_t::boolean:
      return value.get<bool>() ? "nlohmann::json(true)" : "nlohmann::json(false)";
    case json::value_t::number_unsigned:
      // The explicit std::uint64_t and std::int64_t keep each number's parsed kind, unsigned or
      // signed, in the generated value.
      return "nlohmann::json(std::uint64_t{" + std::to_string(value.get<uint64_t>()) + "u})";
    case json::value_t::number_integer:
      return "nlohmann::json(std::int64_t{" + std::to_string(value.get<int64_t>()) + "})";
    case json::value_t::number_float:
      return "nlohmann::json(" + double_literal(value.get<double>()) + ")";
    default:
      // Null, and any other kind not listed, becomes a default nlohmann::json, which is null.
      return "nlohmann::json()";
  }
}

void write_point(std::ostream& out, const Node& parent, const std::string& key,
                 std::string_view member) {
  // An absent point writes nothing; a present one must be an object holding only x and y, each a
  // 32-bit signed integer, with a missing axis taken as 0.
  if (!parent.has(key)) return;
  const Node point = object(parent.at(key), {"x", "y"});
  const auto coordinate = [&](const char* axis) {
    return point.has(axis) ? integer<int32_t>(point.at(axis)) : 0;
  };
  out << "  settings." << member << " = {" << coordinate("x") << ", " << coordinate("y") << "};\n";
}

void write_packaging(std::ostream& out, const Node& root) {
  // Emits packaging(); each bundle section is checked against its own allowed members, "icon"
  // being allowed here though main reads it.
  out << "inline PackagingSettings packaging() {\n  PackagingSettings settings;\n";
  if (root.has("bundle")) {
    const Node bundle = object(root.at("bundle"), {"icon", "linux", "macOS", "iOS", "android"});
    if (bundle.has("linux")) {
      const Node linux_section = object(bundle.at("linux"), {"release"});
      if (linux_section.has("release"))
        out << "  settings.linux_package_release = "
            << string_literal(text(linux_section.at("release"))) << ";\n";
    }
    // Held in an optional because Node holds a reference and cannot be created empty; the dmg
    // settings are written only after the iOS section.
    std::optional<Node> dmg;
    if (bundle.has("macOS")) {
      const Node mac = object(bundle.at("macOS"), {"minimumSystemVersion", "dmg"});
      if (mac.has("minimumSystemVersion"))
        out << "  settings.macos_minimum_system_version = "
            << string_literal(text(mac.at("minimumSystemVersion"))) << ";\n";
      if (mac.has("dmg"))
        dmg.emplace(
            object(mac.at("dmg"), {"windowSize", "appPosition", "applicationFolderPosition"}));
    }
    if (bundle.has("iOS")) {
      const Node ios = object(bundle.at("iOS"), {"minimumSystemVersion"});
      if (ios.has("minimumSystemVersion"))
        out << "  settings.ios_minimum_system_version = "
            << string_literal(text(ios.at("minimumSystemVersion"))) << ";\n";
    }
    if (dmg && dmg->has("windowSize")) {
      const Node size = object(dmg->at("windowSize"), {"width", "height"});
      for (std::string_view side : {"width", "height"}) {
        if (size.has(std::string(side)))
          out << "  settings.dmg_window_" << side << " = "
              << integer<uint32_t>(size.at(std::string(side))) << "u;\n";
      }
    }
    if (dmg) {
      write_point(out, *dmg, "appPosition", "dmg_app_position");
      write_point(out, *dmg, "applicationFolderPosition", "dmg_applications_folder_position");
    }
    if (bundle.has("android")) {
      const Node android = object(bundle.at("android"), {"minSdkVersion"});
      if (android.has("minSdkVersion"))
        out << "  settings.android_min_sdk_version = "
            << integer<uint32_t>(android.at("minSdkVersion")) << "u;\n";
    }
  }
  out << "  return settings;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) zb::gen::fail("usage: zb_config_gen CONFIG.json OUTPUT.h");
  g_file = argv[1];
  const std::string output = argv[2];
  const json file = zb::gen::read_json(g_file);
  if (!file.is_object()) zb::gen::fail(g_file + ": expected an object");
  // Refused by name before the general member check, so the message says where the version
  // belongs.
  if (file.contains("version"))
    fail_at("version", "the version is set once, in project() of CMakeLists.txt");
  const Node root =
      object({file, ""}, {"productName", "identifier", "build", "app", "bundle", "plugins"});
  for (const char* required : {"productName", "identifier"}) {
    if (!root.has(required)) fail_at(required, "missing");
    // Both must be present and nonempty text.
    if (text(root.at(required)).empty()) fail_at(required, "empty");
  }

  std::optional<std::string> dev_url, frontend_dist;
  if (root.has("build")) {
    const Node build = object(root.at("build"), {"devUrl", "frontendDist"});
    if (build.has("devUrl")) dev_url = text(build.at("devUrl"));
    if (build.has("frontendDist")) frontend_dist = text(build.at("frontendDist"));
  }

  // Values used when the file leaves them out: no GTK app id and an empty CSP text.
  bool enable_gtk_app_id = false;
  std::string csp;
  std::ostringstream windows;
  if (root.has("app")) {
    const Node app = object(root.at("app"), {"enableGtkAppId", "windows", "security"});
    if (app.has("enableGtkAppId")) enable_gtk_app_id = flag(app.at("enableGtkAppId"));
    if (app.has("security")) {
      const Node security = object(app.at("security"), {"csp"});
      if (security.has("csp")) csp = text(security.at("csp"));
    }
    if (app.has("windows")) {
      const Node list = app.at("windows");
      if (!list.value.is_array()) fail_at(list.path, "expected a list");
      // Windows go to their own stream because windows() is assembled only after the fixed
      // constants.
      for (size_t i = 0; i < list.value.size(); ++i) write_window(windows, list.at(i));
    }
  }

  std::vector<std::string> icons;
  // The bundle object's own members are checked later by write_packaging; here only its icon list
  // is read, each entry having to be text.
  if (root.has("bundle") && root.at("bundle").has("icon")) {
    const Node list = root.at("bundle").at("icon");
    if (!list.value.is_array()) fail_at(list.path, "expected a list");
    for (size_t i = 0; i < list.value.size(); ++i) icons.push_back(text(list.at(i)));
  }

  std::ostringstream plugins;
  if (root.has("plugins")) {
    const Node list = root.at("plugins");
    if (!list.value.is_object()) fail_at(list.path, "expected an object");
    // One counter for all plugins, so every generated variable name is unique in plugins().
    int next = 0;
    for (const auto& [name, value] : list.value.items()) {
      plugins << "  {\n";
      const std::string part = write_json(plugins, value, next);
      // Each plugin's statements sit in their own block, ending with the emplace of its finished
      // value.
      plugins << "    plugins.emplace(" << string_literal(name) << ", " << part << ");\n  }\n";
    }
  }

  std::ostringstream out;
  out << "// Generated by zb_config_gen from " << g_file << "; edit that instead.\n"
      << "#pragma once\n\n"
         "#include <nlohmann/json.hpp>\n\n"
         "#include <array>\n#include <cstdint>\n#include <optional>\n#include <string>\n"
         "#include <string_view>\n#include <unordered_map>\n#include <utility>\n#include "
         "<vector>\n\n"
         "#include \"base/app_context_types.h\"\n\n"
         "namespace zb::app_config_data {\n\n";
  // Read straight from file, which is the same value root wraps and was already checked as
  // nonempty text.
  out << "inline constexpr std::string_view kProductName = "
      << string_literal(file["productName"].get<std::string>()) << ";\n";
  out << "inline constexpr std::string_view kIdentifier = "
      << string_literal(file["identifier"].get<std::string>()) << ";\n";
  out << "inline constexpr std::string_view kCsp = " << string_literal(csp) << ";\n";
  out << "inline constexpr bool kEnableGtkAppId = " << (enable_gtk_app_id ? "true" : "false")
      << ";\n";
  // An absent devUrl becomes std::nullopt, while an absent frontendDist becomes empty text.
  out << "inline constexpr std::optional<std::string_view> kDevUrl = "
      << (dev_url ? string_literal(*dev_url) : "std::nullopt") << ";\n";
  out << "inline constexpr std::string_view kFrontendDist = "
      << string_literal(frontend_dist.value_or("")) << ";\n";
  // The array's length is the icon count, so no icons give an empty std::array.
  out << "inline constexpr std::array<std::string_view, " << icons.size() << "> kIconFiles = {";
  for (size_t i = 0; i < icons.size(); ++i) out << (i ? ", " : "") << string_literal(icons[i]);
  out << "};\n\n";
  out << "inline std::vector<WindowSettings> windows() {\n  std::vector<WindowSettings> windows;\n"
      << windows.str() << "  return windows;\n}\n\n";
  // packaging() is written between windows() and plugins() in the generated header.
  write_packaging(out, root);
  out << "inline std::unordered_map<std::string, nlohmann::json> plugins() {\n"
         "  std::unordered_map<std::string, nlohmann::json> plugins;\n"
      << plugins.str() << "  return plugins;\n}\n\n"
      << "}  // namespace zb::app_config_data\n";
  zb::gen::write_text(output, out.str());
  return 0;
}
