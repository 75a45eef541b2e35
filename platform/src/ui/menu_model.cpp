/*
 * Builds menu items as plain values, writes a menu tree as JSON and looks items up in it. The
 * builders for checks and submenus start from item() and then set the kind and its own field.
 * Writing and searching both recurse through `items`, so nested submenus are covered.
 */
#include "platform/src/ui/menu_model.h"

namespace kv::platform::ui {

MenuItem MenuBuilder::item(std::string id, std::string text, bool enabled, std::optional<Accelerator> accelerator) {
  MenuItem m;
  m.kind = MenuItem::Kind::Normal;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuBuilder::check(std::string id, std::string text, bool checked, bool enabled) {
  MenuItem m = item(std::move(id), std::move(text), enabled);
  m.kind = MenuItem::Kind::Check;
  m.checked = checked;
  return m;
}

MenuItem MenuBuilder::submenu(std::string id, std::string title, std::vector<MenuItem> items) {
  MenuItem m = item(std::move(id), std::move(title), true);
  m.kind = MenuItem::Kind::Submenu;
  m.items = std::move(items);
  return m;
}

MenuItem MenuBuilder::separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  m.enabled = false;
  return m;
}

json::Json to_json(const MenuItem& item) {
  json::Json j = json::Json::object();
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      j["kind"] = "separator";
      // A separator is written with its kind alone, so a reader has to look at "kind" before
      // expecting an id or text.
      return j;
    case MenuItem::Kind::Normal:
      j["kind"] = "item";
      break;
    case MenuItem::Kind::Check:
      j["kind"] = "check";
      break;
    case MenuItem::Kind::Submenu:
      j["kind"] = "submenu";
      break;
  }
  j["id"] = item.id;
  j["text"] = item.text;
  j["enabled"] = item.enabled;
  if (item.kind == MenuItem::Kind::Check) j["checked"] = item.checked;
  // Modifiers "ctrl+shift" with key "L" give "ctrl+shift+L"; with no modifiers the result is just
  // "L", without a leading plus.
  if (item.accelerator) {
    j["accelerator"] = item.accelerator->modifiers.empty() ? item.accelerator->key
                                                            : item.accelerator->modifiers + "+" + item.accelerator->key;
  }
  if (item.kind == MenuItem::Kind::Submenu) {
    json::Json items = json::Json::array();
    for (const auto& child : item.items) items.push_back(to_json(child));
    j["items"] = std::move(items);
  }
  return j;
}

json::Json to_json(const Menu& menu) {
  json::Json items = json::Json::array();
  for (const auto& item : menu.items) items.push_back(to_json(item));
  return items;
}

namespace {

const MenuItem* find_by(const std::vector<MenuItem>& items, std::string_view wanted, bool by_id) {
  for (const auto& item : items) {
    // Separators have an empty id and text, so an empty `wanted` would otherwise match one.
    if (item.kind == MenuItem::Kind::Separator) continue;
    if ((by_id ? item.id : item.text) == wanted) return &item;
    // An item's children are searched before its next sibling.
    if (const MenuItem* inner = find_by(item.items, wanted, by_id)) return inner;
  }
  return nullptr;
}

}  // namespace

const MenuItem* find_item(const Menu& menu, std::string_view id_or_title) {
  // The ids of the whole tree are tried before any text, so an id deep in a submenu beats an equal
  // text near the top. The result points into `menu` and is valid only while that menu lives and
  // its items stay unchanged.
  if (const MenuItem* by_id = find_by(menu.items, id_or_title, true)) return by_id;
  return find_by(menu.items, id_or_title, false);
}

}  // namespace kv::platform::ui
