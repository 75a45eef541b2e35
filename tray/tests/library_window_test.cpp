// The real Library window under Xvfb: it opens, loads the web app from the "tarvolk"
// scheme, runs one search, passes page messages on, refuses to leave its scheme, and
// closes cleanly, saving its place.

#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/src/process.h"
#include "index/src/index.h"
#include "index/tests/test_util.h"
#include "preview/src/index_renderer.h"
#include "platform/src/gtk/gtk_ui.h"
#include "tray/src/library/desktop_gio.h"
#include "tray/src/library/gtk_library.h"

// Xlib last: its macros would rename words of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace kv::library {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using index::testing::TempDir;

struct FixtureIndex final : index::OpenIndex {
  std::shared_ptr<index::Index> idx;
  Result<index::IndexTotals> stats() override { return index::IndexTotals{}; }
  void set_embedder(std::shared_ptr<index::Embedder>) override {}
  std::shared_ptr<remote::Catalog> catalog() override { return nullptr; }
  std::shared_ptr<index::Index> index() override { return idx; }
};

// Runs the main loop until the asynchronous call that `start` begins (with the callback
// and data it is handed) has finished; gives its result, to be finished and unreferenced.
GAsyncResult* finished(const std::function<void(GAsyncReadyCallback, gpointer)>& start) {
  struct Wait {
    GMainLoop* loop;
    GAsyncResult* result = nullptr;
  } wait{g_main_loop_new(nullptr, FALSE)};
  start(
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        w->result = G_ASYNC_RESULT(g_object_ref(result));
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  return wait.result;
}

// Evaluates `script` in the page and gives its value as text (runs the main loop).
std::string evaluate(WebKitWebView* view, const std::string& script) {
  GAsyncResult* result = finished([&](GAsyncReadyCallback done, gpointer data) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, done, data);
  });
  std::string value;
  if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(view, result, nullptr)) {
    char* s = jsc_value_to_string(v);
    value = s ? s : "";
    g_free(s);
    g_object_unref(v);
  }
  g_object_unref(result);
  return value;
}

// Runs the main loop until `script` evaluates to "true" (at most `tries` checks, 100 ms apart).
bool until(WebKitWebView* view, const std::string& script, int tries = 600) {
  for (int i = 0; i < tries; ++i) {
    if (evaluate(view, script) == "true") return true;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(100, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
  }
  return false;
}

// Runs the named test of this program again in a virtual X server of its own; true in
// that copy, which then runs the test's body. The web view draws the page without its
// compositing unless `as_program` keeps its renderer as the program has it.
bool in_own_x_server(const std::string& test, const std::string& theme = "Adwaita", bool as_program = false,
                     const std::string& screen = "1280x900", const std::vector<std::string>& more_env = {}) {
  if (std::getenv("KV_LIBRARY_WINDOW_CHILD")) return true;
  TempDir home;
  std::vector<std::string> env = {"KV_LIBRARY_WINDOW_CHILD=1", "NO_AT_BRIDGE=1", "ASAN_OPTIONS=detect_leaks=0",
                                  "HOME=" + home.path().string(), "GTK_THEME=" + theme,
                                  "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                  "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                  "XDG_CONFIG_HOME=" + (home.path() / "config").string()};
  if (!as_program) env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.insert(env.end(), more_env.begin(), more_env.end());
  auto out = process::run(process::Command{
      "/bin/sh",
      // own_x_server.sh chooses the display under a lock: servers started at once never share one.
      {std::string(KV_TEST_DATA) + "/own_x_server.sh", "-screen 0 " + screen + "x24",
       fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=LibraryWindow." + test},
      std::nullopt,
      std::chrono::milliseconds(240000),
      env});
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  if (!out.ok()) return false;
  EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
  EXPECT_NE(out->out.find("[  PASSED  ] 1 test."), std::string::npos) << out->out;
  return false;
}

// An index of the one drive `name`, the folder of that name (lower-cased) under `dir`,
// scanned; with its previews made when asked; plugged in while `plugged` holds (always
// without it).
std::shared_ptr<FixtureIndex> drive_index(const TempDir& dir, const std::string& name, bool previews = false,
                                          std::function<bool()> plugged = {}) {
  index::Drive drive;
  drive.name = name;
  std::string folder = name;
  std::transform(folder.begin(), folder.end(), folder.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  drive.mount_point = dir.path() / folder;
  drive.volume_id = "UUID-" + name;
  drive.total_bytes = 1000;
  drive.external = true;
  auto idx = index::Index::open(dir.path() / "index", [drive, plugged] {
    return !plugged || plugged() ? std::vector<index::Drive>{drive} : std::vector<index::Drive>{};
  });
  EXPECT_TRUE(idx.ok()) << idx.error().to_string();
  if (!idx.ok()) return nullptr;
  (*idx)->set_require_mount_roots(false);
  if (previews) (*idx)->set_renderer(preview::index_renderer());
  index::PassOptions opts;
  opts.background = false;
  opts.previews = previews;
  index::ScanControl control;
  if (!(*idx)->scan(drive, opts, control).ok()) return nullptr;
  auto open = std::make_shared<FixtureIndex>();
  open->idx = *idx;
  return open;
}

// An index of one drive, "Card", with twelve clips and a song.
std::shared_ptr<FixtureIndex> card_index(const TempDir& dir) {
  for (int i = 0; i < 12; ++i) index::testing::write_file(dir.path() / "card" / ("clip_" + std::to_string(i) + ".mov"), "x");
  index::testing::write_file(dir.path() / "card" / "song.mp3", "x");
  return drive_index(dir, "Card");
}

// Runs the named test once in each style, light and dark, each in an X server of its own;
// true in those copies (KV_LIBRARY_THEME names their style), which then run the body.
bool in_each_theme(const std::string& test) {
  if (std::getenv("KV_LIBRARY_THEME")) return true;
  for (const char* t : {"Adwaita", "Adwaita:dark"}) {
    SCOPED_TRACE(t);
    setenv("KV_LIBRARY_THEME", t, 1);
    in_own_x_server(test, t);
    unsetenv("KV_LIBRARY_THEME");
  }
  return false;
}

// A Library host on the index `open`, with its window open and its configuration folder
// "config" in `dir`, once its page shows `files` files (none when it doesn't show them).
std::unique_ptr<GtkLibrary> open_window(const TempDir& dir, std::shared_ptr<FixtureIndex> open, size_t files) {
  fs::create_directories(dir.path() / "config");
  auto host = std::make_unique<GtkLibrary>(
      [](LibraryEvent) {}, [] {}, [](std::string) {},
      [config = dir.path() / "config"] { return std::optional<fs::path>(config); }, gio_desktop(system_clock()));
  host->handle(std::nullopt, std::move(open), {});
  const bool shown = host->web_view() &&
                     until(host->web_view(), "!!(window.library && window.library.state.items.length === " +
                                                 std::to_string(files) + ")");
  EXPECT_TRUE(shown);
  return shown ? std::move(host) : nullptr;
}

// The Library window on the "Card" index in `dir`, once its page shows the index's 13
// files; null when it doesn't.
std::unique_ptr<GtkLibrary> card_window(const TempDir& dir) {
  auto open = card_index(dir);
  EXPECT_NE(open, nullptr);
  return open ? open_window(dir, std::move(open), 13) : nullptr;
}

TEST(LibraryWindow, OpensSearchesAndClosesUnderXvfb) {
  if (!in_own_x_server("OpensSearchesAndClosesUnderXvfb")) return;
  TempDir dir;
  auto open = card_index(dir);
  ASSERT_NE(open, nullptr);

  fs::create_directories(dir.path() / "config");
  std::vector<std::string> messages;
  bool quit = false;
  GtkLibrary host([&](LibraryEvent e) { messages.push_back(std::get<LibraryMessage>(e).json); },
                  [&] { quit = true; }, [](std::string) {}, [&] { return std::optional<fs::path>(dir.path() / "config"); },
                  gio_desktop(system_clock()));
  host.handle(std::nullopt, open, {});
  ASSERT_NE(host.web_view(), nullptr);
  WebKitWebView* view = host.web_view();

  ASSERT_TRUE(until(view, "!!(window.library && window.library.state.items.length === 13)"))
      << evaluate(view, "document.body.innerText");
  // The index's line comes with a request of its own, which can answer after the items.
  EXPECT_TRUE(until(view, "document.querySelector('#index-line').textContent === '13 files on 1 drive'"))
      << evaluate(view, "document.querySelector('#index-line').textContent");
  evaluate(view, "window.library.search('song')");
  ASSERT_TRUE(until(view, "document.querySelector('#count').textContent === '1 item' && "
                          "window.library.state.items[0].name === 'song.mp3'"));

  // Page messages that need the main thread reach the loop; menu commands reach the page.
  evaluate(view, "window.ipc.postMessage(JSON.stringify({cmd: 'context', id: 1}))");
  ASSERT_TRUE(until(view, "true") && !messages.empty());
  EXPECT_EQ(messages.back(), R"({"cmd":"context","id":1})");
  EXPECT_TRUE(host.handle_menu("bar:View/as List"));
  ASSERT_TRUE(until(view, "window.library.state.view === 'list'"));
  EXPECT_FALSE(host.handle_menu("elsewhere"));
  EXPECT_TRUE(host.handle_menu("bar:Kelvarun/Quit Kelvarun"));
  EXPECT_TRUE(quit);

  // The page can't leave the scheme.
  evaluate(view, "location.href = 'https://example.invalid/'; 1");
  until(view, "false", 5);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tarvolk://app/");

  gtk_window_close(GTK_WINDOW(host.window()));
  for (int i = 0; i < 50 && host.window(); ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(host.window(), nullptr);
  std::ifstream saved(dir.path() / "config" / "library-window.json");
  EXPECT_TRUE(saved.good());

  // Opening again builds a new window on the same data API.
  auto api = host.data_api();
  host.handle(LibraryOpen{}, nullptr, {});
  ASSERT_NE(host.web_view(), nullptr);
  EXPECT_EQ(host.data_api(), api);
  ASSERT_TRUE(until(host.web_view(), "!!(window.library && window.library.state.items.length === 13)"));
}

// Runs the main loop for about `ms` milliseconds.
void pump(int ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(guint(ms), [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Runs the main loop until `done` holds (at most `tries` checks, 50 ms apart).
bool until_true(const std::function<bool()>& done, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    pump(50);
  }
  return done();
}

Display* x_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// The pointer and buttons, through the X server as a user's would be.
void x_move(int x, int y) {
  XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
  XFlush(x_display());
}
void x_button(unsigned button, bool down) {
  XTestFakeButtonEvent(x_display(), button, down ? 1 : 0, CurrentTime);
  XFlush(x_display());
}

// The centre of the first element matching `selector`, on the screen.
std::pair<int, int> on_screen(GtkLibrary& host, const std::string& selector) {
  std::string at = evaluate(host.web_view(), "(() => { const r = document.querySelector('" + selector +
                                                 "').getBoundingClientRect(); return Math.round(r.left + r.width / 2) "
                                                 "+ ',' + Math.round(r.top + r.height / 2); })()");
  int x = 0, y = 0;
  std::sscanf(at.c_str(), "%d,%d", &x, &y);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(host.web_view())), &ox, &oy);
  return {ox + x, oy + y};
}

// The menu window on screen, if one is mapped.
GtkWidget* mapped_menu() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// The labels of a menu's items.
std::vector<std::string> labels_of(GtkWidget* menu_window) {
  std::vector<std::string> out;
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(menu_window))));
  for (GList* l = items; l; l = l->next) {
    const char* label = GTK_IS_MENU_ITEM(l->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)) : nullptr;
    out.push_back(label ? label : "-");
  }
  g_list_free(items);
  return out;
}

// Whether a window manager of the EWMH kind runs on the display.
bool window_manager_runs() {
  Display* d = x_display();
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", 0);
  Atom type;
  int format;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  bool runs = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, 0, XA_WINDOW, &type, &format, &n, &left,
                                 &data) == Success &&
              n == 1;
  if (data) XFree(data);
  return runs;
}

// Starts openbox on the display; its process, once it manages the display (0 when it
// doesn't).
GPid start_window_manager() {
  GPid wm = 0;
  const char* argv[] = {"/usr/bin/openbox", "--sm-disable", nullptr};
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &wm, nullptr))
    return 0;
  if (until_true(window_manager_runs)) return wm;
  kill(wm, SIGTERM);
  g_spawn_close_pid(wm);
  return 0;
}

// A right click on a file opens its menu where the pointer is, though the page's message
// comes after the click; the toolbar moves the window under a window manager; the menu
// bar's Edit items act on the page.
TEST(LibraryWindow, RightClickMenuToolbarDragAndEditItems) {
  if (!in_own_x_server("RightClickMenuToolbarDragAndEditItems")) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GPid wm = 0;
  const char* wm_argv[] = {"/usr/bin/openbox", "--sm-disable", nullptr};
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(wm_argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &wm,
                            nullptr));
  TempDir dir;
  auto open = card_index(dir);
  ASSERT_NE(open, nullptr);
  fs::create_directories(dir.path() / "config");
  // Page messages come back to the host from the loop, as in the program.
  std::unique_ptr<GtkLibrary> host;
  std::vector<std::string> messages;
  host = std::make_unique<GtkLibrary>(
      [&](LibraryEvent e) {
        messages.push_back(std::get<LibraryMessage>(e).json);
        using Pending = std::pair<GtkLibrary*, std::string>;
        g_idle_add(
            [](gpointer p) -> gboolean {
              std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
              pending->first->handle(LibraryMessage{pending->second}, nullptr, {});
              return G_SOURCE_REMOVE;
            },
            new Pending(host.get(), messages.back()));
      },
      [] {}, [](std::string) {}, [&] { return std::optional<fs::path>(dir.path() / "config"); },
      gio_desktop(system_clock()));
  ASSERT_TRUE(until_true(window_manager_runs));
  host->handle(std::nullopt, open, {});
  ASSERT_NE(host->web_view(), nullptr);
  WebKitWebView* view = host->web_view();
  ASSERT_TRUE(until(view, "!!(window.library && window.library.state.items.length === 13 && "
                          "document.querySelector('.cell, .row'))"));

  // Right click on a file.
  auto [fx, fy] = on_screen(*host, ".cell, .row");
  x_move(fx, fy);
  pump(100);
  x_button(3, true);
  x_button(3, false);
  ASSERT_TRUE(until_true([] { return mapped_menu() != nullptr; })) << (messages.empty() ? "" : messages.back());
  GtkWidget* menu = mapped_menu();
  EXPECT_EQ(labels_of(menu).front(), "Open");
  int mx = 0, my = 0;
  gdk_window_get_origin(gtk_widget_get_window(menu), &mx, &my);
  EXPECT_NEAR(mx, fx, 40);
  EXPECT_NEAR(my, fy, 40);
  gtk_menu_popdown(GTK_MENU(gtk_bin_get_child(GTK_BIN(menu))));
  ASSERT_TRUE(until_true([] { return mapped_menu() == nullptr; }));

  // "Open With…" from the menu bar with the inspector hidden opens its menu at the pointer.
  evaluate(view, "window.library.state.inspector && window.library.command('inspector'); 1");
  ASSERT_TRUE(until(view, "document.body.classList.contains('no-inspector')"));
  EXPECT_TRUE(host->handle_menu("bar:File/Open With\u2026"));
  ASSERT_TRUE(until_true([] { return mapped_menu() != nullptr; })) << (messages.empty() ? "" : messages.back());
  menu = mapped_menu();
  gdk_window_get_origin(gtk_widget_get_window(menu), &mx, &my);
  EXPECT_NEAR(mx, fx, 40);
  EXPECT_NEAR(my, fy, 40);
  gtk_menu_popdown(GTK_MENU(gtk_bin_get_child(GTK_BIN(menu))));
  ASSERT_TRUE(until_true([] { return mapped_menu() == nullptr; }));

  // A drag on the toolbar's empty part moves the window as far as the pointer went.
  GtkWindow* window = GTK_WINDOW(host->window());
  int wx = 0, wy = 0;
  gtk_window_get_position(window, &wx, &wy);
  auto [tx, ty] = on_screen(*host, "#toolbar .spacer");
  x_move(tx, ty);
  pump(100);
  x_button(1, true);
  pump(300);
  for (int step = 1; step <= 10; ++step) {
    x_move(tx + 12 * step, ty + 8 * step);
    pump(30);
  }
  x_button(1, false);
  int nx = wx, ny = wy;
  EXPECT_TRUE(until_true([&] {
    gtk_window_get_position(window, &nx, &ny);
    return nx != wx || ny != wy;
  }));
  pump(200);
  gtk_window_get_position(window, &nx, &ny);
  EXPECT_NEAR(nx - wx, 120, 12);
  EXPECT_NEAR(ny - wy, 80, 12);

  // The Edit items act on the page's text field.
  evaluate(view, "(() => { const q = document.querySelector('#q'); q.focus(); q.value = 'song'; return 1; })()");
  EXPECT_TRUE(host->handle_menu("system:select-all"));
  EXPECT_TRUE(host->handle_menu("system:cut"));
  EXPECT_TRUE(until(view, "document.querySelector('#q').value === ''", 50));
  EXPECT_TRUE(host->handle_menu("system:paste"));
  EXPECT_TRUE(until(view, "document.querySelector('#q').value === 'song'", 50));

  gtk_window_close(window);
  EXPECT_TRUE(until_true([&] { return host->window() == nullptr; }));
  host.reset();
  kill(wm, SIGTERM);
  g_spawn_close_pid(wm);
}

// A rectangle of the screen.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool holds(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

ScreenRect screen_rect(GdkWindow* w, int width, int height) {
  ScreenRect r{0, 0, width, height};
  gdk_window_get_origin(w, &r.x, &r.y);
  return r;
}

// Whether a picture is of one colour.
bool blank(GdkPixbuf* picture) {
  const int stride = gdk_pixbuf_get_rowstride(picture), ch = gdk_pixbuf_get_n_channels(picture);
  const guchar* p = gdk_pixbuf_get_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x)
      if (std::memcmp(p + y * stride + x * ch, p, 3) != 0) return false;
  return true;
}

// The pixels of `area` that differ from `before` outside `skip`, with their bounds, when
// more than a few hundred do: while a menu is open the window isn't the active one, and
// the page's controls (slider, toggles) may take their inactive colours.
std::string changed_pixels(GdkPixbuf* before, const ScreenRect& area, const ScreenRect& skip) {
  GdkPixbuf* now = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.w, area.h);
  if (!now) return "no picture of the screen";
  int n = 0, x0 = area.w, y0 = area.h, x1 = -1, y1 = -1;
  const int stride_a = gdk_pixbuf_get_rowstride(before), stride_b = gdk_pixbuf_get_rowstride(now);
  const int ch_a = gdk_pixbuf_get_n_channels(before), ch_b = gdk_pixbuf_get_n_channels(now);
  const guchar* a = gdk_pixbuf_get_pixels(before);
  const guchar* b = gdk_pixbuf_get_pixels(now);
  for (int y = 0; y < area.h; ++y)
    for (int x = 0; x < area.w; ++x) {
      if (skip.holds(area.x + x, area.y + y)) continue;
      const guchar* pa = a + y * stride_a + x * ch_a;
      const guchar* pb = b + y * stride_b + x * ch_b;
      if (std::abs(pa[0] - pb[0]) + std::abs(pa[1] - pb[1]) + std::abs(pa[2] - pb[2]) <= 24) continue;
      ++n;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  g_object_unref(now);
  if (n <= 500) return "";
  return std::to_string(n) + " pixels changed in " + std::to_string(x0) + "," + std::to_string(y0) + " to " +
         std::to_string(x1) + "," + std::to_string(y1) + " of the page";
}

GdkPixbuf* settled_screen(WebKitWebView* view);

// Moving from one menu of the menu bar to the next, and closing them, leaves the page as
// it was wherever a menu had covered it: on a screen without a compositing manager (the
// window paints what a closing menu uncovers), with the web view's renderer as the program
// has it.
TEST(LibraryWindow, MenusOfTheBarLeaveThePageWhole) {
  if (!in_own_x_server("MenusOfTheBarLeaveThePageWhole", "Adwaita", true)) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GPid wm = start_window_manager();
  ASSERT_NE(wm, 0);
  TempDir dir;
  // Few enough files that the grid has no scroll bar to fade.
  for (const char* name : {"clip.mov", "song.mp3", "notes.txt"}) index::testing::write_file(dir.path() / "card" / name, "x");
  auto open = drive_index(dir, "Card");
  ASSERT_NE(open, nullptr);
  auto opened = open_window(dir, open, 3);
  ASSERT_NE(opened, nullptr);
  GtkLibrary& host = *opened;
  ASSERT_TRUE(until(host.web_view(), "!!document.querySelector('.cell, .row')"));

  // The menu bar's titles, in order.
  GList* boxed = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(host.window()))));
  GtkWidget* bar = GTK_WIDGET(boxed->data);
  g_list_free(boxed);
  ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
  std::vector<GtkWidget*> titles;
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = items; l; l = l->next) titles.push_back(GTK_WIDGET(l->data));
  g_list_free(items);
  ASSERT_GE(titles.size(), 3u);
  auto title_centre = [](GtkWidget* title) {
    GtkAllocation a;
    gtk_widget_get_allocation(title, &a);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(title), &x, &y);
    return std::pair{x + a.x + a.width / 2, y + a.y + a.height / 2};
  };
  auto menu_of = [](GtkWidget* title) {
    return gtk_widget_get_toplevel(gtk_menu_item_get_submenu(GTK_MENU_ITEM(title)));
  };

  // The page as it is, the pointer on the first title.
  GtkWidget* view = GTK_WIDGET(host.web_view());
  GtkAllocation va;
  gtk_widget_get_allocation(view, &va);
  const ScreenRect page = screen_rect(gtk_widget_get_window(view), va.width, va.height);
  auto [fx, fy] = title_centre(titles[1]);
  x_move(fx, fy);
  pump(500);
  // The picture to hold the menus to: the screen once it shows the page's own last frame and
  // holds still. A screen that only held still could still show an older frame on a busy
  // machine, and the view's next paint, as a menu opened, changed the whole page.
  gtk_widget_queue_draw(view);
  GdkPixbuf* before = settled_screen(host.web_view());
  ASSERT_NE(before, nullptr);
  ASSERT_FALSE(blank(before));

  // A click opens the title's menu; moving to each next title opens its menu instead.
  x_button(1, true);
  x_button(1, false);
  for (size_t i = 1; i < titles.size(); ++i) {
    GtkWidget* menu = menu_of(titles[i]);
    SCOPED_TRACE(gtk_menu_item_get_label(GTK_MENU_ITEM(titles[i])));
    if (i > 1) {
      auto [tx, ty] = title_centre(titles[i]);
      x_move(tx, ty);
    }
    ASSERT_TRUE(until_true([&] { return gtk_widget_get_mapped(menu) && mapped_menu() == menu; }));
    pump(600);
    GdkWindow* w = gtk_widget_get_window(menu);
    EXPECT_EQ(changed_pixels(before, page, screen_rect(w, gdk_window_get_width(w), gdk_window_get_height(w))), "");
  }
  // Closed, the menus leave the whole page as it was.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
  ASSERT_TRUE(until_true([] { return mapped_menu() == nullptr; }));
  pump(600);
  EXPECT_EQ(changed_pixels(before, page, ScreenRect{}), "");

  g_object_unref(before);
  gtk_window_close(GTK_WINDOW(host.window()));
  EXPECT_TRUE(until_true([&] { return host.window() == nullptr; }));
  kill(wm, SIGTERM);
  g_spawn_close_pid(wm);
}

// The page's own picture, as its renderer draws it now.
GdkPixbuf* page_picture(WebKitWebView* view) {
  GAsyncResult* result = finished([&](GAsyncReadyCallback done, gpointer data) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, done,
                                 data);
  });
  GdkPixbuf* picture = nullptr;
  if (cairo_surface_t* s = webkit_web_view_get_snapshot_finish(view, result, nullptr)) {
    picture = gdk_pixbuf_get_from_surface(s, 0, 0, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
    cairo_surface_destroy(s);
  }
  g_object_unref(result);
  return picture;
}

// How many squares of 16 pixels of `screen` have most of their pixels unlike the page's
// own picture: edges of text and icons differ in a few pixels of a square, a patch of the
// window's grey or an older frame in most.
int squares_unlike(GdkPixbuf* page, GdkPixbuf* screen) {
  constexpr int kSide = 16;
  const int w = std::min(gdk_pixbuf_get_width(page), gdk_pixbuf_get_width(screen));
  const int h = std::min(gdk_pixbuf_get_height(page), gdk_pixbuf_get_height(screen));
  int n = 0;
  for (int ty = 0; ty + kSide <= h; ty += kSide)
    for (int tx = 0; tx + kSide <= w; tx += kSide) {
      int differ = 0;
      for (int y = ty; y < ty + kSide; ++y)
        for (int x = tx; x < tx + kSide; ++x) {
          const guchar* a = gdk_pixbuf_get_pixels(page) + y * gdk_pixbuf_get_rowstride(page) +
                            x * gdk_pixbuf_get_n_channels(page);
          const guchar* b = gdk_pixbuf_get_pixels(screen) + y * gdk_pixbuf_get_rowstride(screen) +
                            x * gdk_pixbuf_get_n_channels(screen);
          if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 24) ++differ;
        }
      if (differ * 2 > kSide * kSide) ++n;
    }
  return n;
}

// The web view's part of the screen.
ScreenRect view_on_screen(WebKitWebView* view) {
  GtkWidget* w = GTK_WIDGET(view);
  return screen_rect(gtk_widget_get_window(w), gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
}

// Saves the web view's part of the screen (the whole screen without a view) as `name` in
// tray/screenshots, for people to look at.
void save_screen(WebKitWebView* view, const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  const ScreenRect area =
      view ? view_on_screen(view) : ScreenRect{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
  GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.w, area.h);
  if (!shown) return;
  auto shots = fs::path(KV_BINARY_DIR) / "tray" / "screenshots";
  fs::create_directories(shots);
  gdk_pixbuf_save(shown, (shots / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shown);
}

// The web view's part of the screen once it shows the page's own picture and holds still
// (on a busy machine a frame of the renderer can take a second or two); none when it
// doesn't within ten seconds.
GdkPixbuf* settled_screen(WebKitWebView* view) {
  const ScreenRect area = view_on_screen(view);
  GdkPixbuf* shown = nullptr;
  for (int i = 0, still = 0; i < 50; ++i) {
    GdkPixbuf* page = page_picture(view);
    bool holds =
        shown && page && changed_pixels(shown, area, ScreenRect{}).empty() && squares_unlike(page, shown) == 0;
    if (page) g_object_unref(page);
    if (holds && ++still == 3) return shown;
    if (!holds) {
      still = 0;
      if (shown) g_object_unref(shown);
      shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.w, area.h);
    }
    pump(200);
  }
  if (shown) g_object_unref(shown);
  return nullptr;
}

// The mapped window of a tooltip, or else of a web view's list of a select (a popup
// window with a combo's type hint), if one is on screen.
GtkWidget* mapped_popup(bool tooltip) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!gtk_widget_get_mapped(w)) continue;
    bool is_tooltip = std::string(G_OBJECT_TYPE_NAME(w)) == "GtkTooltipWindow";
    bool is_list = gtk_window_get_type_hint(GTK_WINDOW(w)) == GDK_WINDOW_TYPE_HINT_COMBO;
    if (tooltip ? is_tooltip : is_list) found = w;
  }
  g_list_free(all);
  return found;
}

// Moves the pointer onto a widget and clicks it.
void click_on(GtkWidget* w) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
  x_move(x + a.x + a.width / 2, y + a.y + a.height / 2);
  pump(150);
  x_button(1, true);
  x_button(1, false);
}

// The part of `popup`'s window over the page, on the screen.
ScreenRect over_page(GtkWidget* popup, const ScreenRect& page) {
  GdkWindow* w = gtk_widget_get_window(popup);
  ScreenRect r = screen_rect(w, gdk_window_get_width(w), gdk_window_get_height(w));
  int x1 = std::min(r.x + r.w, page.x + page.w), y1 = std::min(r.y + r.h, page.y + page.h);
  r.x = std::max(r.x, page.x), r.y = std::max(r.y, page.y);
  r.w = std::max(0, x1 - r.x), r.h = std::max(0, y1 - r.y);
  return r;
}

// What changed on the screen in `area` since `before`, the page's part of the screen,
// outside `skip` (see changed_pixels).
std::string changed_since(GdkPixbuf* before, const ScreenRect& page, const ScreenRect& area,
                          const ScreenRect& skip = {}) {
  GdkPixbuf* part = gdk_pixbuf_new_subpixbuf(before, area.x - page.x, area.y - page.y, area.w, area.h);
  std::string changed = changed_pixels(part, area, skip);
  g_object_unref(part);
  return changed;
}


// The menu bar's View title and the item of its menu whose label holds `word`.
std::pair<GtkWidget*, GtkWidget*> view_menu_item(GtkLibrary& host, const std::string& word) {
  std::pair<GtkWidget*, GtkWidget*> found{nullptr, nullptr};
  GList* boxed = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(host.window()))));
  GList* titles = gtk_container_get_children(GTK_CONTAINER(boxed->data));
  for (GList* l = titles; l; l = l->next)
    if (std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) == "View") found.first = GTK_WIDGET(l->data);
  g_list_free(titles);
  g_list_free(boxed);
  if (!found.first) return found;
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(found.first))));
  for (GList* l = items; l; l = l->next) {
    const char* label = GTK_IS_MENU_ITEM(l->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)) : nullptr;
    if (label && std::string(label).find(word) != std::string::npos) found.second = GTK_WIDGET(l->data);
  }
  g_list_free(items);
  return found;
}

// Where a row's tooltip, a select's list or a menu closed over the page, the screen shows
// the page again at once, and so it does once the inspector came and went: on a screen
// without a compositing manager (the window paints what a closing popup uncovered), with
// the web view's renderer as the program has it. A tooltip shows its text.
TEST(LibraryWindow, PopupsAndTheInspectorLeaveThePageWhole) {
  if (!in_own_x_server("PopupsAndTheInspectorLeaveThePageWhole", "Adwaita", true)) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GPid wm = start_window_manager();
  ASSERT_NE(wm, 0);
  TempDir dir;
  for (const char* name : {"a long name for the clip of the boat trip along the coast in the summer.mov", "song.mp3",
                           "notes.txt"})
    index::testing::write_file(dir.path() / "card" / name, "x");
  auto open = drive_index(dir, "Card");
  ASSERT_NE(open, nullptr);
  auto host = open_window(dir, open, 3);
  ASSERT_NE(host, nullptr);
  WebKitWebView* view = host->web_view();
  // As a list, with room below its rows where nothing changes under the pointer.
  EXPECT_TRUE(host->handle_menu("bar:View/as List"));
  ASSERT_TRUE(until(view, "document.querySelectorAll('.row').length === 3 && window.library.state.inspector"));
  const ScreenRect page = view_on_screen(view);
  auto [rx, ry] = on_screen(*host, ".row");
  auto [ex, ey] = on_screen(*host, "#index-line");
  ey -= 60;
  GdkPixbuf* before = settled_screen(view);
  ASSERT_NE(before, nullptr);

  // Shown, a row's tooltip has its text; gone, it leaves the page as it was.
  auto show_tooltip = [&] {
    x_move(rx, ry);
    pump(50);
    x_move(rx + 2, ry);
    return until_true([] { return mapped_popup(true) != nullptr; });
  };
  ASSERT_TRUE(show_tooltip());
  GdkWindow* tip = gtk_widget_get_window(mapped_popup(true));
  const ScreenRect tip_area = over_page(mapped_popup(true), page);
  EXPECT_TRUE(until_true([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(tip, &x, &y);
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(tip),
                                                  gdk_window_get_height(tip));
    bool ink = shown && !blank(shown);
    if (shown) g_object_unref(shown);
    return ink;
  }, 10));
  x_move(ex, ey);
  ASSERT_TRUE(until_true([] { return mapped_popup(true) == nullptr; }));
  pump(300);
  save_screen(view, "repaint-tooltip.png");
  EXPECT_EQ(changed_since(before, page, tip_area), "");

  // A select's list, opened with the pointer and closed with the keyboard.
  auto [sx, sy] = on_screen(*host, "#sort");
  x_move(sx, sy);
  pump(150);
  x_button(1, true);
  x_button(1, false);
  ASSERT_TRUE(until_true([] { return mapped_popup(false) != nullptr; }));
  pump(300);
  const ScreenRect list_area = over_page(mapped_popup(false), page);
  Display* d = x_display();
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), 1, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Escape), 0, CurrentTime);
  XFlush(d);
  ASSERT_TRUE(until_true([] { return mapped_popup(false) == nullptr; }));
  pump(300);
  save_screen(view, "repaint-select.png");
  EXPECT_EQ(changed_since(before, page, list_area), "");

  // With a row's tooltip shown, the pointer goes to the View menu: the page shows where the
  // tooltip was (the window, inactive while its menu is open, may dim the page's controls).
  // Hide Inspector chosen there: the page changes, and shows whole.
  ASSERT_TRUE(show_tooltip());
  const ScreenRect tip_again = over_page(mapped_popup(true), page);
  auto [view_title, inspector_item] = view_menu_item(*host, "Inspector");
  ASSERT_NE(inspector_item, nullptr);
  click_on(view_title);
  GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(view_title));
  ASSERT_TRUE(until_true([&] { return gtk_widget_get_mapped(menu); }));
  pump(600);
  save_screen(view, "repaint-menu.png");
  EXPECT_EQ(changed_since(before, page, tip_again, over_page(gtk_widget_get_toplevel(menu), page)), "");
  click_on(inspector_item);
  ASSERT_TRUE(until(view, "window.library.state.inspector === false"));
  ASSERT_TRUE(until_true([&] { return !gtk_widget_get_mapped(menu); }));
  GdkPixbuf* after = settled_screen(view);
  EXPECT_NE(after, nullptr);
  save_screen(view, "repaint-inspector.png");

  if (after) g_object_unref(after);
  g_object_unref(before);
  gtk_window_close(GTK_WINDOW(host->window()));
  EXPECT_TRUE(until_true([&] { return host->window() == nullptr; }));
  kill(wm, SIGTERM);
  g_spawn_close_pid(wm);
}

// The About window says the version `kelvarun --version` says. The View menu names its
// inspector item after what choosing it does, whether the menu or the page's own button
// showed or hid the inspector last.
TEST(LibraryWindow, AboutSaysTheVersionAndViewNamesWhatTheInspectorItemDoes) {
  if (!in_own_x_server("AboutSaysTheVersionAndViewNamesWhatTheInspectorItemDoes")) return;
  TempDir dir;
  auto host = card_window(dir);
  ASSERT_NE(host, nullptr);
  WebKitWebView* view = host->web_view();

  EXPECT_TRUE(host->handle_menu("system:about"));
  GtkWidget* about = nullptr;
  ASSERT_TRUE(until_true([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_ABOUT_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) about = GTK_WIDGET(l->data);
    g_list_free(all);
    return about != nullptr;
  }));
  auto said = process::run({.program = std::string(KV_BINARY_DIR) + "/tray/kelvarun", .args = {"--version"},
                            .time_limit = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(said.ok());
  const char* version = gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(about));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ("Kelvarun " + std::string(version) + "\n", said->out);
  pump(500);
  save_screen(nullptr, "about.png");
  gtk_widget_destroy(about);

  auto [title, item] = view_menu_item(*host, "Inspector");
  ASSERT_NE(item, nullptr);
  auto label = [item = item] { return std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(item))); };
  ASSERT_TRUE(until(view, "window.library.state.inspector === true"));
  EXPECT_TRUE(until_true([&] { return label() == "Hide Inspector"; })) << label();
  EXPECT_TRUE(host->handle_menu("bar:View/Show Inspector"));
  ASSERT_TRUE(until(view, "window.library.state.inspector === false"));
  EXPECT_TRUE(until_true([&] { return label() == "Show Inspector"; })) << label();
  // The page's button shows it again (the page takes a command once in 150 ms); the menu
  // says so once it opens.
  pump(200);
  evaluate(view, "document.querySelector('#toggle-inspector').click(); 1");
  ASSERT_TRUE(until(view, "window.library.state.inspector === true"));
  click_on(title);
  GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(title));
  ASSERT_TRUE(until_true([&] { return gtk_widget_get_mapped(menu); }));
  EXPECT_TRUE(until_true([&] { return label() == "Hide Inspector"; })) << label();
  pump(300);
  save_screen(nullptr, "view-menu.png");
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(title)));

  gtk_window_close(GTK_WINDOW(host->window()));
  for (int i = 0; i < 50 && host->window(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// A drive taken away while its files show: told so, the window shows them offline at
// once (the page's own look at the index status comes every 4 s), the inspector's Open
// included, and plugged in again they come back as promptly.
TEST(LibraryWindow, ADriveThatGoesShowsOfflineAtOnce) {
  if (!in_own_x_server("ADriveThatGoesShowsOfflineAtOnce")) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.mp3"}) index::testing::write_file(dir.path() / "card" / name, "x");
  auto plugged = std::make_shared<std::atomic<bool>>(true);
  auto open = drive_index(dir, "Card", false, [plugged] { return plugged->load(); });
  ASSERT_NE(open, nullptr);
  auto host = open_window(dir, open, 3);
  ASSERT_NE(host, nullptr);
  WebKitWebView* view = host->web_view();
  evaluate(view, "window.library.select(0); 1");
  auto shows = [](bool offline) {
    const std::string off = offline ? "true" : "false";
    return "(() => { const rows = [...document.querySelectorAll('#canvas .cell, #canvas .row')];"
           " const open = document.querySelector('.actions [data-action=open]');"
           " return rows.length === 3 && rows.every((r) => r.classList.contains('offline') === " + off + ") &&"
           " !!open && open.disabled === " + off + "; })()";
  };
  ASSERT_TRUE(until(view, shows(false)));
  // When the page last asked for the index status.
  evaluate(view,
           "window.statusAskedAt = 0; const fetched = window.fetch; window.fetch = (u, o) => {"
           " if (String(u).includes('/api/status')) window.statusAskedAt = Date.now(); return fetched(u, o); }; 1");
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "taken away" : "plugged in again");
    // Just after the page's own look: its next is 4 s away, so only being told shows the
    // change in time.
    ASSERT_TRUE(until(view, "Date.now() - window.statusAskedAt < 300", 200));
    plugged->store(!offline);
    host->drives_changed();
    EXPECT_TRUE(until(view, shows(offline), 15))
        << evaluate(view, "JSON.stringify(window.library.state.items.map((it) => [it.name, it.online]))");
    ASSERT_TRUE(until(view, shows(offline)));
    pump(300);
    save_screen(view, offline ? "drive-taken-away.png" : "drive-plugged-in-again.png");
  }
  gtk_window_close(GTK_WINDOW(host->window()));
  for (int i = 0; i < 50 && host->window(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// One page of a PDF whose only ink is two lines of text near its top.
std::string text_pdf() {
  const std::string text = "BT /F1 28 Tf 56 730 Td (Statement of account) Tj ET\nBT /F1 28 Tf 56 690 Td (Year 2020) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// An index of one drive, "Papers", with a portrait photo and a PDF, their previews made.
std::shared_ptr<FixtureIndex> papers_index(const TempDir& dir) {
  fs::create_directories(dir.path() / "papers");
  fs::copy_file(fs::path(KV_TEST_DATA) / ".." / ".." / ".." / "semantic" / "tests" / "data" / "tall.png",
                dir.path() / "papers" / "portrait.png");
  index::testing::write_file(dir.path() / "papers" / "statement.pdf", text_pdf());
  return drive_index(dir, "Papers", true);
}

// The inspector's preview of a portrait photo and of a PDF page shows the whole picture
// in its proportions, letterboxed in its box, at 1,280 pixels and at the smallest width,
// in the light and the dark style (the pictures stay in tray/screenshots).
TEST(LibraryWindow, InspectorShowsTheWholePicture) {
  if (!in_each_theme("InspectorShowsTheWholePicture")) return;
  const char* theme = std::getenv("KV_LIBRARY_THEME");
  TempDir dir;
  auto open = papers_index(dir);
  ASSERT_NE(open, nullptr);
  auto opened = open_window(dir, open, 2);
  ASSERT_NE(opened, nullptr);
  GtkLibrary& host = *opened;
  WebKitWebView* view = host.web_view();
  ASSERT_TRUE(until(view, "window.library.state.items.every((it) => it.has_thumbnail)"))
      << evaluate(view, "JSON.stringify(window.library && window.library.state.items)");
  auto shots = fs::path(KV_BINARY_DIR) / "tray" / "screenshots";
  fs::create_directories(shots);
  gtk_window_move(GTK_WINDOW(host.window()), 0, 0);
  for (int width : {1280, int(kMinWidth)}) {
    gtk_window_resize(GTK_WINDOW(host.window()), width, 800);
    ASSERT_TRUE(until(view, "window.innerWidth === " + std::to_string(width))) << evaluate(view, "window.innerWidth");
    for (std::string name : {"portrait.png", "statement.pdf"}) {
      SCOPED_TRACE(name + " at " + std::to_string(width));
      evaluate(view, "window.library.select(window.library.state.items.findIndex((it) => it.name === '" + name +
                         "')); 1");
      // The photo's sharper picture replaces the first one: wait for the one that stays.
      ASSERT_TRUE(until(view, "(() => { const img = document.querySelector('.pv img'); return document.querySelector("
                              "'.i-name')?.textContent === '" + name + "' && !!img && img.complete && "
                              "img.naturalWidth > 0 && (" + (name == "portrait.png" ? "img.src.includes('px=1200')"
                                                                                   : "true") + "); })()"))
          << evaluate(view, "document.querySelector('#inspector-body').innerHTML");
      // Where the picture is drawn: its element's box, fitted as its object-fit says.
      EXPECT_EQ(evaluate(view, R"((() => {
        const img = document.querySelector('.pv img'), pv = document.querySelector('.pv').getBoundingClientRect();
        const r = img.getBoundingClientRect(), fit = getComputedStyle(img).objectFit;
        const nw = img.naturalWidth, nh = img.naturalHeight;
        const scale = { contain: Math.min(r.width / nw, r.height / nh), cover: Math.max(r.width / nw, r.height / nh),
          none: 1, 'scale-down': Math.min(1, r.width / nw, r.height / nh) }[fit];
        const w = scale === undefined ? r.width : nw * scale, h = scale === undefined ? r.height : nh * scale;
        const x = r.left + (r.width - w) / 2, y = r.top + (r.height - h) / 2;
        const out = [];
        if (!(nh > nw)) out.push('not upright ' + nw + 'x' + nh);
        if (Math.abs(w / h - nw / nh) > 0.02 * nw / nh) out.push('proportions ' + w + 'x' + h + ' of ' + nw + 'x' + nh);
        if (x < pv.left - 0.5 || y < pv.top - 0.5 || x + w > pv.right + 0.5 || y + h > pv.bottom + 0.5)
          out.push('cut: drawn ' + [x, y, w, h].map(Math.round) + ' in ' + [pv.left, pv.top, pv.width, pv.height].map(Math.round));
        if (h < pv.height - 1) out.push('shorter than its box: ' + h + ' of ' + pv.height);
        return out.join('; ');
      })())"),
                "");
      pump(300);
      std::string shot = "inspector-" + name.substr(0, name.find('.')) + "-" + std::to_string(width) + "-" +
                         (std::string(theme) == "Adwaita:dark" ? "dark" : "light") + ".png";
      (void)process::run({.program = "/usr/bin/import", .args = {"-window", "root", (shots / shot).string()},
                          .time_limit = std::chrono::milliseconds(30000)});
    }
  }
  gtk_window_close(GTK_WINDOW(host.window()));
  for (int i = 0; i < 50 && host.window(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// At the smallest width the window allows, in the light and the dark style, every control
// of the toolbar and the filter bar shows whole, the title keeps a readable width and
// the sidebar and inspector begin at the top
// (the pictures stay in tray/screenshots, for people to look at).
TEST(LibraryWindow, ToolbarsStayWholeAtTheSmallestWidth) {
  if (!in_each_theme("ToolbarsStayWholeAtTheSmallestWidth")) return;
  const char* theme = std::getenv("KV_LIBRARY_THEME");
  TempDir dir;
  auto opened = card_window(dir);
  ASSERT_NE(opened, nullptr);
  GtkLibrary& host = *opened;
  WebKitWebView* view = host.web_view();
  EXPECT_EQ(evaluate(view, "String(matchMedia('(prefers-color-scheme: dark)').matches)"),
            std::string(theme) == "Adwaita:dark" ? "true" : "false");
  const int smallest = int(kMinWidth);
  gtk_window_resize(GTK_WINDOW(host.window()), smallest, 600);
  ASSERT_TRUE(until(view, "window.innerWidth === " + std::to_string(smallest))) << evaluate(view, "window.innerWidth");
  until(view, "false", 5);  // the layout settles

  // Each control lies whole inside its bar, on the bar's first line for the toolbar.
  const std::string whole = R"((() => {
    const out = [];
    for (const bar of ['#toolbar', '#filterbar']) {
      const b = document.querySelector(bar).getBoundingClientRect();
      for (const e of document.querySelectorAll(bar + ' > *')) {
        if (e.classList.contains('spacer') || e.hidden || getComputedStyle(e).display === 'none') continue;
        const r = e.getBoundingClientRect();
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5 || r.width < 1)
          out.push(bar + ' ' + (e.id || e.className) + ' ' + Math.round(r.left) + '-' + Math.round(r.right) + ' of ' +
                   Math.round(b.left) + '-' + Math.round(b.right));
      }
    }
    // The sidebar and the inspector start at the top: no room kept for window buttons.
    for (const side of ['#nav', '#inspector-body']) {
      const top = document.querySelector(side).getBoundingClientRect().top;
      if (top > 1) out.push(side + ' starts at ' + top);
    }
    const title = document.querySelector('#title').getBoundingClientRect();
    if (title.width < 56) out.push('title ' + title.width);
    const count = document.querySelector('#count');
    if (count.getClientRects().length > 1 || count.scrollWidth > count.clientWidth + 1) out.push('count wraps');
    return out.join('; ');
  })())";
  EXPECT_EQ(evaluate(view, whole), "");

  // A picture of the window for people to look at.
  auto shots = fs::path(KV_BINARY_DIR) / "tray" / "screenshots";
  fs::create_directories(shots);
  std::string name = std::string("library-") + (std::string(theme) == "Adwaita:dark" ? "dark" : "light") + "-" +
                     std::to_string(smallest) + ".png";
  (void)process::run({.program = "/usr/bin/import", .args = {"-window", "root", (shots / name).string()},
                .time_limit = std::chrono::milliseconds(30000)});
  gtk_window_close(GTK_WINDOW(host.window()));
  for (int i = 0; i < 50 && host.window(); ++i) g_main_context_iteration(nullptr, FALSE);
}


// A hit's snippet shows the words it matched marked, never the index's "**" markers, in
// the grid's caption and in the inspector, which gives the size of a one-byte file as
// "1 byte"; at 1,280 pixels and at the smallest width (the pictures stay in
// tray/screenshots).
TEST(LibraryWindow, ASnippetShowsItsMatchedWordsMarked) {
  if (!in_own_x_server("ASnippetShowsItsMatchedWordsMarked")) return;
  TempDir dir;
  auto host = card_window(dir);
  ASSERT_NE(host, nullptr);
  WebKitWebView* view = host->web_view();
  // Snippets come from what the index read in a file (a page's text, words spoken); the
  // song's hit gets one here as the index cuts them.
  evaluate(view, R"((() => {
    const real = window.fetch;
    window.fetch = async (u, o) => {
      const r = await real(u, o);
      if (!String(u).includes('/api/search?q=song')) return r;
      const j = await r.json();
      j.hits = j.hits.map((it) => ({ ...it, snippet: '**INVOICE** 2024 Total due: 1,250 for **invoice** work…' }));
      return new Response(JSON.stringify(j), { status: r.status, headers: { 'content-type': 'application/json' } });
    };
    return 1;
  })())");
  evaluate(view, "window.library.search('song'); 1");
  ASSERT_TRUE(until(view, "document.querySelector('#count').textContent === '1 item' && "
                          "!!window.library.state.items[0].snippet"))
      << evaluate(view, "JSON.stringify(window.library.state.items)");
  const std::string quoted = "\u201cINVOICE 2024 Total due: 1,250 for invoice work\u2026\u201d";
  // The element's text and the words marked in it.
  auto shown = [&](const std::string& selector) {
    return evaluate(view, "(() => { const e = document.querySelector('" + selector + "'); return e ? e.textContent + "
                          "' | ' + [...e.querySelectorAll('mark')].map((m) => m.textContent).join(',') : 'none'; })()");
  };
  // The caption's one line holds the words that fit, cut after the last one with "…".
  const std::string caption = shown("#canvas .meta");
  EXPECT_EQ(caption.rfind("\u201cINVOICE 2024 ", 0), 0u) << caption;
  EXPECT_NE(caption.find("\u2026\u201d | INVOICE"), std::string::npos) << caption;
  evaluate(view, "window.library.select(0); 1");
  ASSERT_TRUE(until(view, "document.querySelectorAll('#inspector-body mark').length === 2"))
      << shown("#inspector-body");
  const std::string inspector = shown("#inspector-body");
  EXPECT_NE(inspector.find(quoted), std::string::npos) << inspector;
  EXPECT_NE(inspector.find(" | INVOICE,invoice"), std::string::npos) << inspector;
  EXPECT_EQ(inspector.find("**"), std::string::npos) << inspector;
  EXPECT_TRUE(until(view, "[...document.querySelectorAll('#inspector-body *')].some((e) => e.textContent === '1 byte')"))
      << inspector;
  gtk_window_move(GTK_WINDOW(host->window()), 0, 0);
  for (int width : {1280, int(kMinWidth)}) {
    gtk_window_resize(GTK_WINDOW(host->window()), width, 800);
    ASSERT_TRUE(until(view, "window.innerWidth === " + std::to_string(width))) << evaluate(view, "window.innerWidth");
    pump(500);
    save_screen(view, "snippet-marked-" + std::to_string(width) + ".png");
  }
  gtk_window_close(GTK_WINDOW(host->window()));
  for (int i = 0; i < 50 && host->window(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// Open and Reveal in Files, where nothing on the desktop opens the file or its folder, say
// so in plain words as the menu's Show in Files does; they showed GIO's own.
TEST(LibraryWindow, OpenAndRevealWithNothingToOpenThemSaySoPlainly) {
  if (!std::getenv("KV_LIBRARY_WINDOW_CHILD")) {
    // The system's data without its applications, and no session bus for a file manager.
    TempDir data;
    for (const char* kept : {"glib-2.0", "icons", "mime", "themes"})
      fs::create_directory_symlink(fs::path("/usr/share") / kept, data.path() / kept);
    in_own_x_server("OpenAndRevealWithNothingToOpenThemSaySoPlainly", "Adwaita", false, "1280x900",
                    {"XDG_DATA_DIRS=" + data.path().string(), "XDG_CURRENT_DESKTOP=",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (data.path() / "no-bus").string()});
    return;
  }
  TempDir dir;
  auto host = card_window(dir);
  ASSERT_NE(host, nullptr);
  WebKitWebView* view = host->web_view();
  evaluate(view, "window.library.search('song'); 1");
  ASSERT_TRUE(until(view, "document.querySelector('#count').textContent === '1 item' && "
                          "window.library.state.items[0].name === 'song.mp3'"));
  evaluate(view, "window.library.select(0); 1");
  ASSERT_TRUE(until(view, "window.library.state.sel === 0"));
  struct Case {
    const char* command;
    std::string toast;
  };
  const Case cases[] = {
      {"open", "Couldn't open \u201csong.mp3\u201d: no application is set up to open it"},
      {"reveal", "Couldn't show \u201csong.mp3\u201d in Files: no file manager is set up"},
  };
  for (const auto& c : cases) {
    evaluate(view, std::string("document.querySelector('#toast').textContent = ''; window.library.command('") +
                       c.command + "'); 1");
    EXPECT_TRUE(until(view, "document.querySelector('#toast').textContent !== ''"));
    EXPECT_EQ(evaluate(view, "document.querySelector('#toast').textContent"), c.toast) << c.command;
    pump(200);  // the page takes a command again only after a moment
  }
  gtk_window_close(GTK_WINDOW(host->window()));
  for (int i = 0; i < 50 && host->window(); ++i) g_main_context_iteration(nullptr, FALSE);
}

// A copy to the clipboard asked from another thread (the page's request pools) is made on
// the main loop's thread: taken in time, it is on the clipboard when its answer says ok;
// given up on the program's clock while the main loop was held, its answer says so and it
// is never made, not even once the loop runs again.
TEST(LibraryWindow, ACopyTheMainLoopDidntTakeInTimeIsNeverMade) {
  if (!in_own_x_server("ACopyTheMainLoopDidntTakeInTimeIsNeverMade")) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // This thread holds the main loop's context, as the program's main thread does.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  struct Case {
    const char* name;
    bool held;  // the main loop runs only once the asker has its answer
    std::optional<std::string> error;
    std::string on_clipboard;
  };
  const Case cases[] = {
      {"taken in time", false, std::nullopt, "copied"},
      {"held past the limit", true,
       "the program didn't take the copy to the clipboard within 5 s (a dialog may be waiting for an answer), so it "
       "was dropped",
       "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gtk_clipboard_set_text(clipboard, "before", -1);
    FakeClock clock;
    auto desktop = gio_desktop(clock);
    std::atomic<bool> answered{false};
    Status got = ok();
    std::thread asker([&] {
      got = desktop->copy_text("copied");
      answered = true;
    });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!answered && std::chrono::steady_clock::now() < guard) {
      if (c.held) {
        clock.advance(std::chrono::seconds(1));
      } else {
        g_main_context_iteration(nullptr, FALSE);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    asker.join();
    EXPECT_EQ(got.ok() ? std::nullopt : std::optional(got.error().to_string()), c.error);
    // The main loop runs again and comes to whatever was left for it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    EXPECT_EQ(std::string(text ? text : ""), c.on_clipboard);
    g_free(text);
  }
  g_main_context_release(nullptr);
}

// The file chooser panel on the screen, if one is.
GtkWidget* shown_file_chooser() {
  GtkWidget* w = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* t = all; t; t = t->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data))) w = GTK_WIDGET(t->data);
  g_list_free(all);
  return w;
}

// The first GtkTreeView inside `w`.
GtkWidget* tree_view_in(GtkWidget* w) {
  if (GTK_IS_TREE_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = tree_view_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The panel's line that starts with `start` while it shows.
std::string line_of(GtkWidget* panel, const std::string& start) {
  std::string line = "(no line)";
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* in) {
    const char* text = GTK_IS_LABEL(in) && gtk_widget_get_visible(in) ? gtk_label_get_text(GTK_LABEL(in)) : nullptr;
    if (text && std::string(text).starts_with(start)) line = text;
    if (!GTK_IS_CONTAINER(in)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(in));
    for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
    g_list_free(children);
  };
  walk(panel);
  return line;
}

// The panel's line that says what it will share.
std::string chosen_line(GtkWidget* panel) { return line_of(panel, "Chosen:"); }

// Presses `sym`, with Shift or Ctrl held when asked, through the X server.
void x_key(Display* d, KeySym sym, KeySym held = NoSymbol) {
  if (held != NoSymbol) XTestFakeKeyEvent(d, XKeysymToKeycode(d, held), 1, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 1, CurrentTime);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), 0, CurrentTime);
  if (held != NoSymbol) XTestFakeKeyEvent(d, XKeysymToKeycode(d, held), 0, CurrentTime);
  XFlush(d);
}

// Types `text` (printable ASCII, whose keysyms are its characters) as a keyboard would.
void x_type(Display* d, const std::string& text) {
  for (char c : text) {
    const bool shifted = std::isupper(static_cast<unsigned char>(c)) || std::strchr("_~!@#$%^&*()+{}|:\"<>?", c);
    x_key(d, static_cast<KeySym>(std::tolower(static_cast<unsigned char>(c))), shifted ? XK_Shift_L : NoSymbol);
  }
}

// The part of the screen the desktop's panels leave to windows.
GdkRectangle work_area() {
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  return area;
}

// What of `panel` the work area doesn't show whole: the panel itself with its window
// manager's frame, its buttons and the popup beside them, each named with where it lies
// ("" when all show).
std::string off_screen(GtkWidget* panel) {
  const GdkRectangle area = work_area();
  int px = 0, py = 0;
  gdk_window_get_origin(gtk_widget_get_window(panel), &px, &py);
  std::string out;
  auto check = [&](const std::string& name, int x, int y, int w, int h) {
    if (x < area.x || y < area.y || x + w > area.x + area.width || y + h > area.y + area.height || w < 1 || h < 1)
      out += name + " at " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
             std::to_string(h) + " in " + std::to_string(area.width) + "x" + std::to_string(area.height) + " at " +
             std::to_string(area.x) + "," + std::to_string(area.y) + "; ";
  };
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(panel), &frame);
  check("the panel", frame.x, frame.y, frame.width, frame.height);
  std::set<std::string> seen;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* in) {
    const char* label = GTK_IS_BUTTON(in) ? gtk_button_get_label(GTK_BUTTON(in)) : nullptr;
    gchar* row = GTK_IS_COMBO_BOX_TEXT(in) ? gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(in)) : nullptr;
    std::string name = label ? label : row && std::string(row) == "7 days" ? "the popup" : "";
    g_free(row);
    if (name == "Create Link" || name == "Cancel" || name == "Choose This Folder" || name == "the popup") {
      seen.insert(name);
      int x = 0, y = 0;
      if (!gtk_widget_is_visible(in) || !gtk_widget_get_mapped(in) ||
          !gtk_widget_translate_coordinates(in, panel, 0, 0, &x, &y))
        out += name + " not shown; ";
      else
        check(name, px + x, py + y, gtk_widget_get_allocated_width(in), gtk_widget_get_allocated_height(in));
    }
    if (!GTK_IS_CONTAINER(in)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(in));
    for (GList* c = children; c; c = c->next) walk(GTK_WIDGET(c->data));
    g_list_free(children);
  };
  walk(panel);
  if (seen.size() != 4) out += "only " + std::to_string(seen.size()) + " of its 4 controls found; ";
  return out;
}

// Starts a desktop's panel 32 pixels high along the top of the screen, which the window
// manager leaves out of the work area; gives it once the work area has shrunk.
GtkWidget* start_top_panel() {
  GtkWidget* bar = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_type_hint(GTK_WINDOW(bar), GDK_WINDOW_TYPE_HINT_DOCK);
  const int width = gdk_window_get_width(gdk_get_default_root_window());
  gtk_window_set_default_size(GTK_WINDOW(bar), width, 32);
  gtk_window_move(GTK_WINDOW(bar), 0, 0);
  gtk_widget_realize(bar);
  // left, right, top, bottom, then each side's start and end.
  const gulong strut[12] = {0, 0, 32, 0, 0, 0, 0, 0, 0, gulong(width - 1), 0, 0};
  gdk_property_change(gtk_widget_get_window(bar), gdk_atom_intern("_NET_WM_STRUT_PARTIAL", FALSE),
                      gdk_atom_intern("CARDINAL", FALSE), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(bar);
  EXPECT_TRUE(until_true([] { return work_area().y == 32; })) << work_area().y;
  return bar;
}

// A share panel shares the location its user typed (Ctrl+L, a path, Enter), else what the
// user picked, else the folder it shows; its "Chosen:" line says which. Going into a folder
// from the list (which has the focus then), GTK selects the folder's first row by itself:
// "Create Link" still shares the folder, never that file. A file picked with a key is
// shared, and "Choose This Folder" goes back to the folder. What can't be shared isn't
// offered, and when taken leaves the panel open with the reason. On screens 1,280 and 760 pixels
// wide, and on 1,280 by 800 beside a 32-pixel panel under a window manager, the panel fits
// the work area with all its buttons (the pictures stay in tray/screenshots).
TEST(LibraryWindow, TheSharePanelSharesTheFolderItShowsUnlessAFileIsPicked) {
  const char* width = std::getenv("KV_PANEL_WIDTH");
  if (!width) {
    for (const auto& [w, screen] :
         {std::pair{"1280", "1280x800"}, std::pair{"760", "760x600"}, std::pair{"1280-beside-a-panel", "1280x800"}}) {
      SCOPED_TRACE(screen);
      setenv("KV_PANEL_WIDTH", w, 1);
      in_own_x_server("TheSharePanelSharesTheFolderItShowsUnlessAFileIsPicked", "Adwaita", false, screen);
      unsetenv("KV_PANEL_WIDTH");
    }
    return;
  }
  ASSERT_TRUE(platform::ui::gtk_ready().ok());
  GPid wm = 0;
  GtkWidget* top_panel = nullptr;
  if (std::string(width) == "1280-beside-a-panel") {
    wm = start_window_manager();
    ASSERT_NE(wm, 0);
    top_panel = start_top_panel();
  }
  std::shared_ptr<void> stop_desktop(nullptr, [&](void*) {
    if (top_panel) gtk_widget_destroy(top_panel);
    if (wm) {
      kill(wm, SIGTERM);
      g_spawn_close_pid(wm);
    }
  });
  TempDir dir;
  const fs::path documents = dir.path() / "Documents", scans = documents / "Scans", taxes = documents / "Taxes";
  index::testing::write_file(scans / "a-receipt.jpg", "x");
  index::testing::write_file(scans / "b-invoice.pdf", "x");
  index::testing::write_file(taxes / "2020.pdf", "x");
  platform::ui::Dialog panel;
  panel.kind = platform::ui::Dialog::Kind::ChooseItem;
  panel.message = "Choose a file or folder on one of your drives. Anyone with its link can download it until the link "
                  "turns off.";
  panel.buttons = {"Create Link", "Cancel"};
  panel.start_folder = documents;
  panel.popup_label = "Link works for:";
  panel.popup_rows = {"1 day", "7 days", "30 days"};
  panel.popup_selected = 1;

  Display* d = x_display();
  struct Case {
    const char* name;
    std::function<void(GtkWidget* panel)> then;  // after the folder opened, before "Create Link"
    std::optional<fs::path> want;                // none: the file the key picked there
  };
  const std::vector<Case> cases = {
      {"into a folder", [](GtkWidget*) {}, scans},
      // The path of another folder typed in the location field, then Enter.
      {"a typed location",
       [&](GtkWidget* w) {
         x_key(d, XK_l, XK_Control_L);
         pump(300);
         x_type(d, taxes.string());
         EXPECT_TRUE(until_true([&] { return chosen_line(w) == "Chosen: \u201cTaxes\u201d"; })) << chosen_line(w);
         save_screen(nullptr, std::string("share-panel-typed-") + std::getenv("KV_PANEL_WIDTH") + ".png");
         x_key(d, XK_Return);
       },
       taxes},
      // The same path put in the field without a key (as an assistive tool sets it): GTK
      // selects its row by itself a moment later, and the field still names what is shared.
      {"a location set in the field",
       [&](GtkWidget* w) {
         x_key(d, XK_l, XK_Control_L);
         GtkWidget* field = nullptr;
         until_true([&] {
           field = gtk_window_get_focus(GTK_WINDOW(w));
           return field && GTK_IS_ENTRY(field);
         });
         ASSERT_TRUE(field && GTK_IS_ENTRY(field));
         gtk_entry_set_text(GTK_ENTRY(field), taxes.c_str());
         pump(1500);
         EXPECT_EQ(chosen_line(w), "Chosen: \u201cTaxes\u201d");
         x_key(d, XK_Return);
       },
       taxes},
      {"a file picked", [&](GtkWidget*) { x_key(d, XK_Down); }, std::nullopt},
      {"picked, then the folder",
       [&](GtkWidget* w) {
         x_key(d, XK_Down);
         until_true([&] {
           gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(w));
           g_free(f);
           return f != nullptr;
         });
         std::function<GtkWidget*(GtkWidget*)> button = [&](GtkWidget* in) -> GtkWidget* {
           if (GTK_IS_BUTTON(in) && gtk_button_get_label(GTK_BUTTON(in)) &&
               std::string(gtk_button_get_label(GTK_BUTTON(in))) == "Choose This Folder")
             return in;
           if (!GTK_IS_CONTAINER(in)) return nullptr;
           GList* children = gtk_container_get_children(GTK_CONTAINER(in));
           GtkWidget* found = nullptr;
           for (GList* c = children; c && !found; c = c->next) found = button(GTK_WIDGET(c->data));
           g_list_free(children);
           return found;
         };
         GtkWidget* folder = button(w);
         ASSERT_NE(folder, nullptr);
         gtk_button_clicked(GTK_BUTTON(folder));
       },
       scans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's part, run from the panel's own loop.
    struct Driver {
      const Case* c;
      const fs::path* scans;
      Display* d;
      bool done = false;
      std::string failed;
    } driver{&c, &scans, d};
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* dr = static_cast<Driver*>(data);
      GtkWidget* w = shown_file_chooser();
      if (!w) return G_SOURCE_CONTINUE;
      // The list has the focus, as after a click on a row, and the panel the keyboard (once a
      // window manager has put it on the screen).
      until_true([&] { return gdk_window_is_viewable(gtk_widget_get_window(w)); });
      gdk_x11_display_error_trap_push(gdk_display_get_default());
      XSetInputFocus(dr->d, gdk_x11_window_get_xid(gtk_widget_get_window(w)), RevertToParent, CurrentTime);
      gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
      gtk_window_present(GTK_WINDOW(w));
      GtkWidget* list = tree_view_in(w);
      if (!list) {
        dr->failed = "no list in the panel";
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
        dr->done = true;
        return G_SOURCE_REMOVE;
      }
      gtk_widget_grab_focus(list);
      until_true([&] { return gtk_widget_has_focus(list); });
      int selected = 0;
      gulong counting = g_signal_connect(w, "selection-changed", G_CALLBACK(+[](GtkFileChooser*, gpointer n) {
                                           ++*static_cast<int*>(n);
                                         }),
                                         &selected);
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), dr->scans->c_str());
      // The folder has opened once its rows are listed (GTK selects the first then).
      if (!until_true([&] {
            GtkTreeModel* rows = gtk_tree_view_get_model(GTK_TREE_VIEW(list));
            return selected > 0 && rows && gtk_tree_model_iter_n_children(rows, nullptr) == 2;
          }))
        dr->failed = "the folder's rows never came";
      g_signal_handler_disconnect(w, counting);
      pump(300);
      dr->c->then(w);
      pump(300);
      if (std::string(dr->c->name) == "into a folder") {
        dr->failed += off_screen(w);
        save_screen(nullptr, std::string("share-panel-") + std::getenv("KV_PANEL_WIDTH") + ".png");
      }
      gtk_dialog_response(GTK_DIALOG(w), 1000);  // "Create Link"
      dr->done = true;
      return G_SOURCE_REMOVE;
    }, &driver);
    auto answer = platform::ui::gtk_dialogs()->show(panel);
    EXPECT_TRUE(driver.done);
    EXPECT_EQ(driver.failed, "");
    EXPECT_EQ(answer.button, 0u);
    if (c.want) {
      EXPECT_EQ(answer.path, *c.want);
    } else {
      ASSERT_TRUE(answer.path);
      EXPECT_EQ(answer.path->parent_path(), scans);
    }
  }

  // With no folder to start in, the panel lists recent files: nothing is chosen, and
  // "Create Link" waits for a pick.
  platform::ui::Dialog recent = panel;
  recent.start_folder.reset();
  struct Look {
    std::string chosen = "(no line)";
    bool create = true;
    bool done = false;
  } look;
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* l = static_cast<Look*>(data);
    GtkWidget* w = shown_file_chooser();
    if (!w) return G_SOURCE_CONTINUE;
    pump(300);
    l->chosen = chosen_line(w);
    l->create = gtk_widget_get_sensitive(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), 1000));
    gtk_dialog_response(GTK_DIALOG(w), 1001);  // "Cancel"
    l->done = true;
    return G_SOURCE_REMOVE;
  }, &look);
  auto answer = platform::ui::gtk_dialogs()->show(recent);
  EXPECT_TRUE(look.done);
  EXPECT_EQ(look.chosen, "Chosen: nothing yet");
  EXPECT_FALSE(look.create);
  EXPECT_EQ(answer.button, 1u);

  // A panel that opens where nothing can be shared (a drive's root, say) offers nothing
  // there: its line below says why, and "Create Link" waits. Taken all the same (as a
  // double click may), the panel stays open with the reason; a folder gone into then is
  // shared.
  const std::string why = "A whole drive can't be shared, only a file or folder on it.";
  platform::ui::Dialog guarded = panel;
  guarded.refuse = [&](const fs::path& item) -> std::optional<std::string> {
    return item == documents ? std::optional<std::string>(why) : std::nullopt;
  };
  struct Refusal {
    const fs::path* scans;
    std::string why;
    int stage = 0;
    std::string chosen, reason, reason_after, chosen_after;
    bool create = true, open_after = false;
  } refusal{&scans, why};
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* r = static_cast<Refusal*>(data);
    GtkWidget* w = shown_file_chooser();
    if (!w) return G_SOURCE_CONTINUE;
    pump(300);
    if (r->stage++ == 0) {
      r->chosen = chosen_line(w);
      r->reason = line_of(w, r->why);
      r->create = gtk_widget_get_sensitive(gtk_dialog_get_widget_for_response(GTK_DIALOG(w), 1000));
      save_screen(nullptr, std::string("share-panel-refused-") + std::getenv("KV_PANEL_WIDTH") + ".png");
      gtk_dialog_response(GTK_DIALOG(w), 1000);  // "Create Link"
      return G_SOURCE_CONTINUE;
    }
    r->open_after = true;
    r->reason_after = line_of(w, r->why);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), r->scans->c_str());
    until_true([&] { return chosen_line(w) == "Chosen: this folder, \u201cScans\u201d"; });
    r->chosen_after = chosen_line(w);
    gtk_dialog_response(GTK_DIALOG(w), 1000);
    return G_SOURCE_REMOVE;
  }, &refusal);
  answer = platform::ui::gtk_dialogs()->show(guarded);
  EXPECT_EQ(refusal.chosen, "Chosen: nothing yet");
  EXPECT_EQ(refusal.reason, why);
  EXPECT_FALSE(refusal.create);
  EXPECT_TRUE(refusal.open_after);
  EXPECT_EQ(refusal.reason_after, why);
  EXPECT_EQ(refusal.chosen_after, "Chosen: this folder, \u201cScans\u201d");
  EXPECT_EQ(answer.button, 0u);
  EXPECT_EQ(answer.path, scans);
}

}  // namespace
}  // namespace kv::library
