#pragma once
// The desktop backends of the status item and the dialogs: a tray icon through
// libayatana-appindicator with a GTK menu, and GTK modal dialogs. Both need GTK to be
// initialised on the main thread (`gtk_ready`).

#include <functional>
#include <memory>
#include <string>

#include "core/src/error.h"
#include "platform/src/ui/desktop.h"
#include "platform/src/ui/dialogs.h"
#include "platform/src/ui/status_item.h"

typedef struct _GtkWidget GtkWidget;

namespace kv::platform::ui {

// Initialises GTK once; fails when no display can be opened.
Status gtk_ready();

// Modal GTK dialogs on the main thread.
std::shared_ptr<Dialogs> gtk_dialogs();

// A GTK menu that shows a Menu and is kept up to date in place. An item keeps its widget
// for as long as an item with its id (what it does, and to what) stays in its place among
// the others, and only what changed on it is changed; every other item gets a new widget,
// so a widget (and the number a panel knows it by) never comes to mean another item.
// `chosen` gets the id of every enabled item the user activates. Main thread only.
class LiveMenu {
 public:
  explicit LiveMenu(std::function<void(const std::string&)> chosen);
  ~LiveMenu();
  LiveMenu(const LiveMenu&) = delete;
  LiveMenu& operator=(const LiveMenu&) = delete;
  void show(const Menu& menu);
  // The GtkMenu, held for the LiveMenu's whole life and destroyed with it.
  GtkWidget* widget() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A tray icon with the menu. `chosen` gets the id of every item the user activates. It
// is on a panel while a notifier host has it, or a system tray (XEmbed) holds the icon
// the library falls back to. The icon's pixels are written as a PNG into `icon_dir`
// (a private folder).
Result<std::unique_ptr<StatusItem>> tray_status_item(const std::string& id, Icon icon, const std::string& tooltip,
                                                     Menu menu, const std::filesystem::path& icon_dir,
                                                     std::function<void(const std::string&)> chosen);

// The desktop with GTK's clipboard (opens and reveals as gio_desktop).
std::shared_ptr<HeadlessDesktop> gtk_desktop();

}  // namespace kv::platform::ui
