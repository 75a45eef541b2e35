/*
 * Keeps what the headless item shows in a ShownMenu shared with its readers. The constructor
 * publishes a full snapshot, set_menu() replaces menu and notice but keeps the tooltip, and the
 * destructor clears it, each step under the mutex.
 */
#include "platform/src/ui/status_item.h"

namespace kv::platform::ui {

void ShownMenu::show(Snapshot snapshot) {
  std::lock_guard lock(mu_);
  current_ = std::move(snapshot);
}

void ShownMenu::set_menu(Menu menu, std::optional<std::string> notice) {
  std::lock_guard lock(mu_);
  // After clear() a late menu is dropped: there is no tooltip left to pair it with.
  if (!current_) return;
  current_->menu = std::move(menu);
  current_->notice = std::move(notice);
}

void ShownMenu::clear() {
  std::lock_guard lock(mu_);
  current_.reset();
}

std::optional<ShownMenu::Snapshot> ShownMenu::get() const {
  std::lock_guard lock(mu_);
  return current_;
}

HeadlessStatusItem::HeadlessStatusItem(std::shared_ptr<ShownMenu> shown, Icon icon, std::string tooltip, Menu menu,
                                       std::optional<std::string> notice)
    : shown_(std::move(shown)), icon_(std::move(icon)) {
  shown_->show({std::move(menu), std::move(tooltip), std::move(notice)});
}

// Clears whatever is shown, even a snapshot published since by another item on the same ShownMenu.
HeadlessStatusItem::~HeadlessStatusItem() { shown_->clear(); }

void HeadlessStatusItem::set_menu(Menu menu, std::optional<std::string> notice) {
  shown_->set_menu(std::move(menu), std::move(notice));
}

}  // namespace kv::platform::ui
