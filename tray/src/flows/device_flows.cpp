// Devices that reach this computer (invites, removal) and the other computers whose
// drives this computer mounts.
#include <algorithm>

#include "core/src/unicode.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu_flows.h"
#include "remote/src/ticket.h"
#include "tray/src/qr/qr.h"

namespace kv::shell {

namespace {

constexpr auto kInviteLife = std::chrono::seconds(900);
// The most characters of a computer's own name (its peer's words) that a line shows.
constexpr size_t kNameMost = 60;
constexpr const char* kInvitePicture = "invite.png";
// What the invite's window says beside its QR code.
const std::vector<std::string> kInviteWords = {
    "Invite ready \u2014 scan the QR code or paste it within 15 min",
    "This invite lets one more device or computer reach your drives. It's on the clipboard too, and it works "
    "once, for 15 minutes.",
    "On a phone, scan the code with the Kelvarun app. On another computer, choose \u201cConnect to a "
    "Computer\u2026\u201d in Kelvarun and paste the invite there (send it over in a message first)."};

// Why a computer's drives can't be shown, as its submenu says it: the reason first, as a
// sentence, then what it stopped. The computer's own answer that it doesn't let this one
// in is said from here, where its "this computer" would name the wrong one.
std::string offline_reason(const Error& error) {
  std::vector<std::string> chain;
  // The other computer's own words may be among them: no control or format character of
  // theirs reaches the menu.
  for (const Error* e = &error; e; e = e->cause())
    chain.push_back(unicode::without_controls(without_error_numbers(e->message())));
  if (chain.back() == remote::kNotPairedText)
    return "That computer doesn't let this one in any more. Connect to it again with a new invite from it.";
  std::string what_stopped;
  for (size_t i = 0; i + 1 < chain.size(); ++i) what_stopped += (i ? ": " : "") + chain[i];
  return sentence(chain.back()) + (what_stopped.empty() ? "" : " " + sentence(what_stopped));
}

std::vector<RemoteComputer>::iterator find_computer(App& app, const act::Key& key) {
  return std::find_if(app.computers.begin(), app.computers.end(),
                      [&](const RemoteComputer& c) { return c.saved.key == key; });
}

}  // namespace

std::string naming_the_computer(std::string text, const act::Key& key, const std::string& given) {
  // The network layer knows a computer by the start of its key in hex, which means nothing to its owner.
  const std::string name = unicode::peer_words(given, kNameMost);
  std::string short_id;
  for (size_t i = 0; i < 5; ++i) {
    short_id += "0123456789abcdef"[key[i] >> 4];
    short_id += "0123456789abcdef"[key[i] & 15];
  }
  for (size_t at = text.find(short_id); at != std::string::npos; at = text.find(short_id, at + name.size()))
    text.replace(at, short_id.size(), name);
  return text;
}

void MenuFlows::add_device(App& app) {
  if (!app.server) return;
  std::string text = app.server->invite_text();
  if (auto copied = desktop().copy(text); !copied) {
    app.print("Kelvarun: couldn't copy the invite to the clipboard: " + copied.error().to_string());
  }
  auto dir = config_dir(app);
  Status shown = Error("no settings folder to keep it in");
  if (dir) {
    auto path = *dir / kInvitePicture;
    shown = qr::write_png(text, path);
    if (shown) {
      // The picture holds a live pairing code: it goes once the code is used or expired.
      invite_until_ = app.clock().now() + kInviteLife;
      devices_at_invite_.clear();
      for (const auto& [key, device] : app.server->devices()) devices_at_invite_.insert(key);
      // A window of the program's own shows it with what to do, where it can show one;
      // else the desktop's image viewer shows the picture alone.
      if (auto own = desktop().show_picture(path, "Add a Device", kInviteWords); !own) {
        shown = desktop().open(path.string());
      }
    }
  }
  if (!shown) {
    Error error = shown.error().context("couldn't show the invite QR code");
    app.print("Kelvarun: " + error.to_string());
    app.show_notice("Invite copied \u2014 paste it within 15 min; the QR code couldn't be shown");
    app.answer_choice(error);
    return;
  }
  app.show_notice("Invite ready \u2014 scan the QR code or paste it within 15 min");
  app.answer_choice(ok());
}

Status usable_invite(const std::string& text, const std::optional<remote::EndpointKey>& own) {
  auto read = remote::Ticket::from_str(text);
  if (!read && read.error().message() == "invite is damaged") return Error(kDamagedInviteText, ErrorKind::InvalidInput);
  KV_TRY(remote::Ticket ticket, std::move(read));
  // Paired with itself, the computer would mount its own drives as another's.
  if (own && ticket.addr.id.bytes() == *own) return Error(kOwnInviteText, ErrorKind::InvalidInput);
  return ok();
}

void MenuFlows::connect_computer(App& app) {
  // The invite on the clipboard is used at once; where it holds none this computer can use,
  // a dialog says what is wrong with it and takes one pasted there, as often as needed.
  std::string text = desktop().paste();
  const auto own = app.server ? std::optional(app.server->endpoint_key()) : std::nullopt;
  for (bool from_clipboard = true;; from_clipboard = false) {
    const Status usable = usable_invite(text, own);
    if (usable) break;
    const std::string& why = usable.error().message();
    std::string wrong = why == kOwnInviteText         ? "That invite is this computer's own."
                        : why == kDamagedInviteText   ? "That invite is incomplete or changed."
                        : !from_clipboard             ? "That isn't an invite."
                        : unicode::trim(text).empty() ? "There's no invite on the clipboard."
                                                      : "What's on the clipboard isn't an invite.";
    auto typed = dialogs::ask_text(dialogs(app), "Connect to a Computer",
                                   wrong + " Copy the invite from \u201cAdd a Device\u2026\u201d on the other "
                                           "computer, then paste it here.",
                                   "Invite", "Connect");
    if (!typed) return;
    text = std::move(*typed);
  }
  auto dir = config_dir(app);
  if (!dir) return;
  if (!o_.mounts) {
    app.show_notice("Couldn't connect: mounts aren't part of this build");
    return;
  }
  app.show_notice("Connecting\u2026");
  auto task = [](std::shared_ptr<mount::Mounts> mounts, std::filesystem::path dir, std::string ticket,
                 std::string name, EventProxy proxy) -> asio::awaitable<void> {
    auto op = mounts->pair(std::move(dir), std::move(ticket), std::move(name));
    auto paired = co_await std::move(op);
    if (!paired) paired = Error(paired.error().to_string());
    proxy.post(ev::PairedWith{std::move(paired)});
  };
  app.runtime->spawn(task(o_.mounts, *dir, text, app.services().system->computer_name(), app.proxy));
}

void MenuFlows::paired_with(App& app, Result<mount::SavedComputer> result) {
  if (!result) {
    std::string text = result.error().to_string();
    app.print("Kelvarun: couldn't connect: " + text);
    app.show_notice("Couldn't connect: " + text);
    return;
  }
  const mount::SavedComputer computer = std::move(result).value();
  app.show_notice("Connected to " + unicode::peer_words(computer.name, kNameMost));
  // Paired again: the old entry and its mount give way to the new one.
  if (auto it = find_computer(app, computer.key); it != app.computers.end()) {
    stop_mount_later(app, *it);
    app.computers.erase(it);
  }
  spawn_mount(app, computer, true);
  app.computers.push_back(RemoteComputer{.saved = computer});
  app.rebuild_menu();
}

void MenuFlows::forget_invite_picture(App& app) {
  if (!invite_until_) return;
  bool used = false;
  if (app.server) {
    for (const auto& [key, device] : app.server->devices()) used = used || !devices_at_invite_.count(key);
  }
  if (!used && app.clock().now() < *invite_until_) return;
  remove_invite_picture(app);
}

void MenuFlows::remove_invite_picture(App& app) {
  invite_until_.reset();
  devices_at_invite_.clear();
  if (auto dir = config_dir(app)) {
    std::error_code ec;
    desktop().close_picture(*dir / kInvitePicture);
    std::filesystem::remove(*dir / kInvitePicture, ec);
  }
}

void MenuFlows::remove_device(App& app, const act::Key& key, const std::string& given) {
  const std::string name = unicode::peer_words(given, kNameMost);
  size_t answer = dialogs::alert(dialogs(app), "Remove \u201c" + name + "\u201d?",
                                 "It can't see your drives any more, and anything it's opening or backing up stops now. "
                                 "Its backups stay on your drive. To use it again, add it with a new invite.",
                                 {"Remove", "Cancel"});
  if (answer != 0 || !app.server) return;
  if (auto removed = app.server->remove_device(key); removed) {
    app.show_notice("\u201c" + name + "\u201d removed");
  } else {
    app.print("Kelvarun: couldn't remove that device: " + removed.error().to_string());
    app.show_notice("Couldn't remove \u201c" + name + "\u201d: " + removed.error().message());
  }
  app.refresh(true);
}

void MenuFlows::spawn_mount(App& app, const mount::SavedComputer& computer, bool open_after) {
  if (!o_.mounts || !config_dir(app)) return;
  // The account's own computers are reached through the server's endpoint with this
  // computer's certificate; paired ones through the client endpoint.
  std::optional<mount::AccountLink> own;
  if (auto it = find_computer(app, computer.key); it != app.computers.end() && it->from_account) {
    if (auto link = app.server ? app.server->account_link() : std::nullopt) {
      own = std::move(link);
    } else {
      own = mount::AccountLink{};  // not signed in on the server: the mount says why
    }
  }
  auto task = [](std::shared_ptr<mount::Mounts> mounts, mount::SavedComputer saved,
                 std::optional<mount::AccountLink> account, EventProxy proxy, bool open) -> asio::awaitable<void> {
    auto key = saved.key;
    auto op = account ? mounts->mount_account(std::move(saved), std::move(*account)) : mounts->mount(std::move(saved));
    auto result = co_await std::move(op);
    proxy.post(ev::Mounted{key, std::move(result), open});
  };
  app.runtime->spawn(task(o_.mounts, computer, std::move(own), app.proxy, open_after));
}

void MenuFlows::stop_mount_later(App& app, RemoteComputer& computer) {
  if (computer.state != MountStateKind::Mounted || !computer.mount) return;
  auto stop = [](std::unique_ptr<mount::Mount> m) -> asio::awaitable<void> {
    auto op = m->stop();
    co_await std::move(op);
  };
  app.runtime->spawn(stop(std::move(computer.mount)));
}

void MenuFlows::mounted(App& app, ev::Mounted&& event) {
  auto it = find_computer(app, event.key);
  if (it == app.computers.end()) {
    // Removed while its mount started: the mount goes at once.
    if (event.result) {
      RemoteComputer gone{.state = MountStateKind::Mounted, .mount = std::move(event.result.value())};
      stop_mount_later(app, gone);
    }
    return;
  }
  if (event.result) {
    it->mount = std::move(event.result.value());
    it->state = MountStateKind::Mounted;
    it->error.clear();
    // Connected whether or not the desktop can show it: the notice says both.
    if (event.open_after) {
      if (auto opened = desktop().open(it->mount->folder().string()); !opened) {
        app.print("Kelvarun: couldn't open " + it->saved.name + ": " + opened.error().to_string());
        app.show_notice("Connected to " + unicode::peer_words(it->saved.name, kNameMost) +
                        "; couldn't open it: " + opened.error().message());
      }
    }
  } else {
    std::string text = event.result.error().to_string();
    app.print("Kelvarun: couldn't show " + it->saved.name + ": " + text);
    it->mount.reset();
    it->state = MountStateKind::Offline;
    it->error = naming_the_computer(offline_reason(event.result.error()), it->saved.key, it->saved.name);
  }
  app.rebuild_menu();
}

void MenuFlows::reconnect(App& app, const act::Key& key) {
  auto it = find_computer(app, key);
  if (it == app.computers.end()) return;
  stop_mount_later(app, *it);
  it->mount.reset();
  it->error.clear();
  it->state = MountStateKind::Connecting;
  spawn_mount(app, it->saved, true);
  app.rebuild_menu();
}

void MenuFlows::remove_computer(App& app, const act::Key& key) {
  auto it = find_computer(app, key);
  if (it != app.computers.end()) {
    stop_mount_later(app, *it);
    app.computers.erase(it);
  }
  // Its saved record and remembered addresses go too, so it isn't mounted at the next start.
  if (auto dir = config_dir(app); dir && o_.mounts) {
    asio::post(app.runtime->blocking_pool(), [mounts = o_.mounts, dir = *dir, key, print = app.services().print] {
      if (auto forgotten = mounts->forget(dir, key); !forgotten) {
        print("Kelvarun: couldn't forget that computer: " + forgotten.error().to_string());
      }
    });
  }
  app.rebuild_menu();
}

void MenuFlows::account_computers_changed(App& app, std::vector<kv::account::AccountComputer> list) {
  if (!app.account) return;
  auto listed = [&](const act::Key& key) {
    return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.device == key; });
  };
  for (auto it = app.computers.begin(); it != app.computers.end();) {
    if (it->from_account && !listed(it->saved.key)) {
      stop_mount_later(app, *it);
      it = app.computers.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& c : list) {
    if (find_computer(app, c.device) != app.computers.end()) continue;
    mount::SavedComputer saved{c.name, c.device, {}};
    app.computers.push_back(RemoteComputer{.saved = saved, .from_account = true});
    if (app.server) spawn_mount(app, saved, false);
  }
  app.rebuild_menu();
}

}  // namespace kv::shell
