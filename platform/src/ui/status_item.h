#pragma once
// The status item (menu-bar icon with its menu). The program builds a Menu and hands
// it to a backend; the headless backend only keeps it, for the control socket.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/error.h"
#include "platform/src/ui/menu_model.h"

namespace kv::platform::ui {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Installs a new menu; `notice` is the notice line it shows in place of its title.
  virtual void set_menu(Menu menu, std::optional<std::string> notice) = 0;
  // Whether a panel of the desktop shows the icon; none for an item kept off the desktop.
  virtual std::optional<bool> on_a_panel() const { return std::nullopt; }
};

// What the control socket reads: the current menu, tooltip and notice, or nothing
// while no status item exists. Written on the main thread, read from any.
class ShownMenu {
 public:
  struct Snapshot {
    Menu menu;
    std::string tooltip;
    std::optional<std::string> notice;
  };

  void show(Snapshot snapshot);
  void set_menu(Menu menu, std::optional<std::string> notice);
  void clear();
  std::optional<Snapshot> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Snapshot> current_;
};

// The headless backend: keeps the item's menu in a ShownMenu; gone from there when dropped.
class HeadlessStatusItem final : public StatusItem {
 public:
  HeadlessStatusItem(std::shared_ptr<ShownMenu> shown, Icon icon, std::string tooltip, Menu menu,
                     std::optional<std::string> notice);
  ~HeadlessStatusItem() override;
  void set_menu(Menu menu, std::optional<std::string> notice) override;
  const Icon& icon() const { return icon_; }

 private:
  std::shared_ptr<ShownMenu> shown_;
  Icon icon_;
};

}  // namespace kv::platform::ui
