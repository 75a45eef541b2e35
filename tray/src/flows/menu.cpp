#include "tray/src/flows/menu.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "core/src/format.h"
#include "core/src/unicode.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/main/app.h"

namespace kv::shell {

using platform::ui::MenuBuilder;
using platform::ui::MenuItem;

namespace {

template <class... F>
struct IdOf : F... {
  using F::operator()...;
};
template <class... F>
IdOf(F...) -> IdOf<F...>;

std::string hex(const act::Key& key) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : key) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string action_id(const Action& action) {
  return std::visit(
      IdOf{
          [](const act::OpenLibrary&) -> std::string { return "library"; },
          [](const act::OpenPath& a) -> std::string { return "open/" + a.path.string(); },
          [](const act::ShareOnHomeNetwork& a) -> std::string {
            return (a.share ? "share-on-home-network/" : "stop-sharing-on-home-network/") + a.path.string();
          },
          [](const act::CopyText& a) -> std::string { return "copy/" + a.text; },
          [](const act::AddDevice&) -> std::string { return "add-device"; },
          [](const act::AllowBackup& a) -> std::string {
            return (a.allowed ? "allow-backup/" : "forbid-backup/") + hex(a.key);
          },
          [](const act::RemoveDevice& a) -> std::string { return "remove-device/" + hex(a.key); },
          [](const act::ConnectComputer&) -> std::string { return "connect-computer"; },
          [](const act::SignIn&) -> std::string { return "sign-in"; },
          [](const act::SignOut&) -> std::string { return "sign-out"; },
          [](const act::Reconnect& a) -> std::string { return "reconnect/" + hex(a.key); },
          [](const act::RemoveComputer& a) -> std::string { return "remove-computer/" + hex(a.key); },
          [](const act::ToggleKeepAwake&) -> std::string { return "keep-awake"; },
          [](const act::ToggleStartAtLogin&) -> std::string { return "start-at-login"; },
          [](const act::UpdateIndex&) -> std::string { return "update-index"; },
          [](const act::Refresh&) -> std::string { return "refresh"; },
          [](const act::Quit&) -> std::string { return "quit"; },
          [](const act::NewShareLink&) -> std::string { return "share-a-link"; },
          [](const act::TurnOffShare& a) -> std::string { return "turn-off-link/" + a.id; },
          [](const act::SignInWithEmail&) -> std::string { return "sign-in-with-email"; },
          [](const act::ShareWithPeople&) -> std::string { return "share-with-people"; },
          [](const act::AddPeople& a) -> std::string { return "add-people/" + a.id; },
          [](const act::RemovePerson& a) -> std::string { return "remove-access/" + a.id + "/" + a.email; },
          [](const act::CopyPeopleLink& a) -> std::string { return "copy-link/" + a.id; },
          [](const act::StopSharing& a) -> std::string { return "stop-sharing/" + a.id; },
          [](const act::AllowAccess& a) -> std::string { return "allow-access/" + a.id + "/" + a.email; },
          [](const act::IgnoreRequest& a) -> std::string { return "ignore-request/" + a.id + "/" + a.email; },
          [](const act::OpenShareLink&) -> std::string { return "download-from-a-share-link"; },
          [](const act::SignOutOfDownloads&) -> std::string { return "sign-out-of-downloads"; },
          [](const act::Reveal& a) -> std::string { return "show/" + a.path.string(); },
          [](const act::StopDownload& a) -> std::string { return "stop-download/" + a.id; },
          [](const act::RemoveDownload& a) -> std::string { return "remove-download/" + a.id; },
          [](const act::DismissSetAside& a) -> std::string { return "dismiss/" + a.kept_as.string(); },
          [](const act::AllowUnlistedDevices&) -> std::string { return "let-devices-in"; },
          [](const act::SaveDownloadAgain& a) -> std::string { return "save-download-again/" + a.id; },
      },
      action);
}

bool hands_off(std::string_view id) {
  return id.starts_with("open/") || id.starts_with("show/") || id.starts_with("copy/") || id == "add-device" ||
         id == "keep-awake" || id == "sign-out" || id == "sign-out-of-downloads";
}

namespace {

const char* const kFileManager = "Files";
// A notice is cut to the width the menu's other lines give it, within these bounds.
constexpr size_t kNoticeAtLeast = 40;
constexpr size_t kNoticeAtMost = 80;
// The widest line of an error text in a submenu.
constexpr size_t kErrorWidth = 60;

size_t chars(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The words of `text` that fit in `width` characters, and what is left over (after the
// space that parts them). A first word too long for the width is broken there.
std::pair<std::string, std::string> fitted(const std::string& text, size_t width) {
  if (chars(text) <= width) return {text, ""};
  size_t seen = 0, i = 0, space = std::string::npos;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (seen == width) break;
    if (c == ' ') space = i;
    ++seen;
  }
  // The character just past the width may be the space itself.
  if (i < text.size() && text[i] == ' ') space = i;
  if (space == std::string::npos || space == 0) return {text.substr(0, i), text.substr(i)};
  size_t next = space;
  while (next < text.size() && text[next] == ' ') ++next;
  return {text.substr(0, space), text.substr(next)};
}

// Collects items and the actions of the enabled ones. An item's id comes from what it
// does: its action and that action's target.
class Items {
 public:
  Items(std::set<std::string>& used, std::map<std::string, Action>& actions) : used_(used), actions_(actions) {}
  // Lines may carry error texts, which people read without the system's error numbers.
  void info(const std::string& id, const std::string& text) {
    items.push_back(MenuBuilder::info(unique(id), without_error_numbers(text)));
  }
  void separator() { items.push_back(MenuBuilder::separator()); }
  // The id is taken before the action is moved: read in the same call, the order of the
  // two is the compiler's, and a moved-from target names nothing.
  void item(std::string text, Action action, bool enabled = true,
            std::optional<platform::ui::Accelerator> accelerator = std::nullopt) {
    std::string id = unique(action_id(action));
    add(MenuBuilder::item(std::move(id), std::move(text), enabled, std::move(accelerator)), std::move(action));
  }
  void check(std::string text, bool checked, Action action, bool enabled = true) {
    std::string id = unique(action_id(action));
    add(MenuBuilder::check(std::move(id), std::move(text), checked, enabled), std::move(action));
  }
  Items sub() { return Items(used_, actions_); }
  void submenu(const std::string& id, std::string title, Items&& inner) {
    items.push_back(MenuBuilder::submenu(unique(id), without_error_numbers(title), std::move(inner.items)));
  }

  std::vector<MenuItem> items;

 private:
  // Two items with one id do the same thing to the same target; the second is told apart
  // by a number, so that every id names one item of the menu.
  std::string unique(const std::string& id) {
    std::string out = id;
    for (int n = 2; !used_.insert(out).second; ++n) out = id + "#" + std::to_string(n);
    return out;
  }
  void add(MenuItem m, Action action) {
    if (m.enabled) actions_[m.id] = std::move(action);
    items.push_back(std::move(m));
  }
  std::set<std::string>& used_;
  std::map<std::string, Action>& actions_;
};

// The wrapped lines of `text`, none wider than `width`.
std::vector<std::string> wrapped(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  if (text.empty()) lines.emplace_back();
  for (std::string rest = text; !rest.empty();) {
    auto [words, left] = fitted(rest, width);
    lines.push_back(std::move(words));
    rest = std::move(left);
  }
  return lines;
}

// A moment in words, in the computer's own time zone: "today at 14:05", "yesterday at
// 09:30", "on 3 May 2025"; as the start of a span (`since`), "14:05 today", "09:30
// yesterday", "3 May 2025".
std::string moment(uint64_t t, uint64_t now, bool since) {
  static const std::array<const char*, 12> months = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};
  auto local = [](uint64_t at) {
    const time_t tt = static_cast<time_t>(at);
    struct tm out {};
    localtime_r(&tt, &out);
    return out;
  };
  const struct tm when = local(t), today = local(now), next_day = local(t + 86'400);
  auto same_day = [](const struct tm& a, const struct tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; };
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", when.tm_hour % 24, when.tm_min % 60);
  if (same_day(when, today)) return since ? std::string(clock) + " today" : "today at " + std::string(clock);
  if (same_day(next_day, today)) return since ? std::string(clock) + " yesterday" : "yesterday at " + std::string(clock);
  const std::string date = std::to_string(when.tm_mday) + " " + months[static_cast<size_t>(when.tm_mon) % 12] + " " +
                           std::to_string(when.tm_year + 1900);
  return since ? date : "on " + date;
}

// When a paired device last reached this computer; one with no connection seen since it
// was recorded has made none since this run began.
std::string last_connected(const remote::PairedDevice& device, const MenuContext& ctx) {
  if (device.last_connected) return "last connected " + moment(*device.last_connected, ctx.now, false);
  return "not connected since " + moment(ctx.started, ctx.now, true);
}

std::string drives_title(size_t n) {
  return "Kelvarun \u2014 " + std::to_string(n) + " drive" + (n == 1 ? "" : "s");
}

void share_section(const App& app, const MenuContext& ctx, Items& menu) {
  menu.info("sharing", "Sharing:");
  for (const auto& share : app.shares) {
    std::string name = share.name();
    const std::string id = "share/" + share.id;
    if (!share.people) {
      Items inner = menu.sub();
      inner.info(id + "/drive", "On " + share.drive);
      inner.item("Turn Off Link", act::TurnOffShare{share.id, name});
      menu.submenu(id, name + " \u2014 " + dialogs::time_left(ctx.now, share.expires) + " left", std::move(inner));
      continue;
    }
    size_t asking = 0;
    for (const auto& r : share.requests) asking += r.ignored ? 0 : 1;
    std::string with = share.people_list.size() == 1 ? truncate(share.people_list[0].email, 40)
                                                     : std::to_string(share.people_list.size()) + " people";
    std::string title = truncate(name, 40) + " \u2014 shared with " + with;
    if (asking) title += ", " + std::to_string(asking) + " asking";
    Items inner = menu.sub();
    inner.info(id + "/drive", "On " + share.drive);
    for (const auto& person : share.people_list) {
      const std::string person_id = "person/" + share.id + "/" + person.email;
      Items p = inner.sub();
      p.info(person_id + "/access", person.until ? "Access ends in " + dialogs::time_left(ctx.now, *person.until)
                                                 : std::string("Access until you remove it"));
      p.item("Remove Access", act::RemovePerson{share.id, name, person.email});
      inner.submenu(person_id, truncate(person.email, 60), std::move(p));
    }
    if (asking) {
      inner.separator();
      inner.info(id + "/asking", "Asked for access:");
      for (const auto& r : share.requests) {
        if (r.ignored) continue;
        const std::string request_id = "request/" + share.id + "/" + r.email;
        Items q = inner.sub();
        q.info(request_id + "/asked", "Asked " + dialogs::time_left(r.asked_at, ctx.now) + " ago");
        q.item("Allow", act::AllowAccess{share.id, r.email});
        q.item("Ignore", act::IgnoreRequest{share.id, r.email});
        inner.submenu(request_id, truncate(r.email, 60), std::move(q));
      }
    }
    inner.separator();
    inner.item("Add People\u2026", act::AddPeople{share.id, name});
    inner.item("Copy Link", act::CopyPeopleLink{share.id});
    inner.item("Stop Sharing", act::StopSharing{share.id, name});
    menu.submenu(id, std::move(title), std::move(inner));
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
    menu.submenu("download/" + d.id(), d.line(), std::move(inner));
  }
  if (app.download_sign_in) {
    Items inner = menu.sub();
    inner.item("Sign Out", act::SignOutOfDownloads{});
    menu.submenu("downloading-as", "Downloading as " + truncate(app.download_sign_in->email, 40), std::move(inner));
  }
  menu.item("Download from a Share Link\u2026", act::OpenShareLink{});
}

}  // namespace

platform::ui::Menu build_status_menu(const App& app, const MenuContext& ctx, std::map<std::string, Action>& actions) {
  actions.clear();
  std::set<std::string> used;
  Items menu(used, actions);

  menu.info("heading", app.notice ? app.notice->text : drives_title(app.drives.size()));
  // Damaged state files kept aside: what was lost, and where the copy is; and those that
  // can't be read, left where they are.
  for (const auto& aside : app.set_aside) {
    const std::string id = "set-aside/" + aside.kept_as.string();
    Items inner = menu.sub();
    inner.info(id + "/kept-as", (aside.unread ? "It stays unchanged at " : "The damaged copy is kept as ") +
                                    aside.kept_as.string());
    inner.item(std::string("Show in ") + kFileManager, act::Reveal{aside.kept_as});
    inner.item("Dismiss", act::DismissSetAside{aside.kept_as});
    menu.submenu(id, aside.lost, std::move(inner));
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
      // Where nothing can be shared, the item stays, off, above the reason.
      const auto& why = app.share_status.unavailable;
      inner.check("Share on Home Network", shared, act::ShareOnHomeNetwork{drive.mount_point, drive.name, !shared},
                  !app.sharing_busy && !why);
      if (why) inner.info("drive/" + drive.mount_point.string() + "/no-sharing", *why);
    }
    menu.submenu("drive/" + drive.mount_point.string(), std::move(title), std::move(inner));
  }
  menu.separator();

  if (any_shared) {
    if (app.share_status.running) {
      menu.info("home-sharing", "Connect from your phone or another computer:");
      if (app.home_address) menu.item("At home: " + *app.home_address + " \u2014 Copy", act::CopyText{*app.home_address});
    } else {
      menu.info("home-sharing", "File Sharing isn't running yet");
    }
    menu.separator();
  }

  share_section(app, ctx, menu);
  menu.separator();

  if (app.signing_in) {
    menu.info("signing-in", app.shown_code ? "Signing in\u2026 the browser should show " + *app.shown_code
                             : std::string("Signing in\u2026"));
  } else if (!app.account) {
    menu.item("Sign In with Email\u2026", act::SignInWithEmail{});
    if (ctx.offer_browser_sign_in) menu.item("Sign In with Apple\u2026", act::SignIn{});
  } else {
    Items inner = menu.sub();
    inner.info("account/about", "Your other computers appear here and in your Kelvarun folder");
    inner.item("Sign Out", act::SignOut{});
    menu.submenu("account", app.account->email ? "Account: " + truncate(*app.account->email, 40) : std::string("Account: signed in"),
                 std::move(inner));
  }

  menu.info("other-computers", "Other computers:");
  for (const auto& c : app.computers) {
    const char* word = c.state == MountStateKind::Connecting ? "Connecting\u2026"
                       : c.state == MountStateKind::Mounted  ? "Connected"
                                                             : "Offline";
    const std::string id = "computer/" + hex(c.saved.key);
    Items inner = menu.sub();
    if (c.state == MountStateKind::Offline) {
      // Whole, on as many lines as it takes: a reason cut short says nothing.
      const auto lines = wrapped(without_error_numbers(c.error), kErrorWidth);
      for (size_t i = 0; i < lines.size(); ++i)
        inner.info(i == 0 ? id + "/error" : id + "/error/" + std::to_string(i + 1), lines[i]);
      inner.item("Reconnect", act::Reconnect{c.saved.key});
    } else if (c.state == MountStateKind::Mounted && c.mount) {
      inner.item(std::string("Open in ") + kFileManager, act::OpenPath{c.mount->folder()});
    }
    if (!c.from_account) inner.item("Remove", act::RemoveComputer{c.saved.key});
    // The computer named itself: its name is its words, cut for the menu's width.
    menu.submenu(id, unicode::peer_words(c.saved.name, 40) + " \u2014 " + word, std::move(inner));
  }
  menu.item("Connect to a Computer\u2026", act::ConnectComputer{});
  menu.separator();

  menu.info("your-devices", "Your devices (access from anywhere):");
  if (app.server) {
    // Devices of one name (a computer paired again with a new key leaves its old record
    // behind) are told apart by when each last reached this computer.
    std::map<std::string, size_t> named;
    for (const auto& [key, device] : app.devices)
      if (!device.companion_of) ++named[device.name];
    bool any = false;
    for (const auto& [key, device] : app.devices) {
      if (device.companion_of) continue;
      any = true;
      Items inner = menu.sub();
      inner.check("Allow Photo Backup", device.can_back_up, act::AllowBackup{key, !device.can_back_up});
      if (device.backup_folder) inner.info("device/" + hex(key) + "/backups", "Backs up to \u201cKelvarun Backups/" + *device.backup_folder + "\u201d");
      inner.separator();
      inner.item("Remove\u2026", act::RemoveDevice{key, device.name});
      // A device names itself when it pairs: its words, shown as a run of their own.
      const std::string name = unicode::peer_words(device.name, 40);
      menu.submenu("device/" + hex(key), named[device.name] > 1 ? name + " \u2014 " + last_connected(device, ctx) : name,
                   std::move(inner));
    }
    if (!any) menu.info("no-devices", "No devices yet");
    menu.item("Add a Device\u2026", act::AddDevice{});
    if (app.server->removed_lost()) {
      Items inner = menu.sub();
      inner.info("kept-out/why", "Devices you removed can't be told apart from new ones, so only invites let devices in");
      inner.item("Let Them In Again", act::AllowUnlistedDevices{});
      menu.submenu("kept-out", "New account computers and companions are kept out", std::move(inner));
    }
  } else {
    menu.info("no-remote-access", "Remote access couldn't start");
  }

  menu.info("index-status", app.index_text);
  menu.item("Update Search Index Now", act::UpdateIndex{}, app.index != nullptr);
  if (app.keep_awake) menu.info("staying-awake", "This computer is staying awake for sharing");
  menu.separator();
  // The saved setting: where keeping awake fails, it is tried again while the setting is on.
  menu.check("Keep Computer Awake While Sharing", app.settings.keep_awake_while_sharing, act::ToggleKeepAwake{});
  menu.check("Start Kelvarun at Login", ctx.start_at_login, act::ToggleStartAtLogin{});
  menu.separator();
  menu.item("Refresh", act::Refresh{});
  menu.item("Quit Kelvarun", act::Quit{});

  platform::ui::Menu out;
  out.items = std::move(menu.items);
  // The notice in place of the title fits the width the menu's other lines give it: a
  // longer one would stretch the whole menu, past the screen's edge near a corner. What
  // doesn't fit goes on the lines below, as many as it takes, so that it is read whole.
  if (app.notice) {
    size_t widest = 0;
    for (size_t i = 1; i < out.items.size(); ++i) widest = std::max(widest, chars(out.items[i].text));
    const size_t width = std::clamp(widest, kNoticeAtLeast, kNoticeAtMost);
    auto lines = wrapped(out.items[0].text, width);
    out.items[0].text = std::move(lines[0]);
    for (size_t line = 1; line < lines.size(); ++line) {
      const std::string id = line == 1 ? "heading/more" : "heading/more/" + std::to_string(line);
      out.items.insert(out.items.begin() + static_cast<std::ptrdiff_t>(line), MenuBuilder::info(id, std::move(lines[line])));
    }
  }
  return out;
}

}  // namespace kv::shell
