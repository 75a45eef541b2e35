#pragma once
// The dialogs of the menu flows: an alert with buttons, an alert with a text field, the
// two open panels that start a share, and the plain helpers that word a remaining time
// and read a typed list of e-mail addresses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/src/ui/dialogs.h"

namespace kv::shell::dialogs {

using platform::ui::Dialogs;

// The chosen button's index; the number of buttons when none was chosen.
size_t alert(Dialogs& d, const std::string& title, const std::string& message, const std::vector<std::string>& buttons);
// The text typed when `button` was pressed; none for "Cancel" or a closed dialog.
std::optional<std::string> ask_text(Dialogs& d, const std::string& title, const std::string& message,
                                    const std::string& placeholder, const std::string& button);

// Why an item can't be shared (a sentence), none when it can: a panel offers no item
// it refuses, and stays open with the reason when one is taken.
using Refuse = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct LinkChoice {
  std::filesystem::path path;
  uint64_t lifetime = 0;  // seconds
};
std::optional<LinkChoice> choose_item_to_share(Dialogs& d, const std::optional<std::filesystem::path>& start_folder,
                                               Refuse refuse = {});

struct PeopleChoice {
  std::filesystem::path path;
  std::string emails;             // as typed
  std::optional<uint64_t> until;  // seconds of access; none: no end date
};
std::optional<PeopleChoice> choose_item_to_share_with_people(Dialogs& d,
                                                            const std::optional<std::filesystem::path>& start_folder,
                                                            Refuse refuse = {});

// Normalised, distinct addresses in typed order (1 to 20), or the error sentence.
std::variant<std::vector<std::string>, std::string> parse_emails(const std::string& text);

// "less than a minute", "N minute(s)", "N hours", "N days".
std::string time_left(uint64_t from, uint64_t to);

}  // namespace kv::shell::dialogs
