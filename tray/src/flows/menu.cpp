#include "tray/src/flows/menu.h"

#include "core/src/format.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/main/app.h"

namespace kv::shell {

using platform::ui::MenuBuilder;
using platform::ui::MenuItem;

namespace {

const char* const kFileManager = "Files";

// Collects items and the actions of the enabled ones.
class Items {
 public:
  Items(MenuBuilder& b, std::map<std::string, Action>& actions) : b_(b), actions_(actions) {}
  void info(std::string text) { items.push_back(b_.info(std::move(text))); }
  void separator() { items.push_back(MenuBuilder::separator()); }
  void item(std::string text, Action action, bool enabled = true,
            std::optional<platform::ui::Accelerator> accelerator = std::nullopt) {
    add(b_.item(std::move(text), enabled, std::move(accelerator)), std::move(action));
  }
  void check(std::string text, bool checked, Action action, bool enabled = true) {
    add(b_.check(std::move(text), checked, enabled), std::move(action));
  }
  Items sub() { return Items(b_, actions_); }
  void submenu(std::string title, Items&& inner) { items.push_back(b_.submenu(std::move(title), std::move(inner.items))); }

  std::vector<MenuItem> items;

 private:
  void add(MenuItem m, Action action) {
    if (m.enabled) actions_[m.id] = std::move(action);
    items.push_back(std::move(m));
  }
  MenuBuilder& b_;
  std::map<std::string, Action>& actions_;
};

std::string drives_title(size_t n) {
  return "Kelvarun \u2014 " + std::to_string(n) + " drive" + (n == 1 ? "" : "s");
}

void share_section(const App& app, const MenuContext& ctx, Items& menu) {
  menu.info("Sharing:");
  for (const auto& share : app.shares) {
    std::string name = share.name();
    if (!share.people) {
      Items inner = menu.sub();
      inner.info("On " + share.drive);
      inner.item("Turn Off Link", act::TurnOffShare{share.id, name});
      menu.submenu(name + " \u2014 " + dialogs::time_left(ctx.now, share.expires) + " left", std::move(inner));
      continue;
    }
    size_t asking = 0;
    for (const auto& r : share.requests) asking += r.ignored ? 0 : 1;
    std::string with = share.people_list.size() == 1 ? truncate(share.people_list[0].email, 40)
                                                     : std::to_string(share.people_list.size()) + " people";
    std::string title = truncate(name, 40) + " \u2014 shared with " + with;
    if (asking) title += ", " + std::to_string(asking) + " asking";
    Items inner = menu.sub();
    inner.info("On " + share.drive);
    for (const auto& person : share.people_list) {
      Items p = inner.sub();
      p.info(person.until ? "Access ends in " + dialogs::time_left(ctx.now, *person.until)
                          : std::string("Access until you remove it"));
      p.item("Remove Access", act::RemovePerson{share.id, name, person.email});
      inner.submenu(truncate(person.email, 60), std::move(p));
    }
    if (asking) {
      inner.separator();
      inner.info("Asked for access:");
      for (const auto& r : share.requests) {
        if (r.ignored) continue;
        Items q = inner.sub();
        q.info("Asked " + dialogs::time_left(r.asked_at, ctx.now) + " ago");
        q.item("Allow", act::AllowAccess{share.id, r.email});
        q.item("Ignore", act::IgnoreRequest{share.id, r.email});
        inner.submenu(truncate(r.email, 60), std::move(q));
      }
    }
    inner.separator();
    inner.item("Add People\u2026", act::AddPeople{share.id, name});
    inner.item("Copy Link", act::CopyPeopleLink{share.id});
    inner.item("Stop Sharing", act::StopSharing{share.id, name});
    menu.submenu(std::move(title), std::move(inner));
  }
  bool serving = app.server != nullptr;
  menu.item("Share with\u2026", act::ShareWithPeople{}, serving);
  menu.item("Share a Link\u2026", act::NewShareLink{}, serving);
  for (const auto& d : app.downloads) {
    Items inner = menu.sub();
    if (d.running()) {
      inner.item("Stop Download", act::StopDownload{d.id()});
    } else if (const auto* done = std::get_if<links::Downloaded>(&d.state)) {
      inner.item(std::string("Show in ") + kFileManager, act::Reveal{done->path});
      inner.item("Remove from List", act::RemoveDownload{d.id()});
    } else {
      if (const auto* failed = std::get_if<links::Failed>(&d.state); failed && failed->kept)
        inner.item("Save Again", act::SaveDownloadAgain{d.id()});
      inner.item("Remove from List", act::RemoveDownload{d.id()});
    }
    menu.submenu(d.line(), std::move(inner));
  }
  if (app.download_sign_in) {
    Items inner = menu.sub();
    inner.item("Sign Out", act::SignOutOfDownloads{});
    menu.submenu("Downloading as " + truncate(app.download_sign_in->email, 40), std::move(inner));
  }
  menu.item("Download from a Share Link\u2026", act::OpenShareLink{});
}

}  // namespace

platform::ui::Menu build_status_menu(const App& app, const MenuContext& ctx, std::map<std::string, Action>& actions) {
  actions.clear();
  MenuBuilder b;
  Items menu(b, actions);

  menu.info(app.notice ? app.notice->text : drives_title(app.drives.size()));
  // Damaged state files kept aside at start: what was lost, and where the copy is.
  for (const auto& aside : app.set_aside) {
    Items inner = menu.sub();
    inner.info("The damaged copy is kept as " + aside.kept_as.string());
    inner.item(std::string("Show in ") + kFileManager, act::Reveal{aside.kept_as});
    inner.item("Dismiss", act::DismissSetAside{aside.kept_as});
    menu.submenu(aside.lost, std::move(inner));
  }
  menu.separator();
  menu.item("Library\u2026", act::OpenLibrary{}, true, platform::ui::Accelerator{"ctrl", "L"});
  menu.separator();

  bool any_shared = false;
  for (const auto& drive : app.drives) {
    bool shared = app.share_status.is_shared(drive.mount_point);
    any_shared = any_shared || shared;
    std::string title = drive.name + " \u2014 " + format::bytes(drive.available_bytes) + " free of " +
                        format::bytes(drive.total_bytes);
    if (drive.protocol) title += " \u00b7 " + *drive.protocol;
    if (drive.read_only) title += " \u00b7 read-only";
    if (shared) title += " \u00b7 Shared";
    Items inner = menu.sub();
    inner.item(std::string("Open in ") + kFileManager, act::OpenPath{drive.mount_point});
    if (drive.external) {
      inner.check("Share on Home Network", shared, act::ShareOnHomeNetwork{drive.mount_point, drive.name, !shared},
                  !app.sharing_busy);
    }
    menu.submenu(std::move(title), std::move(inner));
  }
  menu.separator();

  if (any_shared) {
    if (app.share_status.running) {
      menu.info("Connect from your phone or another computer:");
      if (app.home_address) menu.item("At home: " + *app.home_address + " \u2014 Copy", act::CopyText{*app.home_address});
    } else {
      menu.info("File Sharing isn't running yet");
    }
    menu.separator();
  }

  share_section(app, ctx, menu);
  menu.separator();

  if (app.signing_in) {
    menu.info(app.shown_code ? "Signing in\u2026 the browser should show " + *app.shown_code
                             : std::string("Signing in\u2026"));
  } else if (!app.account) {
    menu.item("Sign In with Email\u2026", act::SignInWithEmail{});
    if (ctx.offer_browser_sign_in) menu.item("Sign In with Apple\u2026", act::SignIn{});
  } else {
    Items inner = menu.sub();
    inner.info("Your other computers appear here and in your Kelvarun folder");
    inner.item("Sign Out", act::SignOut{});
    menu.submenu(app.account->email ? "Account: " + truncate(*app.account->email, 40) : std::string("Account: signed in"),
                 std::move(inner));
  }

  menu.info("Other computers:");
  for (const auto& c : app.computers) {
    const char* word = c.state == MountStateKind::Connecting ? "Connecting\u2026"
                       : c.state == MountStateKind::Mounted  ? "Connected"
                                                             : "Offline";
    Items inner = menu.sub();
    if (c.state == MountStateKind::Offline) {
      inner.info(truncate(c.error, 60));
      inner.item("Reconnect", act::Reconnect{c.saved.key});
    } else if (c.state == MountStateKind::Mounted && c.mount) {
      inner.item(std::string("Open in ") + kFileManager, act::OpenPath{c.mount->folder()});
    }
    if (!c.from_account) inner.item("Remove", act::RemoveComputer{c.saved.key});
    menu.submenu(c.saved.name + " \u2014 " + word, std::move(inner));
  }
  menu.item("Connect to a Computer\u2026", act::ConnectComputer{});
  menu.separator();

  menu.info("Your devices (access from anywhere):");
  if (app.server) {
    bool any = false;
    for (const auto& [key, device] : app.devices) {
      if (device.companion_of) continue;
      any = true;
      Items inner = menu.sub();
      inner.check("Allow Photo Backup", device.can_back_up, act::AllowBackup{key, !device.can_back_up});
      if (device.backup_folder) inner.info("Backs up to \u201cKelvarun Backups/" + *device.backup_folder + "\u201d");
      inner.separator();
      inner.item("Remove\u2026", act::RemoveDevice{key, device.name});
      menu.submenu(device.name, std::move(inner));
    }
    if (!any) menu.info("No devices yet");
    menu.item("Add a Device\u2026", act::AddDevice{});
    if (app.server->removed_lost()) {
      Items inner = menu.sub();
      inner.info("Devices you removed can't be told apart from new ones, so only invites let devices in");
      inner.item("Let Them In Again", act::AllowUnlistedDevices{});
      menu.submenu("New account computers and companions are kept out", std::move(inner));
    }
  } else {
    menu.info("Remote access couldn't start");
  }

  menu.info(app.index_text);
  menu.item("Update Search Index Now", act::UpdateIndex{}, app.index != nullptr);
  if (app.keep_awake) menu.info("This computer is staying awake for sharing");
  menu.separator();
  // Where keeping awake can't work, the item shows that the setting isn't in effect.
  menu.check("Keep Computer Awake While Sharing", app.settings.keep_awake_while_sharing && !app.keep_awake_unavailable,
             act::ToggleKeepAwake{}, !app.keep_awake_unavailable);
  menu.check("Start Kelvarun at Login", ctx.start_at_login, act::ToggleStartAtLogin{});
  menu.separator();
  menu.item("Refresh", act::Refresh{});
  menu.item("Quit Kelvarun", act::Quit{});

  platform::ui::Menu out;
  out.items = std::move(menu.items);
  return out;
}

}  // namespace kv::shell
