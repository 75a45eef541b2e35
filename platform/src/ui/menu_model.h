#pragma once
// The status item as data: a menu tree the program builds and a backend shows.
// Stands in for the native status-item and menu libraries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json.h"

namespace kv::platform::ui {

struct Accelerator {
  std::string modifiers;  // "meta", "ctrl", "shift", "alt", joined by "+"
  std::string key;        // "L"
  bool operator==(const Accelerator&) const = default;
};

struct MenuItem {
  enum class Kind { Normal, Check, Submenu, Separator };
  Kind kind = Kind::Normal;
  std::string id;  // unique across every menu built in this process; empty for separators
  std::string text;
  bool enabled = true;
  bool checked = false;  // Check items
  std::optional<Accelerator> accelerator;
  std::vector<MenuItem> items;  // Submenu

  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

// Makes menus with fresh, process-wide unique item ids, so that a choice from a
// replaced menu never names an item of the current one.
class MenuBuilder {
 public:
  MenuItem item(std::string text, bool enabled = true, std::optional<Accelerator> accelerator = std::nullopt);
  MenuItem check(std::string text, bool checked, bool enabled = true);
  MenuItem info(std::string text) { return item(std::move(text), false); }
  MenuItem submenu(std::string title, std::vector<MenuItem> items);
  static MenuItem separator();

 private:
  static std::string next_id();
};

// Pixels of the status icon: RGBA, row by row.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool is_template = false;  // monochrome, tinted by the desktop
  // The same picture as a symbolic SVG, when drawn as one: filled with currentColor, its
  // root's `color="#rrggbb"` a neutral grey that a desktop may replace.
  std::string svg;
};

json::Json to_json(const MenuItem& item);
json::Json to_json(const Menu& menu);

// The item whose id equals `id_or_title`, else the first item whose text equals it
// (submenus searched depth first); separators never match.
const MenuItem* find_item(const Menu& menu, std::string_view id_or_title);

}  // namespace kv::platform::ui
