#pragma once
// The menus and user flows: the status menu and its actions, device invites and other
// computers, the account's sign-in, activation and sign-out, the e-mail sign-in of
// downloads and the download list. `menu_flows` makes the Flows the shell calls.

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "account/src/client.h"
#include "core/src/clock.h"
#include "platform/src/ui/desktop.h"
#include "platform/src/ui/dialogs.h"
#include "tray/src/flows/menu.h"
#include "tray/src/main/flows_api.h"
#include "tray/src/main/user_event.h"

namespace kv::shell {

struct FlowOptions {
  std::shared_ptr<mount::Mounts> mounts;
  std::shared_ptr<platform::ui::Desktop> desktop;
  // How the account client reaches the service (a test CA, say).
  kv::account::ClientOptions account_client;
  // The start-at-login entry: whether it exists, and switching it.
  std::function<bool()> autostart_enabled;
  std::function<Status(bool enable)> set_autostart;
  // Starts the download of a share into `work`, saving the item into `destination`;
  // none: downloads aren't part of this build. `identity` opens people shares. The task
  // runs on `executor` and reports through `proxy`, named by `id`.
  struct DownloadJob {
    remote::ShareLink link;
    std::optional<account::DownloadSignIn> identity;
    std::filesystem::path work, destination;
    std::string id;
    EventProxy proxy;
    asio::any_io_executor executor;
    Clock* clock = nullptr;
    kv::account::ClientOptions account_client;
  };
  std::function<std::shared_ptr<links::Task>(DownloadJob job)> start_download_task;

  // Asks the sharing computer about a received link, under the 20 s limit, and posts
  // UserEvent::ShareOffered or UserEvent::EmailShareOffered; with `ask_access` it asks
  // the owner of a people share for access instead and posts UserEvent::AccessAsked.
  // None: received links can't be checked in this build.
  struct CheckJob {
    remote::ShareLink link;
    std::optional<account::DownloadSignIn> identity;
    bool ask_access = false;
    EventProxy proxy;
    asio::any_io_executor executor;
    Clock* clock = nullptr;
    kv::account::ClientOptions account_client;
  };
  std::function<void(CheckJob job)> check_share;
};

std::shared_ptr<Flows> menu_flows(FlowOptions options);

// Whether `text` is an invite this computer can pair with: it fails as the invite parser
// does for text that isn't one, and for an invite of this computer's own (`own`: the key
// of its remote access, while that runs).
Status usable_invite(const std::string& text, const std::optional<remote::EndpointKey>& own);
// An error about the computer `key`, with the short id the network layer gives it replaced by
// its name ("no address to reach Studio").
std::string naming_the_computer(std::string text, const std::array<uint8_t, 32>& key, const std::string& name);
inline constexpr const char* kOwnInviteText = "that invite is this computer's own; use the other computer's invite";
// An invite cut short or changed on its way: what the reader's words would tell nobody.
inline constexpr const char* kDamagedInviteText =
    "that invite is incomplete or changed; copy the whole invite from \u201cAdd a Device\u2026\u201d on the other "
    "computer again";

// A stop flag that background loops wait on, on the injected clock.
class Stopper {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits `d` on `clock`; false when stopped first.
  bool wait(Clock& clock, Clock::Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace kv::shell
