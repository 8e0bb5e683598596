#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace zb {

class AppHandle;

struct MenuItem {
  enum class Kind { Submenu, Text, Separator, Quit };
  Kind kind = Kind::Text;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  std::vector<MenuItem> items;  // a submenu's elements
};

struct Menu {
  std::string id;
  std::vector<MenuItem> items;
};

// Menu elements are made on the main thread; from another thread each
// creation waits for the loop to make it. Elements without an id of the
// program's own get one from the facility.
Result<MenuItem> menu_submenu(const AppHandle& app, std::string text, bool enabled);
Result<MenuItem> menu_text_item(const AppHandle& app, std::string id, std::string text,
                                bool enabled, std::optional<std::string> accelerator);
Result<MenuItem> menu_separator(const AppHandle& app);
// The standard Quit item; GTK windows don't render it.
Result<MenuItem> menu_quit_item(const AppHandle& app, std::optional<std::string> label);
Result<Menu> menu_new(const AppHandle& app);
Status menu_append(MenuItem& submenu, MenuItem item);
Status menu_append(Menu& menu, MenuItem item);

}  // namespace zb
