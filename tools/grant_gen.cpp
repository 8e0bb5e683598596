// Resolves a capability file over the permission catalogues into the commands
// it allows, as C++ constants for the allowed-command table:
//   zb_grant_gen CAPABILITY.json OUTPUT.h
// The catalogues are the program's own (context/permission_catalogs.cpp), so
// the table cannot drift from them.

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/permission_catalogs.h"
#include "gen_support.h"

namespace {

using nlohmann::json;
using zb::gen::string_literal;

using Catalogs = std::map<std::string, zb::PermissionCatalog>;
// Facility, then its commands; std::set keeps both in byte order.
using Granted = std::map<std::string, std::set<std::string>>;

// Expands capability references depth-first, turning sets into their members and permissions into
// their allowed commands, which collect in granted_. chain_ holds the sets being expanded at the
// moment, both to catch cycles and to name the path in error messages. Every failure ends the
// process through fail.
class Resolver {
 public:
  Resolver(Catalogs catalogs, std::string file)
      : catalogs_(std::move(catalogs)), file_(std::move(file)) {}

  // A reference names "<catalogue>:<set or permission>"; a set's bare member
  // stands in the set's own catalogue.
  void resolve(const std::string& reference, const std::string& own_catalog) {
    // rfind splits at the last colon, so "core:window:default" gives catalogue "core:window" and
    // name "default". Without a colon the caller's own_catalog is used. At the top level that is
    // "", so a bare reference fails below.
    const auto colon = reference.rfind(':');
    const std::string catalog_key =
        colon == std::string::npos ? own_catalog : reference.substr(0, colon);
    const std::string name = colon == std::string::npos ? reference : reference.substr(colon + 1);
    if (catalog_key.empty()) fail("\"" + reference + "\" names no catalogue");
    const std::string full = catalog_key + ":" + name;
    // If the full name is already on the chain, some set reaches itself, and the recursion would
    // never end.
    for (const std::string& outer : chain_) {
      if (outer == full) fail("\"" + full + "\" contains itself");
    }

    const auto catalog = catalogs_.find(catalog_key);
    if (catalog == catalogs_.end()) fail("no permission catalogue \"" + catalog_key + "\"");
    const zb::PermissionSet* set = nullptr;
    // The name "default" always means the catalogue's default set and is never looked up among its
    // named sets.
    if (name == "default") {
      if (!catalog->second.default_set)
        fail("catalogue \"" + catalog_key + "\" has no default set");
      set = &*catalog->second.default_set;
    } else if (auto found = catalog->second.sets.find(name); found != catalog->second.sets.end()) {
      set = &found->second;
    }

    // A name that is not a set is taken as a permission, and add fails if it is neither.
    if (!set) return add(catalog_key, name, catalog->second);
    // The set is pushed before its members are expanded, so their cycle checks and errors see it.
    // It is popped afterwards so sibling references do not.
    chain_.push_back(full);
    // Each member resolves with this catalogue as its own, so a bare member such as "allow-x"
    // means "<catalog_key>:allow-x".
    for (const std::string& member : set->members) resolve(member, catalog_key);
    chain_.pop_back();
  }

  const Granted& granted() const { return granted_; }

 private:
  void add(const std::string& catalog_key, const std::string& name,
           const zb::PermissionCatalog& catalog) {
    const auto permission = catalog.permissions.find(name);
    if (permission == catalog.permissions.end())
      fail("catalogue \"" + catalog_key + "\" has no permission or set \"" + name + "\"");
    // The table holds plain grants only: no denied table, no scopes.
    if (!permission->second.denied_commands.empty())
      fail("\"" + catalog_key + ":" + name + "\" denies commands, which the program does not take");
    if (permission->second.scope_allow || permission->second.scope_deny)
      fail("\"" + catalog_key + ":" + name + "\" carries a scope, which the program does not take");
    // The facility drops a leading "core:", so "core:window" becomes "window", while "fs" stays
    // "fs".
    const std::string facility =
        catalog_key.starts_with("core:") ? catalog_key.substr(5) : catalog_key;
    // The set merges commands that several permissions grant.
    for (const std::string& command : permission->second.allowed_commands)
      granted_[facility].insert(command);
  }

  // With chain_ holding "a:default" and then "a:x", via becomes " (in a:default, in a:x)". The
  // message names the innermost set last.
  [[noreturn]] void fail(const std::string& reason) const {
    std::string via;
    for (const std::string& outer : chain_) via += (via.empty() ? " (in " : ", in ") + outer;
    zb::gen::fail(file_ + ": " + reason + via + (via.empty() ? "" : ")"));
  }

  Catalogs catalogs_;
  std::string file_;
  std::vector<std::string> chain_;
  Granted granted_;
};

// Checks that the value is a list of texts and returns them in order. An error names the member
// and index, as in "permissions[2]".
std::vector<std::string> texts(const json& list, const std::string& file,
                               const std::string& member) {
  if (!list.is_array()) zb::gen::fail(file + ": " + member + ": expected a list");
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string())
      zb::gen::fail(file + ": " + member + "[" + std::to_string(i) + "]: expected a text");
    out.push_back(list[i].get<std::string>());
  }
  return out;
}

// The keys "plugin:<facility>|<command>" in byte order, grouped by facility.
std::vector<std::pair<std::string, std::vector<std::string>>> in_key_order(const Granted& granted) {
  // Sorting on "facility|command" can order facilities differently from Granted. For facilities
  // "a" and "a-b", Granted puts "a" first. Here "a-b|y" sorts before "a|x", because '-' (0x2d) is
  // below '|' (0x7c).
  std::map<std::string, std::pair<std::string, std::string>> keys;
  for (const auto& [facility, commands] : granted) {
    for (const std::string& command : commands)
      keys[facility + "|" + command] = {facility, command};
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [key, entry] : keys) {
    // A new group starts whenever a key's facility differs from the previous key's.
    if (groups.empty() || groups.back().first != entry.first) groups.push_back({entry.first, {}});
    groups.back().second.push_back(entry.second);
  }
  return groups;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) zb::gen::fail("usage: zb_grant_gen CAPABILITY.json OUTPUT.h");
  const std::string file = argv[1];
  const std::string output = argv[2];
  const json capability = zb::gen::read_json(file);
  if (!capability.is_object()) zb::gen::fail(file + ": expected an object");
  // Any top-level key outside these four fails. "identifier" and "description" are accepted but
  // not used.
  for (const auto& [key, value] : capability.items()) {
    if (key != "identifier" && key != "description" && key != "windows" && key != "permissions")
      zb::gen::fail(file + ": " + key + ": not a capability setting this program takes");
  }
  // Both lists must be present, though either may be empty.
  for (const char* required : {"windows", "permissions"}) {
    if (!capability.contains(required)) zb::gen::fail(file + ": " + required + ": missing");
  }
  const std::vector<std::string> windows = texts(capability["windows"], file, "windows");
  const std::vector<std::string> references = texts(capability["permissions"], file, "permissions");

  Resolver resolver(zb::build_permission_catalogs(), file);
  // Top-level references get an empty own catalogue, so each one has to carry a colon.
  for (const std::string& reference : references) resolver.resolve(reference, "");
  const auto groups = in_key_order(resolver.granted());

  std::ostringstream out;
  out << "// Generated by zb_grant_gen from " << file
      << " over the permission catalogues; edit those instead.\n"
         "#pragma once\n\n#include <array>\n#include <span>\n#include <string_view>\n\n"
         "namespace zb::granted_commands {\n\n"
         "struct Facility {\n"
         "  std::string_view name;\n"
         "  std::span<const std::string_view> commands;  // in byte order of their keys\n"
         "};\n\n";
  // Window patterns are written as given, keeping their order and any duplicates.
  out << "// The window-label patterns of every grant.\n"
      << "inline constexpr std::array<std::string_view, " << windows.size() << "> kWindows = {";
  for (size_t i = 0; i < windows.size(); ++i) out << (i ? ", " : "") << string_literal(windows[i]);
  out << "};\n\n";
  // Each kCommands array is numbered by its group's position, the same index kFacilities uses
  // below to refer to it.
  for (size_t g = 0; g < groups.size(); ++g) {
    out << "inline constexpr std::array<std::string_view, " << groups[g].second.size()
        << "> kCommands" << g << " = {\n";
    for (const std::string& command : groups[g].second)
      out << "    " << string_literal(command) << ",\n";
    out << "};\n";
  }
  out << "\n// In byte order of the keys.\n"
      << "inline constexpr std::array<Facility, " << groups.size() << "> kFacilities = {{\n";
  for (size_t g = 0; g < groups.size(); ++g)
    out << "    {" << string_literal(groups[g].first) << ", kCommands" << g << "},\n";
  out << "}};\n\n}  // namespace zb::granted_commands\n";
  // The output is written only once everything has resolved, so any earlier failure exits before
  // the file is opened.
  zb::gen::write_text(output, out.str());
  return 0;
}
