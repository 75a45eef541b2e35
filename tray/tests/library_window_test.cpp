// The real Library window under Xvfb: it opens, loads the web app from the "tarvolk"
// scheme, runs one search, passes page messages on, refuses to leave its scheme, and
// closes cleanly, saving its place.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>

#include "core/src/process.h"
#include "index/src/index.h"
#include "index/tests/test_util.h"
#include "tray/src/library/desktop_gio.h"
#include "tray/src/library/gtk_library.h"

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

// Evaluates `script` in the page and gives its value as text (runs the main loop).
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Wait {
    GMainLoop* loop;
    std::string value;
  } wait{g_main_loop_new(nullptr, FALSE), {}};
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v) {
          char* s = jsc_value_to_string(v);
          w->value = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        g_main_loop_quit(w->loop);
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  return wait.value;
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

TEST(LibraryWindow, OpensSearchesAndClosesUnderXvfb) {
  if (!std::getenv("KV_LIBRARY_WINDOW_CHILD")) {
    // Runs this test again in a virtual X server of its own.
    TempDir home;
    auto out = process::run(process::Command{
        "/usr/bin/xvfb-run",
        {"-a", "-s", "-screen 0 1280x900x24", fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=LibraryWindow.OpensSearchesAndClosesUnderXvfb"},
        std::nullopt,
        std::chrono::milliseconds(240000),
        {"KV_LIBRARY_WINDOW_CHILD=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1",
         "ASAN_OPTIONS=detect_leaks=0", "HOME=" + home.path().string(),
         "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (home.path() / "config").string()}});
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test."), std::string::npos) << out->out;
    return;
  }

  TempDir dir;
  for (int i = 0; i < 12; ++i) index::testing::write_file(dir.path() / "card" / ("clip_" + std::to_string(i) + ".mov"), "x");
  index::testing::write_file(dir.path() / "card" / "song.mp3", "x");
  index::Drive card;
  card.name = "Card";
  card.mount_point = dir.path() / "card";
  card.volume_id = "UUID-CARD";
  card.total_bytes = 1000;
  card.external = true;
  auto idx = index::Index::open(dir.path() / "index", [card] { return std::vector<index::Drive>{card}; });
  ASSERT_TRUE(idx.ok()) << idx.error().to_string();
  (*idx)->set_require_mount_roots(false);
  index::PassOptions opts;
  opts.background = false;
  index::ScanControl control;
  ASSERT_TRUE((*idx)->scan(card, opts, control).ok());
  auto open = std::make_shared<FixtureIndex>();
  open->idx = *idx;

  fs::create_directories(dir.path() / "config");
  std::vector<std::string> messages;
  bool quit = false;
  GtkLibrary host([&](LibraryEvent e) { messages.push_back(std::get<LibraryMessage>(e).json); },
                  [&] { quit = true; }, [&] { return std::optional<fs::path>(dir.path() / "config"); }, gio_desktop());
  host.handle(std::nullopt, open, {});
  ASSERT_NE(host.web_view(), nullptr);
  WebKitWebView* view = host.web_view();

  ASSERT_TRUE(until(view, "!!(window.library && window.library.state.items.length === 13)"))
      << evaluate(view, "document.body.innerText");
  EXPECT_EQ(evaluate(view, "document.querySelector('#index-line').textContent"), "13 files on 1 drive");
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

}  // namespace
}  // namespace kv::library
