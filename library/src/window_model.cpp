/*
 * Makes the window's decisions as plain functions from values to values; only the two geometry
 * file functions touch the disk. At opening, the text from read_geometry_file goes to
 * choose_geometry, which parses and checks it against the monitors or falls back to a default
 * place. Page messages become a PageMessage whose unusable fields stay empty. Menus are built as
 * MenuEntry trees that carry a Command or the name of a window action, so building one performs
 * nothing.
 */
#include "library/src/window_model.h"

#include <algorithm>
#include <cmath>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/keep_aside.h"

namespace kv::library {

namespace {

using json::Json;

std::optional<double> number(const Json& j) {
  if (!j.is_number()) return std::nullopt;
  return j.get<double>();
}

// A null command makes a note that does nothing, or the base that system() completes with the name
// of a window action.
MenuEntry item(std::string label, std::optional<Command> command, bool enabled = true, std::string accel = "") {
  MenuEntry e;
  e.label = std::move(label);
  e.command = std::move(command);
  e.enabled = enabled;
  e.accelerator = std::move(accel);
  return e;
}
MenuEntry separator() { return MenuEntry{MenuEntry::Kind::Separator}; }
MenuEntry submenu(std::string label, std::vector<MenuEntry> children, bool enabled = true) {
  // Filled by position, so this relies on MenuEntry declaring kind, label and enabled first and in
  // that order.
  MenuEntry e{MenuEntry::Kind::Submenu, std::move(label), enabled};
  e.children = std::move(children);
  return e;
}
// An item the window itself performs (not tracked).
MenuEntry system(std::string label, std::string what, std::string accel) {
  MenuEntry e = item(std::move(label), std::nullopt, true, std::move(accel));
  e.system = std::move(what);
  return e;
}
Command page(std::string name) { return Command{Command::Kind::Page, std::move(name)}; }

}  // namespace

std::optional<Geometry> parse_geometry(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which is neither object nor
  // array, so all four numbers stay empty and the result is none.
  Json j = Json::parse(text, nullptr, false);
  std::optional<double> v[4];
  if (j.is_object()) {
    const char* keys[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      if (j.contains(keys[i])) v[i] = number(j[keys[i]]);
    }
  } else if (j.is_array() && j.size() == 4) {
    for (int i = 0; i < 4; ++i) v[i] = number(j[i]);
  }
  for (const auto& n : v) {
    if (!n) return std::nullopt;
  }
  return Geometry{*v[0], *v[1], *v[2], *v[3]};
}

// Writes the object form that parse_geometry reads back, so the key names must match in both.
std::string geometry_text(const Geometry& g) {
  Json j = Json::object();
  j["x"] = g.x;
  j["y"] = g.y;
  j["width"] = g.width;
  j["height"] = g.height;
  return json::pretty(j);
}

bool usable_geometry(const std::vector<Monitor>& monitors, const Geometry& g) {
  for (const auto& m : monitors) {
    // Tests only the top-left corner, not the size. On a 1920 by 1080 monitor at 0,0, x must lie
    // strictly between -80 and 1840, and y from -10 to just under 1000, which keeps the corner at
    // least 80 points from the right and bottom edges.
    if (m.x - 80 < g.x && g.x < m.x + m.width - 80 && m.y - 10 <= g.y && g.y < m.y + m.height - 80) return true;
  }
  return false;
}

Geometry choose_geometry(const std::optional<std::string>& saved_text, const std::vector<Monitor>& monitors,
                         const Monitor& primary) {
  if (saved_text) {
    if (auto g = parse_geometry(*saved_text)) {
      // Comparisons with a value that is not a number fail.
      if (usable_geometry(monitors, *g) && g->width >= kMinWidth && g->height >= kMinHeight) return *g;
    }
  }
  // No larger than the monitor, so that its edges and what sits at them can be reached.
  const double width = std::min(kDefaultWidth, primary.width), height = std::min(kDefaultHeight, primary.height);
  // On a 1920 by 1080 primary at 0,0 this gives 1220 by 780 at 350,100. On a 1024 by 700 one both
  // sizes are cut to the monitor's, no spare is left and the window sits at its corner.
  return Geometry{primary.x + (primary.width - width) / 2, primary.y + (primary.height - height) / 3, width, height};
}

std::optional<std::string> read_geometry_file(const std::optional<std::filesystem::path>& config) {
  if (!config) return std::nullopt;
  // Nothing to redo when it is lost: the window opens at its default place.
  auto text = fs::read_state_file<std::string>(
      *config / kGeometryFile,
      [](std::string_view t) -> Result<std::string> {
        // Text that parse_geometry refuses is reported as invalid data, so a file returned from
        // here has already parsed once.
        if (!parse_geometry(t)) return Error("it isn't a window's place", ErrorKind::InvalidData);
        return std::string(t);
      },
      "");
  // Two layers are checked: the read may have failed, or succeeded without giving a text. Both end
  // as none, which sends choose_geometry to the default place.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

Status save_geometry_file(const std::filesystem::path& config, const Geometry& g) {
  // Read again first: one that can't be read is left as it is.
  KV_CHECK(fs::read_state_bytes(config / kGeometryFile));
  // Into the configuration folder as it is: the window never makes one.
  return fs::write_atomic(config / kGeometryFile, geometry_text(g), {.create_parents = false});
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  PageMessage m;
  // Valid JSON that is no object, such as [1], still gives a message, with an empty cmd that
  // handled_at_once answers with false.
  if (!j.is_object()) return m;
  if (j.contains("cmd") && j["cmd"].is_string()) m.cmd = j["cmd"].get<std::string>();
  if (j.contains("msg") && j["msg"].is_string()) m.msg = j["msg"].get<std::string>();
  if (j.contains("id")) {
    const Json& id = j["id"];
    // The JSON library keeps non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative if converted; it leaves id empty instead. The second branch takes negatives such as
    // -5 and must exclude unsigned values, which also count as integers. A fraction such as 3.0
    // leaves id empty too.
    if (id.is_number_unsigned() && id.get<uint64_t>() <= uint64_t(INT64_MAX)) m.id = id.get<int64_t>();
    else if (id.is_number_integer() && !id.is_number_unsigned()) m.id = id.get<int64_t>();
  }
  if (j.contains("x")) m.x = number(j["x"]);
  if (j.contains("y")) m.y = number(j["y"]);
  return m;
}

bool handled_at_once(const PageMessage& m) {
  return m.cmd == "log" || m.cmd == "zoom" || m.cmd == "drag_window" || m.cmd == "drag_file";
}

// The name goes in as a JSON string, so a quote or backslash in it can't end the script's literal
// early. The leading test makes the script do nothing while the page has no window.library.
std::string page_command_script(std::string_view name) {
  return "window.library && window.library.command(" + json::compact(Json(std::string(name))) + ")";
}

std::string page_toast_script(std::string_view text) {
  return "window.library && window.library.toast(" + json::compact(Json(std::string(text))) + ")";
}

// Builds the application items once for both menus: "open_with_menu" returns them as a flat list,
// and any other cmd puts them in the Open With submenu of the context menu. An unreachable file
// gets a disabled note on top in both.
std::vector<MenuEntry> file_menu(const std::string& cmd, int64_t id, const api::Described& file,
                                 const std::vector<api::AppInfo>& apps) {
  std::vector<MenuEntry> out;
  if (!file.reachable) {
    // The order matters when both flags are set: a file that is gone is reported so, whatever the
    // drive's state.
    out.push_back(item(file.gone          ? "This file was moved or deleted"
                       : file.unreachable ? "Kelvarun can't reach this file on " + file.drive
                                          : "Plug in " + file.drive + " to open",
                       std::nullopt, false));
    out.push_back(separator());
  }
  std::vector<MenuEntry> app_items;
  for (size_t i = 0; i < apps.size(); ++i) {
    // Sets the first application apart from the rest: three give first, separator, second, third,
    // and a single one gets no separator.
    if (i == 1) app_items.push_back(separator());
    // The command carries the path, not the label, because the label may have " (default)" added
    // and names may repeat.
    app_items.push_back(item(apps[i].is_default ? apps[i].name + " (default)" : apps[i].name,
                             Command{Command::Kind::FileAction, "open_with", id, apps[i].path}, file.reachable));
  }
  if (cmd == "open_with_menu") {
    if (app_items.empty()) app_items.push_back(item("No apps found", std::nullopt, false));
    out.insert(out.end(), app_items.begin(), app_items.end());
    return out;
  }
  auto action = [&](const char* label, const char* name) {
    // Copy Path stays enabled for an unreachable file, while the other actions here are greyed
    // out.
    return item(label, Command{Command::Kind::FileAction, name, id, std::nullopt},
                file.reachable || std::string_view(name) == "copy_path");
  };
  out.push_back(action("Open", "open"));
  // Taken before the next line moves app_items away; inside that call the order of evaluating the
  // arguments isn't fixed, so the list could already be empty.
  bool with = file.reachable && !app_items.empty();
  out.push_back(submenu("Open With", std::move(app_items), with));
  out.push_back(separator());
  out.push_back(action("Preview", "quicklook"));
  out.push_back(action("Reveal in Files", "reveal"));
  out.push_back(action("Copy Path", "copy_path"));
  return out;
}

// Entries split by who acts: page() items send a command name to the page, as Find does, while
// system() items such as Copy name something the window performs. Quit is the only tracked item
// here that isn't a page command. The inspector item starts with its "Show" label, and its command
// name doesn't depend on the label.
std::vector<MenuEntry> menu_bar() {
  // Hiding a window is minimising it here, and showing all brings it back; there is no
  // "Hide Others" on these desktops.
  return {
      submenu("Kelvarun", {system("About Kelvarun", "about", ""), separator(),
                           system("Hide Kelvarun", "hide", "<Primary>h"), system("Show All", "show", ""), separator(),
                           item("Quit Kelvarun", Command{Command::Kind::Quit}, true, "<Primary>q")}),
      submenu("File", {item("Open", page("open"), true, "<Primary>o"), item("Open With…", page("open_with")),
                       item("Preview", page("quicklook"), true, "<Primary>y"), separator(),
                       item("Reveal in Files", page("reveal"), true, "<Primary>r"),
                       item("Copy Path", page("copy_path"), true, "<Primary><Alt>c"), separator(),
                       system("Close Window", "close", "<Primary>w")}),
      submenu("Edit", {system("Undo", "undo", "<Primary>z"), system("Redo", "redo", "<Primary><Shift>z"), separator(),
                       system("Cut", "cut", "<Primary>x"), system("Copy", "copy", "<Primary>c"),
                       system("Paste", "paste", "<Primary>v"), system("Select All", "select-all", "<Primary>a"),
                       separator(), item("Find", page("find"), true, "<Primary>f")}),
      submenu("View", {item("as Grid", page("view-grid"), true, "<Primary>1"),
                       item("as List", page("view-list"), true, "<Primary>2"), separator(),
                       item("Bigger Thumbnails", page("bigger"), true, "<Primary>equal"),
                       item("Smaller Thumbnails", page("smaller"), true, "<Primary>minus"), separator(),
                       item(kShowInspector, page(kInspectorCommand), true, "<Primary><Alt>i"),
                       item("Enclosing Folder", page("parent"), true, "<Primary>Up"), separator(),
                       system("Enter Full Screen", "fullscreen", "F11")}),
      submenu("Window", {system("Minimize", "minimize", "<Primary>m"), system("Zoom", "zoom", ""), separator(),
                         system("Bring All to Front", "front", "")}),
  };
}

}  // namespace kv::library
