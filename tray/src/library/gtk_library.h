#pragma once
// The Library window on Linux: a GTK window holding one WebKitGTK web view that loads
// the web app from the "tarvolk" scheme, with its menu bar, context menus, page
// messages, saved place and drag-out of files. Main thread only.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/clock.h"
#include "library/src/api.h"
#include "library/src/serve.h"
#include "library/src/window_model.h"
#include "platform/src/gtk/gtk_ui.h"
#include "tray/src/library/library_api.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kv::library {

using ConfigDir = std::function<std::optional<std::filesystem::path>()>;

// Where no panel shows the status item: the title of its menu in the window's menu bar, and
// the line under the menu bar that says so until the user closes it.
inline constexpr const char* kStatusMenuTitle = "Status";
inline constexpr const char* kNoPanelLine =
    "No panel on this desktop shows Kelvarun’s icon: its menu is “Status” in the menu bar above. "
    "Closed, this window comes back when Kelvarun is started again.";

class GtkLibrary final : public Library {
 public:
  GtkLibrary(std::function<void(LibraryEvent)> events, std::function<void()> quit,
             std::function<void(std::string)> choose, ConfigDir config, std::shared_ptr<api::Desktop> desktop);
  ~GtkLibrary() override;

  void handle(std::optional<LibraryEvent> event, std::shared_ptr<index::OpenIndex> index, StatusSource status) override;
  bool handle_menu(const std::string& id) override;
  void drives_changed() override;
  void show_status_menu(std::optional<platform::ui::Menu> menu, std::vector<std::string> lines) override;
  bool is_open() const override { return window_ != nullptr; }

  // The open window and its web view (none while closed).
  GtkWidget* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::shared_ptr<api::Api>& data_api() const { return api_; }

  // Called by the window system's signals.
  void closing();
  void save_geometry();
  void page_message(const std::string& text);
  // The close button of the notice bar: its line goes until another comes.
  void dismiss_notice();
  void window_state(bool iconified, bool fullscreen) {
    iconified_ = iconified;
    fullscreen_ = fullscreen;
  }
  void serve(void* request);
  void drag_data(void* selection);
  // Every button press and release in the web view: the left press is kept until its
  // release (a drag of a file or of the window starts from it), the latest press of any
  // button until the next (a menu opens where it was).
  void pressed(void* event);

 private:
  void open(std::shared_ptr<index::OpenIndex> index, StatusSource status);
  void build_window();
  void show_file_menu(const PageMessage& m);
  void track(const std::string& id, Command command) { commands_[id] = std::move(command); }
  void run_script(const std::string& script);
  void forget_presses();
  void show_about();
  // Names the View menu's inspector item after what choosing it does, once the page said
  // whether its inspector shows.
  void name_inspector_item();
  void start_drag(const std::filesystem::path& path, const std::optional<std::string>& preview);
  // While the window is open, a change the index finished to what views show reaches the
  // page within a second: it is told to read the status now (its own look comes every 4 s).
  void watch_index();
  void stop_watching_index();
  // Brings the open window's status menu and notice bar up to what was shown last.
  void place_status_menu();
  void drop_status_menu();

  std::function<void(LibraryEvent)> events_;
  std::function<void()> quit_;
  std::function<void(std::string)> choose_;
  ConfigDir config_;
  std::shared_ptr<api::Desktop> desktop_;
  std::shared_ptr<api::Api> api_;
  std::optional<Workers> workers_;
  std::map<std::string, Command> commands_;
  std::vector<std::string> context_ids_;
  uint64_t next_menu_id_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* drag_source_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* inspector_item_ = nullptr;
  // The status menu where no panel shows it: what it holds, and its place in the open
  // window's menu bar; the notice bar under the menu bar, the lines it shows and those
  // the user closed (each until it goes from the menu).
  std::optional<platform::ui::Menu> status_menu_;
  std::vector<std::string> status_lines_;
  std::vector<std::string> shown_lines_;
  std::unique_ptr<platform::ui::LiveMenu> live_menu_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* status_title_ = nullptr;
  GtkWidget* notice_bar_ = nullptr;
  GtkWidget* notice_label_ = nullptr;
  std::set<std::string> dismissed_;
  std::string drag_uri_;
  void* press_ = nullptr;       // GdkEvent*
  void* last_press_ = nullptr;  // GdkEvent*
  bool iconified_ = false, fullscreen_ = false;
  unsigned index_watch_ = 0;  // GLib source id
  uint64_t shown_version_ = 0;
};

// The factory `kelvarun` builds its Library host with; its desktop actions wait on `clock`
// (the program's), which must outlive the hosts it makes.
LibraryFactory gtk_library_factory(ConfigDir config, Clock& clock);

}  // namespace kv::library
