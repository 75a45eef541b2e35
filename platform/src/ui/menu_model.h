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
  // What the item does and to what ("quit", "remove-computer/<key>"; a line that does
  // nothing says what it shows: "heading"). Unique in its menu, and the same in every menu
  // built for as long as the item means the same thing; empty for separators.
  std::string id;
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

// Makes menu items with the ids their menu gives them.
struct MenuBuilder {
  static MenuItem item(std::string id, std::string text, bool enabled = true,
                       std::optional<Accelerator> accelerator = std::nullopt);
  static MenuItem check(std::string id, std::string text, bool checked, bool enabled = true);
  static MenuItem info(std::string id, std::string text) { return item(std::move(id), std::move(text), false); }
  static MenuItem submenu(std::string id, std::string title, std::vector<MenuItem> items);
  static MenuItem separator();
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
