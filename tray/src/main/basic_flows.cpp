/*
 * Turns the App's state into the status menu, runs the entry the user picks, and applies finished
 * background work to that state. build_menu must run before handle_menu, because it fills the
 * action table that handle_menu searches. Pairing and mounting go round in a loop: a paired
 * computer is listed as connecting, a coroutine mounts it and posts ev::Mounted, and handle_event
 * finds the entry again by key and records the outcome. Accounts and downloads have no saved
 * records here, so their loaders return nothing.
 */
#include "tray/src/main/basic_flows.h"

#include "core/src/format.h"
#include "core/src/unicode.h"
#include "tray/src/main/app.h"
#include "tray/src/main/share_flows.h"

namespace kv::shell {

namespace {

using platform::ui::MenuBuilder;
using platform::ui::MenuItem;

class BasicFlows final : public Flows {
 public:
  explicit BasicFlows(std::shared_ptr<mount::Mounts> mounts) : mounts_(std::move(mounts)) {}

  // Rebuilds the menu from nothing. The action table is cleared first, so an id that isn't
  // registered again below stops working.
  platform::ui::Menu build_menu(App& app) override {
    app.menu_actions.clear();
    app.menu_built = app.clock().now();
    app.shown_download_lines = download_lines(app);
    using B = MenuBuilder;
    platform::ui::Menu menu;
    auto& items = menu.items;
    // Adds a clickable entry. The id is copied into the table before the item is moved into the
    // menu; the other order would read a moved-from id.
    auto action = [&](MenuItem item, std::function<void(App&)> act) {
      app.menu_actions[item.id] = std::move(act);
      items.push_back(std::move(item));
    };

    // A current notice takes the heading's place instead of adding a line.
    items.push_back(B::info("heading", app.notice ? app.notice->text : "Kelvarun \u2014 " + format::counted(app.drives.size(), "drive", "drives")));
    items.push_back(MenuBuilder::separator());
    action(B::item("library", "Library\u2026", true, platform::ui::Accelerator{"meta", "L"}),
           [](App& a) { a.proxy.post(ev::Library{}); });
    items.push_back(MenuBuilder::separator());
    for (const auto& drive : app.drives) {
      std::string title = drive.name + " \u2014 " + format::bytes(drive.available_bytes) + " free of " +
                          format::bytes(drive.total_bytes);
      if (drive.protocol) title += " \u00b7 " + *drive.protocol;
      if (drive.read_only) title += " \u00b7 read-only";
      if (app.share_status.is_shared(drive.mount_point)) title += " \u00b7 Shared";
      items.push_back(B::info("drive/" + drive.mount_point.string(), title));
    }
    items.push_back(MenuBuilder::separator());
    items.push_back(B::info("other-computers", "Other computers:"));
    for (const auto& computer : app.computers) {
      const char* word = computer.state == MountStateKind::Connecting ? "Connecting\u2026"
                         : computer.state == MountStateKind::Mounted  ? "Connected"
                                                                      : "Offline";
      std::string id = "computer/";
      // The dot after each byte keeps ids distinct: bytes 1, 23 give "1.23." and bytes 12, 3 give
      // "12.3.", where plain digits would give "123" for both.
      for (uint8_t byte : computer.saved.key) id += std::to_string(byte) + ".";
      items.push_back(B::info(id, unicode::peer_words(computer.saved.name, 40) + " \u2014 " + word));
    }
    items.push_back(MenuBuilder::separator());
    items.push_back(B::info("your-devices", "Your devices (access from anywhere):"));
    if (app.server) {
      bool any = false;
      for (const auto& [key, device] : app.devices) {
        // Companions are left out and don't set `any`, so a list holding only companions still
        // shows "No devices yet".
        if (device.companion_of) continue;
        std::string id = "device/";
        for (uint8_t byte : key) id += std::to_string(byte) + ".";
        items.push_back(B::info(id, device.name));
        any = true;
      }
      if (!any) items.push_back(B::info("no-devices", "No devices yet"));
    } else {
      items.push_back(B::info("no-remote-access", "Remote access couldn't start"));
    }
    items.push_back(B::info("index-status", app.index_text));
    action(B::item("update-index", "Update Search Index Now", app.index != nullptr), [](App& a) { a.update_index(); });
    items.push_back(MenuBuilder::separator());
    action(B::item("refresh", "Refresh"), [](App& a) { a.refresh(true); });
    action(B::item("quit", "Quit Kelvarun"), [](App& a) { a.shut_down(); });
    // Read back from the menu because the item itself was moved there; handle_menu compares
    // against it.
    quit_id_ = items.back().id;
    return menu;
  }

  // Returns true only for the quit entry. False covers both an unknown id and an action that ran,
  // so it doesn't mean the id was unclaimed.
  bool handle_menu(App& app, const std::string& id) override {
    auto it = app.menu_actions.find(id);
    if (it == app.menu_actions.end()) return false;
    // Runs a copy: an action that leads to build_menu clears the table, which would destroy the
    // stored function while it is still running.
    auto act = it->second;
    act(app);
    return id == quit_id_;
  }

  // Event kinds not tested for here are dropped without effect, and so is a Mounted whose key
  // matches no listed computer.
  void handle_event(App& app, UserEvent&& event) override {
    if (auto* ended = std::get_if<ev::DownloadEnded>(&event.v)) {
      app.show_notice(ended->result ? "Downloaded \u201c" + ended->result->name + "\u201d."
                                    : ended->result.error().message());
      return;
    }
    if (auto* paired = std::get_if<ev::PairedWith>(&event.v)) {
      if (!paired->result) {
        app.show_notice("Couldn't connect: " + paired->result.error().to_string());
        return;
      }
      // A computer paired again replaces its entry; its running mount is stopped first.
      const auto computer = paired->result.value();
      for (auto it = app.computers.begin(); it != app.computers.end(); ++it) {
        if (it->saved.key != computer.key) continue;
        if (auto running = std::move(it->mount)) {
          // The mount is a parameter, not a capture, so the coroutine frame owns it until stop()
          // finishes, after both this lambda and the list entry are gone.
          auto stop = [](std::unique_ptr<mount::Mount> m) -> asio::awaitable<void> { co_await m->stop(); };
          app.runtime->spawn(stop(std::move(running)));
        }
        app.computers.erase(it);
        // erase invalidates the iterator, so the loop has to end here.
        break;
      }
      // The new entry starts as Connecting and is listed before the mount is spawned, since the
      // Mounted event is matched against this list.
      app.computers.push_back(RemoteComputer{.saved = computer});
      spawn_mount(app, computer, false);
      app.rebuild_menu();
      return;
    }
    if (auto* mounted = std::get_if<ev::Mounted>(&event.v)) {
      for (auto& computer : app.computers) {
        if (computer.saved.key != mounted->key) continue;
        if (mounted->result) {
          computer.state = MountStateKind::Mounted;
          computer.mount = std::move(mounted->result.value());
        } else {
          computer.state = MountStateKind::Offline;
          computer.error = mounted->result.error().to_string();
        }
        app.rebuild_menu();
        return;
      }
    }
  }

  std::vector<std::string> download_lines(const App&) override { return {}; }

  std::optional<account::SavedAccount> load_account(const std::filesystem::path&) override { return std::nullopt; }
  std::optional<account::DownloadSignIn> load_download_sign_in(const std::filesystem::path&) override {
    return std::nullopt;
  }
  std::vector<links::SavedDownload> load_downloads(const std::filesystem::path&) override { return {}; }

  void activate_account(App& app, account::SavedAccount saved) override {
    // Without a running server the account waits for the next start.
    if (!app.server) return;
    {
      // The exclusive lock covers only the write to the shared string and is released before the
      // server is told. The certificate is copied here, before `saved` is moved away below.
      std::unique_lock lock(*app.certificate_lock);
      *app.certificate = saved.certificate;
    }
    app.account = std::move(saved);
    // Comes after both the certificate and app.account are set, because it passes on those two.
    app.tell_server_account();
    // Only devices that join from now on are announced.
    app.announced_devices.clear();
    // Devices already tied to an account count as announced from the start.
    for (const auto& [key, device] : app.devices)
      if (device.account) app.announced_devices.insert(key);
    app.rebuild_menu();
  }

  void spawn_mount(App& app, const mount::SavedComputer& computer, bool open_after) override {
    if (!mounts_) return;
    // Everything the coroutine needs comes in by value, so it doesn't depend on `computer`, which
    // may refer to a list entry that is later erased.
    auto task = [](std::shared_ptr<mount::Mounts> mounts, mount::SavedComputer saved, EventProxy proxy,
                   bool open_after) -> asio::awaitable<void> {
      // Copied out first because `saved` is moved into mount(), and the event needs the key on
      // failure too.
      auto key = saved.key;
      auto result = co_await mounts->mount(std::move(saved));
      proxy.post(ev::Mounted{key, std::move(result), open_after});
    };
    app.runtime->spawn(task(mounts_, computer, app.proxy, open_after));
  }

  // The qualified name reaches the free function; unqualified, it would find this member.
  void start_share_links(App& app, bool wait) override { shell::start_share_links(app, wait); }
  void start_download(App& app, remote::ShareLink link, std::optional<std::string>) override {
    start_link_download(app, link);
  }

  // Until the share-link flows land, a received link share downloads at once.
  void open_link(App& app, const std::string& text) override {
    // Without the share-link service the result is an error, so the link ends in the same notice
    // as one that can't be parsed.
    auto link = app.services().share_links ? app.services().share_links->share_ticket_from_str(text)
                                           : Result<remote::ShareTicket>(Error("not a Kelvarun share link"));
    if (!link) {
      app.show_notice("This version can't open this link yet.");
      return;
    }
    start_link_download(app, *link);
    app.show_notice("Downloading…");
  }

  platform::ui::Icon icon() override {
    // A folder outline, 22 by 22, black on transparent; the desktop tints it.
    platform::ui::Icon icon{22, 22, std::vector<uint8_t>(22 * 22 * 4, 0), true};
    // Four bytes a pixel, row by row, with only the fourth, alpha, set: (2, 17) is pixel 17 * 22 +
    // 2 = 376, which starts at byte 1504, so byte 1507 becomes 255.
    auto dot = [&](int x, int y) {
      size_t at = (static_cast<size_t>(y) * 22 + static_cast<size_t>(x)) * 4;
      icon.rgba[at + 3] = 255;
    };
    for (int x = 2; x <= 19; ++x) {
      dot(x, 17);
      dot(x, 7);
    }
    for (int y = 5; y <= 17; ++y) {
      dot(2, y);
      dot(19, y);
    }
    // The top edge steps down one row after x = 8, which draws the folder's tab.
    for (int x = 2; x <= 8; ++x) dot(x, 5);
    for (int x = 9; x <= 19; ++x) dot(x, 6);
    return icon;
  }

 private:
  // May be null; spawn_mount then does nothing.
  std::shared_ptr<mount::Mounts> mounts_;
  // Empty until the first build_menu.
  std::string quit_id_;
};

}  // namespace

std::shared_ptr<Flows> basic_flows(std::shared_ptr<mount::Mounts> mounts) {
  return std::make_shared<BasicFlows>(std::move(mounts));
}

}  // namespace kv::shell
