#pragma once
// UserEvent: the one way in which work off the main thread reaches the application
// state. Every task, thread and callback ends by posting one through the loop's proxy.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "account/src/records.h"
#include "core/src/error.h"
#include "mount/src/mounts_api.h"
#include "platform/src/ui/event_channel.h"
#include "platform/src/ui/main_thread_request.h"
#include "remote/src/shares_api.h"
#include "tray/src/library/library_api.h"
#include "tray/src/main/flows_api.h"

namespace kv::shell {

namespace ev {
struct Menu {
  explicit Menu(std::string chosen, std::shared_ptr<platform::ui::MainThreadRequest> waiting = nullptr)
      : id(std::move(chosen)), answer(std::move(waiting)) {}
  std::string id;
  // A choice made from outside, whose maker waits for how it went; none: nobody waits.
  std::shared_ptr<platform::ui::MainThreadRequest> answer;
};
struct ShareFinished {
  std::string drive;
  std::optional<std::string> error;  // none: the change succeeded
};
struct PairedWith {
  Result<mount::SavedComputer> result;
};
struct Mounted {
  std::array<uint8_t, 32> key{};
  Result<std::unique_ptr<mount::Mount>> result;
  bool open_after = false;
};
struct SigninCode {
  std::string code;
};
struct SignedIn {
  Result<account::SavedAccount> result;
};
struct EmailCodeSent {
  Result<account::EmailAttempt> result;
  bool for_download = false;  // the sign-in opens a people share, not the account
};
struct AskForEmailCode {
  account::EmailAttempt attempt;
  std::optional<std::string> message;
};
struct Invited {
  std::string name;
  std::string link;
  Result<kv::account::InviteOutcome> result;
};
struct AccountComputersChanged {
  std::vector<kv::account::AccountComputer> computers;
};
struct CertificateRenewed {
  std::string account;  // the account the renewal was made for
  std::string token;
};
struct ShutDown {};
struct Library {
  std::optional<library::LibraryEvent> event;
};
struct ShareOffered {
  Offer offer;
  Result<ItemDetails> outcome;
};
struct EmailShareOffered {
  EmailOffer offer;
  std::string email;
  Result<ItemDetails> outcome;
};
struct DownloadSignedIn {
  EmailOffer offer;
  account::DownloadSignIn sign_in;
};
struct AccessAsked {
  std::optional<std::string> error;  // none: the request reached the owner
};
struct DownloadStatus {
  std::string id;
  links::State state;
};
struct DownloadEnded {
  std::string id;
  Result<remote::Downloaded> result;
  // A failure to save a whole item, which waits in the work folder to be saved again.
  bool kept = false;
};
}  // namespace ev

// The 19 events, in this order (the order is the variant index).
using UserEventVariant =
    std::variant<ev::Menu, ev::ShareFinished, ev::PairedWith, ev::Mounted, ev::SigninCode, ev::SignedIn,
                 ev::EmailCodeSent, ev::AskForEmailCode, ev::Invited, ev::AccountComputersChanged,
                 ev::CertificateRenewed, ev::ShutDown, ev::Library, ev::ShareOffered, ev::EmailShareOffered,
                 ev::DownloadSignedIn, ev::AccessAsked, ev::DownloadStatus, ev::DownloadEnded>;

struct UserEvent {
  UserEventVariant v;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, UserEvent>)
  UserEvent(T&& payload) : v(std::forward<T>(payload)) {}
  size_t index() const { return v.index(); }
};

// URLs the desktop asks the program to open (a second copy hands them over).
struct UrlOpen {
  std::vector<std::string> urls;
};

// Work of another thread that must run on the main thread, in order with the events
// posted after it (the desktop's clipboard belongs to the main thread).
struct MainThreadCall {
  std::function<void()> call;
};

// What the main loop's channel carries.
using LoopMessage = std::variant<UserEvent, UrlOpen, MainThreadCall>;

// The loop's proxy: cloneable, usable from any thread; a post fails only once the loop is
// gone, and every sender then drops its event without a message.
class EventProxy {
 public:
  EventProxy() = default;
  explicit EventProxy(platform::ui::Proxy<LoopMessage> proxy) : proxy_(std::move(proxy)) {}
  // True when posted.
  bool post(UserEvent event) const { return !proxy_.post(LoopMessage(std::move(event))).has_value(); }
  bool post_urls(std::vector<std::string> urls) const {
    return !proxy_.post(LoopMessage(UrlOpen{std::move(urls)})).has_value();
  }
  bool post_call(std::function<void()> call) const {
    return !proxy_.post(LoopMessage(MainThreadCall{std::move(call)})).has_value();
  }

 private:
  platform::ui::Proxy<LoopMessage> proxy_;
};

}  // namespace kv::shell
