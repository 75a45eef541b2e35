/*
 * Runs the shell with the flows from menu_flows and lets a test drive it through menu titles.
 * SetUp makes the dialogs and desktop, flow_services wires them in with the fakes, make_flows_app
 * creates the app and its handler, and start_flows also starts it. A test then calls choose and
 * compares shown(). The client options and the two task hooks are copied while the services are
 * built, so set them before that.
 */
#pragma once
// A shell running the real menus and flows, with scripted dialogs and a headless desktop.

#include <fstream>
#include <sstream>

#include "tray/src/flows/flows.h"
#include "tray/tests/harness.h"

namespace kv::shell::testing {

inline Drive drive(const std::string& name, const std::string& mount_point, bool external = true) {
  Drive d;
  d.name = name;
  d.mount_point = mount_point;
  d.total_bytes = 2'000'000'000'000;
  d.available_bytes = 1'500'000'000'000;
  d.external = external;
  return d;
}

// Keys differ in the first byte alone; the braces zero the rest.
inline remote::EndpointKey key_of(uint8_t id) {
  remote::EndpointKey k{};
  k[0] = id;
  return k;
}

// The menu as the control socket shows it, as indented text: one line per item,
// "-" for items, "+" for submenus, "[x]"/"[ ]" for check items, "(off)" when disabled.
inline void dump_items(const json::Json& items, int depth, std::string& out) {
  for (const auto& item : items) {
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    std::string kind = item["kind"];
    if (kind == "separator") {
      out += pad + "---\n";
      continue;
    }
    // A checked, disabled item "Sync" one level down, without an accelerator, becomes "  - [x]
    // Sync (off)": two spaces per level, then kind, check mark, text and state.
    std::string line = pad + (kind == "submenu" ? "+ " : "- ");
    if (kind == "check") line += item["checked"] == true ? "[x] " : "[ ] ";
    line += item["text"].get<std::string>();
    if (item.contains("accelerator")) line += " <" + item["accelerator"].get<std::string>() + ">";
    if (item["enabled"] == false) line += " (off)";
    out += line + "\n";
    if (kind == "submenu") dump_items(item["items"], depth + 1, out);
  }
}

inline std::string dump(const platform::ui::Menu& menu) {
  std::string out;
  dump_items(platform::ui::to_json(menu), 0, out);
  return out;
}

class FlowsShell : public Shell {
 protected:
  void SetUp() override {
    Shell::SetUp();
    dialogs = std::make_shared<platform::ui::ScriptedDialogs>();
    desktop = std::make_shared<platform::ui::HeadlessDesktop>();
  }

  Services flow_services() {
    Services s = services();
    FlowOptions o;
    o.mounts = mounts;
    o.desktop = desktop;
    o.account_client = client_options;
    // Both autostart hooks capture the fixture and use autostart_on in place of the system's
    // setting, so the flows must not call them after the fixture is gone.
    o.autostart_enabled = [this] { return autostart_on; };
    o.set_autostart = [this](bool on) -> Status {
      log->add(std::string("autostart ") + (on ? "on" : "off"));
      autostart_on = on;
      return ok();
    };
    o.start_download_task = start_task;
    o.check_share = check_task;
    real_flows = menu_flows(std::move(o));
    s.flows = real_flows;
    s.dialogs = dialogs;
    return s;
  }

  void make_flows_app() {
    auto created = App::create(proxy(), flow_services());
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    app = std::move(*created);
    // The pools belong to the app's runtime, so they can be set only once it exists, yet before
    // the handler starts work: a delayed fake dereferences its pool.
    remote->pool = &app->runtime->blocking_pool();
    mounts->pool = &app->runtime->blocking_pool();
    handler = std::make_unique<LoopHandler>(*app, control);
  }

  void start_flows() {
    make_flows_app();
    handler->on_start();
  }

  // Chooses the item with this title in the shown menu (submenus searched too).
  void choose(const std::string& title) {
    const platform::ui::MenuItem* item = platform::ui::find_item(status_item->menu, title);
    ASSERT_NE(item, nullptr) << "no item " << title << " in\n" << dump(status_item->menu);
    ASSERT_TRUE(item->enabled) << title;
    // The item points into the status item's menu, which handling the message may replace, so
    // don't use it after this call.
    handler->on_message(LoopMessage(UserEvent(ev::Menu{item->id})));
  }

  std::string shown() const { return dump(status_item->menu); }

  std::shared_ptr<platform::ui::ScriptedDialogs> dialogs;
  std::shared_ptr<platform::ui::HeadlessDesktop> desktop;
  std::shared_ptr<Flows> real_flows;
  kv::account::ClientOptions client_options;
  std::function<std::shared_ptr<links::Task>(FlowOptions::DownloadJob)> start_task;
  std::function<void(FlowOptions::CheckJob)> check_task;
  bool autostart_on = false;
};

}  // namespace kv::shell::testing
