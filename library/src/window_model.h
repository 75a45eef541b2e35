#pragma once
// What the Library window host decides without a window system: its saved place in
// library-window.json, the page's messages, the script calls into the page, and the
// items of its menu bar and of the context and Open With menus.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "library/src/api.h"

namespace kv::library {

// The window's place in points: top-left corner of the frame, size of the content.
struct Geometry {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// One monitor in points (logical pixels).
struct Monitor {
  double x = 0, y = 0, width = 0, height = 0;
};

inline constexpr double kMinWidth = 760, kMinHeight = 480, kDefaultWidth = 1220, kDefaultHeight = 780;
inline constexpr std::string_view kGeometryFile = "library-window.json";

// An object with "x", "y", "width", "height" (any order, other keys ignored) or an
// array of the four numbers; anything else gives none.
std::optional<Geometry> parse_geometry(std::string_view text);
std::string geometry_text(const Geometry& g);
// Whether some monitor accepts the saved corner.
bool usable_geometry(const std::vector<Monitor>& monitors, const Geometry& g);
// The place to open at: the saved one when usable and large enough, else the default
// size, or the primary monitor's where that is smaller, placed on it (half the spare width,
// a third of the spare height). Monitors are the parts of the screens windows may take.
Geometry choose_geometry(const std::optional<std::string>& saved_text, const std::vector<Monitor>& monitors,
                         const Monitor& primary);
// Reads and writes library-window.json in the configuration folder; a damaged one is
// kept aside and said (core/src/keep_aside.h).
std::optional<std::string> read_geometry_file(const std::optional<std::filesystem::path>& config);
Status save_geometry_file(const std::filesystem::path& config, const Geometry& g);

// A page message, read.
struct PageMessage {
  std::string cmd;  // empty when "cmd" is missing or not a text
  std::optional<int64_t> id;
  std::optional<double> x, y;
  std::string msg;  // "log"
};
// None when the text is not JSON.
std::optional<PageMessage> parse_page_message(std::string_view text);
// Whether the host answers the message at once (log, zoom, drag_window, drag_file).
bool handled_at_once(const PageMessage& m);

// "window.library && window.library.command(…)" with the name as a JSON string.
std::string page_command_script(std::string_view name);
std::string page_toast_script(std::string_view text);

// What a tracked menu item does.
struct Command {
  enum class Kind { Page, Quit, FileAction } kind = Kind::Page;
  std::string name;                // Page: the page command; FileAction: the action
  int64_t id = 0;                  // FileAction
  std::optional<std::string> app;  // FileAction "open_with"
  bool operator==(const Command&) const = default;
};

// One item of a menu: a separator, a disabled note, an action or a submenu.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu } kind = Kind::Item;
  std::string label;
  bool enabled = true;
  std::optional<Command> command;
  std::string accelerator;  // GTK accelerator text, e.g. "<Primary>o"
  std::vector<MenuEntry> children;
  // An item the window performs itself: "about", "hide", "show", "close", "undo", "redo",
  // "cut", "copy", "paste", "select-all", "fullscreen", "minimize", "zoom", "front".
  std::string system;
  bool operator==(const MenuEntry&) const = default;
};

// The context menu ("context") or the Open With menu ("open_with_menu") of a file.
std::vector<MenuEntry> file_menu(const std::string& cmd, int64_t id, const api::Described& file,
                                 const std::vector<api::AppInfo>& apps);
// The Library's menu bar: one submenu per top-level entry.
std::vector<MenuEntry> menu_bar();
// The View menu's item that shows or hides the inspector is named after what it does.
inline constexpr const char* kInspectorCommand = "inspector";
inline constexpr const char* kShowInspector = "Show Inspector";
inline constexpr const char* kHideInspector = "Hide Inspector";

}  // namespace kv::library
