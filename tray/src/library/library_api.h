#pragma once
// What the application shell uses of the Library window host: building it with its two
// callbacks, handing it Library events and menu choices. The shell calls only this.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "index/src/indexer_api.h"
#include "platform/src/ui/menu_model.h"

namespace kv::library {

// What the Library window asks the loop to deliver back to it on the main thread.
struct LibraryOpen {};
struct LibraryMessage {
  std::string json;  // a page message that needs the main thread
};
using LibraryEvent = std::variant<LibraryOpen, LibraryMessage>;

// Reads the indexer's status (nothing while no indexer runs).
using StatusSource = std::function<std::optional<index::IndexerStatus>()>;

class Library {
 public:
  virtual ~Library() = default;
  // No event or Open: opens the window or brings it forward; a Message is a page message.
  virtual void handle(std::optional<LibraryEvent> event, std::shared_ptr<index::OpenIndex> index,
                      StatusSource status) = 0;
  // True when the id belongs to the Library window's menus (and performs it).
  virtual bool handle_menu(const std::string& id) = 0;
  // A drive was plugged in or taken away: an open window shows it at once.
  virtual void drives_changed() = 0;
  // Where no panel shows the status item, its menu is reached from the window's menu bar
  // and what it has to say shows in the window: the menu as it is now, with its lines
  // (its notice, then what it says of state files kept aside or left unread), each time
  // it changes; none takes them away again.
  virtual void show_status_menu(std::optional<platform::ui::Menu> menu, std::vector<std::string> lines) = 0;
  // Whether the window is open now.
  virtual bool is_open() const = 0;
};

// `events` may be called from any thread; `quit` asks the program to quit; `choose` takes
// the id of a status-menu item chosen in the window.
using LibraryFactory = std::function<std::unique_ptr<Library>(
    std::function<void(LibraryEvent)> events, std::function<void()> quit, std::function<void(std::string)> choose)>;

}  // namespace kv::library
