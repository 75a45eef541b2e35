// The window host's decisions: saved place, page messages, script calls and menus.

#include <gtest/gtest.h>

#include "index/tests/test_util.h"
#include "library/src/window_model.h"

namespace kv::library {
namespace KV_UNITY_ID {

// A place is read from an object, with keys in any order and extra ones ignored, or from an array
// of exactly four numbers. A missing key, a number in quotes or a wrong count gives nullopt, not a
// partly filled place.
TEST(Geometry, ReadingAndWriting) {
  EXPECT_EQ(parse_geometry(R"({"height":780,"width":1220.5,"y":80,"x":120,"other":1})"),
            (Geometry{120, 80, 1220.5, 780}));
  EXPECT_EQ(parse_geometry("[1, 2, 3, 4]"), (Geometry{1, 2, 3, 4}));
  for (const char* bad : {R"({"x":1,"y":2,"width":3})", R"({"x":"1","y":2,"width":3,"height":4})", "[1,2,3]",
                          "[1,2,3,4,5]", "nonsense", ""}) {
    EXPECT_EQ(parse_geometry(bad), std::nullopt) << bad;
  }
  // Writing uses a fixed key order and keeps a decimal point on whole numbers.
  EXPECT_EQ(geometry_text({120, 80, 1220, 780}),
            "{\n  \"x\": 120.0,\n  \"y\": 80.0,\n  \"width\": 1220.0,\n  \"height\": 780.0\n}");
}

TEST(Geometry, PlaceOnTheMonitors) {
  const Monitor main{0, 0, 1920, 1080};
  const std::vector<Monitor> monitors{main};
  auto place = [&](std::optional<std::string> saved, const Monitor& primary = Monitor{0, 0, 1920, 1080}) {
    return choose_geometry(saved, monitors, primary);
  };
  // The default 1220 by 780 is centred across: (1920 - 1220) / 2 = 350. Down, a third of the spare
  // 300 goes above the window, giving 100.
  EXPECT_EQ(place(std::nullopt), (Geometry{350, 100, 1220, 780}));
  // A monitor smaller than the default size: the window fits it.
  EXPECT_EQ(place(std::nullopt, Monitor{0, 0, 1024, 740}), (Geometry{0, 0, 1024, 740}));
  // The width is cut to the monitor's 1200, so x is its left edge. Of the 30 spare in height a
  // third goes above: 32 + 10 = 42.
  EXPECT_EQ(place(std::nullopt, Monitor{100, 32, 1200, 810}), (Geometry{100, 42, 1200, 780}));
  // The cases sit on the limits: x -79 is kept and -80 isn't, y -10 is kept and -11 isn't. A
  // window 759 wide or 479 high is refused as too small.
  struct Case {
    const char* saved;
    bool used;
  } cases[] = {
      {"[100, 50, 800, 600]", true},  {"[-79, 50, 800, 600]", true}, {"[-80, 50, 800, 600]", false},
      {"[100, -10, 800, 600]", true}, {"[100, -11, 800, 600]", false}, {"[1840, 50, 800, 600]", false},
      {"[100, 1000, 800, 600]", false}, {"[100, 50, 759, 600]", false}, {"[100, 50, 800, 479]", false},
  };
  for (const auto& c : cases) {
    auto g = place(std::string(c.saved));
    // A refused place is replaced by another, so comparing with the saved numbers shows whether
    // they were used.
    EXPECT_EQ(g == *parse_geometry(c.saved), c.used) << c.saved;
  }
  index::testing::TempDir dir;
  ASSERT_TRUE(save_geometry_file(dir.path(), {1, 2, 800, 600}).ok());
  EXPECT_EQ(parse_geometry(*read_geometry_file(dir.path())), (Geometry{1, 2, 800, 600}));
  EXPECT_EQ(read_geometry_file(std::nullopt), std::nullopt);
  // Saving doesn't create the directory; a missing one is reported as a failure.
  EXPECT_FALSE(save_geometry_file(dir.path() / "missing", {1, 2, 3, 4}).ok());
}

// Only text that isn't JSON gives nullopt. Valid JSON of the wrong shape still gives a message,
// with an empty cmd or no id. An id must be a whole number that fits int64, so 1.5, "7" and 2^63
// are dropped.
TEST(PageMessages, Reading) {
  EXPECT_EQ(parse_page_message("{"), std::nullopt);
  struct Case {
    const char* text;
    const char* cmd;
    std::optional<int64_t> id;
    bool at_once;
    bool positioned;
  } cases[] = {
      {R"({"cmd":"log","msg":"hi"})", "log", std::nullopt, true, false},
      {R"({"cmd":"drag_file","id":7})", "drag_file", 7, true, false},
      {R"({"cmd":"context","id":1.5})", "context", std::nullopt, false, false},
      {R"({"cmd":"context","id":"7"})", "context", std::nullopt, false, false},
      {R"({"cmd":"context","id":9223372036854775808})", "context", std::nullopt, false, false},
      {R"({"cmd":"context","id":-3,"x":10})", "context", -3, false, false},
      {R"({"cmd":"open_with_menu","id":7,"x":10,"y":20.5})", "open_with_menu", 7, false, true},
      {R"({"cmd":5})", "", std::nullopt, false, false},
      {"[1]", "", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto m = parse_page_message(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->cmd, c.cmd) << c.text;
    EXPECT_EQ(m->id, c.id) << c.text;
    EXPECT_EQ(handled_at_once(*m), c.at_once) << c.text;
    // A position needs both coordinates; x alone doesn't count.
    EXPECT_EQ(m->x && m->y, c.positioned) << c.text;
  }
  // The text goes in as a quoted, escaped string, so quotes and backslashes can't end it early.
  // The && makes the call do nothing while window.library isn't set.
  EXPECT_EQ(page_command_script("a\"b\\c"), R"(window.library && window.library.command("a\"b\\c"))");
  EXPECT_EQ(page_toast_script("</script>"), R"(window.library && window.library.toast("</script>"))");
}

// Flattens one menu level to text for comparing: "-" for a separator, " (off)" after a disabled
// item. Children are not included.
std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu)
    out.push_back(e.kind == MenuEntry::Kind::Separator ? "-" : e.label + (e.enabled ? "" : " (off)"));
  return out;
}

TEST(FileMenus, ContextAndOpenWith) {
  api::Described away{"trip.jpg", "Travel", false};
  // With the drive away, a disabled line giving the reason comes first, and Copy Path is the one
  // action left enabled.
  auto offline = file_menu("context", 5, away, {});
  EXPECT_EQ(labels(offline), (std::vector<std::string>{"Plug in Travel to open (off)", "-", "Open (off)",
                                                        "Open With (off)", "-", "Preview (off)",
                                                        "Reveal in Files (off)", "Copy Path"}));
  EXPECT_EQ(offline.back().command, (Command{Command::Kind::FileAction, "copy_path", 5, std::nullopt}));
  api::Described gone{"a.jpg", "Card", false, true};
  EXPECT_EQ(labels(file_menu("context", 5, gone, {})).front(), "This file was moved or deleted (off)");
  // The last two flags choose the reason line: the fourth value means the file is gone, the fifth
  // that it can't be reached.
  api::Described unreachable{"a.jpg", "Card", false, false, true};
  EXPECT_EQ(labels(file_menu("context", 5, unreachable, {})).front(), "Kelvarun can't reach this file on Card (off)");

  api::Described here{"a.jpg", "Card", true};
  std::vector<api::AppInfo> apps{{"Viewer", "viewer.desktop", true}, {"Editor", "editor.desktop", false},
                                 {"Gallery", "gallery.desktop", false}};
  auto with = file_menu("open_with_menu", 5, here, apps);
  // The default app is moved to the front, marked and set apart by a separator; the others keep
  // their order.
  EXPECT_EQ(labels(with), (std::vector<std::string>{"Viewer (default)", "-", "Editor", "Gallery"}));
  EXPECT_EQ(with[0].command, (Command{Command::Kind::FileAction, "open_with", 5, std::string("viewer.desktop")}));
  EXPECT_EQ(labels(file_menu("open_with_menu", 5, here, {})), (std::vector<std::string>{"No apps found (off)"}));
  auto context = file_menu("context", 5, here, apps);
  // A reachable file has no reason line, so Open is entry 0 and Open With is entry 1. Its submenu
  // matches the separate open_with_menu.
  EXPECT_EQ(labels(context[1].children), labels(with));
  EXPECT_TRUE(context[1].enabled);
}

TEST(MenuBar, EveryTrackedItemHasACommandOrIsTheWindows) {
  for (const auto& top : menu_bar()) {
    for (const auto& e : top.children) {
      if (e.kind != MenuEntry::Kind::Item) continue;
      // Passes when exactly one of command and system is set: both or neither makes the two sides
      // equal and fails.
      EXPECT_TRUE(e.command.has_value() != !e.system.empty()) << e.label;
    }
  }
}

}  // namespace
}  // namespace kv::library
