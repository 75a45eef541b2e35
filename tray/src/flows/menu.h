#pragma once
// The status menu: built whole from the App's state on every change, with one Action
// per item that does something.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/src/ui/menu_model.h"

namespace kv::shell {

class App;

namespace act {
using Key = std::array<uint8_t, 32>;
struct OpenLibrary {};
struct OpenPath { std::filesystem::path path; };
struct ShareOnHomeNetwork { std::filesystem::path path; std::string name; bool share = false; };
struct CopyText { std::string text; };
struct AddDevice {};
struct AllowBackup { Key key{}; bool allowed = false; };
struct RemoveDevice { Key key{}; std::string name; };
struct ConnectComputer {};
struct SignIn {};
struct SignOut {};
struct Reconnect { Key key{}; };
struct RemoveComputer { Key key{}; };
struct ToggleKeepAwake {};
struct ToggleStartAtLogin {};
struct UpdateIndex {};
struct Refresh {};
struct Quit {};
struct NewShareLink {};
struct TurnOffShare { std::string id, name; };
struct SignInWithEmail {};
struct ShareWithPeople {};
struct AddPeople { std::string id, name; };
struct RemovePerson { std::string id, name, email; };
struct CopyPeopleLink { std::string id; };
struct StopSharing { std::string id, name; };
struct AllowAccess { std::string id, email; };
struct IgnoreRequest { std::string id, email; };
struct OpenShareLink {};
struct SignOutOfDownloads {};
struct Reveal { std::filesystem::path path; };
struct StopDownload { std::string id; };
struct RemoveDownload { std::string id; };
struct DismissSetAside { std::filesystem::path kept_as; };
struct AllowUnlistedDevices {};
struct SaveDownloadAgain { std::string id; };
}  // namespace act

using Action =
    std::variant<act::OpenLibrary, act::OpenPath, act::ShareOnHomeNetwork, act::CopyText, act::AddDevice,
                 act::AllowBackup, act::RemoveDevice, act::ConnectComputer, act::SignIn, act::SignOut, act::Reconnect,
                 act::RemoveComputer, act::ToggleKeepAwake, act::ToggleStartAtLogin, act::UpdateIndex, act::Refresh,
                 act::Quit, act::NewShareLink, act::TurnOffShare, act::SignInWithEmail, act::ShareWithPeople,
                 act::AddPeople, act::RemovePerson, act::CopyPeopleLink, act::StopSharing, act::AllowAccess,
                 act::IgnoreRequest, act::OpenShareLink, act::SignOutOfDownloads, act::Reveal, act::StopDownload,
                 act::RemoveDownload, act::DismissSetAside, act::AllowUnlistedDevices,
                 act::SaveDownloadAgain>;

// An item's id from what it does: the action's name and its target ("quit",
// "remove-computer/<key in hex>", "open/<path>"). An action that sets a state names the
// state it sets ("allow-backup/..." and "forbid-backup/..."), so a choice made on a menu
// that showed the other state does nothing.
std::string action_id(const Action& action);

// Whether the chooser of the item of this id waits for its outcome: it hands something to
// the desktop (opens, shows, copies, shows an invite's QR code), or it saves or removes a
// file of the program's (a setting, a sign-in), which may be refused.
bool hands_off(std::string_view id);

// What a build reads besides the App.
struct MenuContext {
  uint64_t now = 0;                   // Unix seconds
  uint64_t started = 0;               // when this run of the program began, Unix seconds
  bool start_at_login = false;        // the start-at-login entry exists
  bool offer_browser_sign_in = false; // TARVOLK_ACCOUNT_SERVICE is set and not empty
};

// The whole menu; `actions` is emptied and refilled with the action of every enabled
// item that has one.
platform::ui::Menu build_status_menu(const App& app, const MenuContext& context, std::map<std::string, Action>& actions);

}  // namespace kv::shell
