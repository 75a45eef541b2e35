/*
 * Each dialog function fills in a platform Dialog, passes it to Dialogs::show and turns the answer
 * into plain values. The confirming button comes first in the text and panel dialogs, and another
 * answer there becomes none. Popup rows come from small tables, whose order ties the chosen row to
 * its number of days. parse_emails and time_left need no dialog: one checks a typed list of
 * people, the other words a span of seconds.
 */
#include "tray/src/flows/dialogs.h"

#include <algorithm>

#include "account/src/email.h"
#include "core/src/unicode.h"

namespace kv::shell::dialogs {

using platform::ui::Dialog;

namespace {

constexpr uint64_t kDay = 86'400;
constexpr size_t kMostPeople = 20;

struct Row {
  const char* label;
  uint64_t days;  // 0: no end
};
// The panel answers with an index into this table, so reordering rows also changes which one
// popup_selected preselects.
constexpr Row kLifetimes[] = {{"1 day", 1}, {"7 days", 7}, {"30 days", 30}};
constexpr Row kAccess[] = {{"No end date", 0}, {"1 week", 7}, {"1 month", 30}, {"3 months", 90}, {"1 year", 365}};

template <size_t N>
std::vector<std::string> labels(const Row (&rows)[N]) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.label);
  return out;
}

// The first `n` characters of `text`, without an ellipsis.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0, seen = 0;
  while (i < text.size() && seen < n) {
    unicode::next_code_point(text, i);
    ++seen;
  }
  return text.substr(0, i);
}

}  // namespace

size_t alert(Dialogs& d, const std::string& title, const std::string& message, const std::vector<std::string>& buttons) {
  Dialog dialog;
  dialog.kind = Dialog::Kind::Alert;
  // Alerts may carry error texts, which people read without the system's error numbers.
  dialog.title = without_error_numbers(title);
  dialog.message = without_error_numbers(message);
  dialog.buttons = buttons;
  auto answer = d.show(dialog);
  // An index past the last button comes back as the count: with two buttons, 2 or more becomes 2,
  // which matches neither.
  return std::min(answer.button, buttons.size());
}

std::optional<std::string> ask_text(Dialogs& d, const std::string& title, const std::string& message,
                                    const std::string& placeholder, const std::string& button) {
  Dialog dialog;
  dialog.kind = Dialog::Kind::AskText;
  dialog.title = without_error_numbers(title);
  dialog.message = without_error_numbers(message);
  dialog.placeholder = placeholder;
  dialog.buttons = {button, "Cancel"};
  auto answer = d.show(dialog);
  if (answer.button != 0) return std::nullopt;
  return answer.text;
}

std::optional<LinkChoice> choose_item_to_share(Dialogs& d, const std::optional<std::filesystem::path>& start_folder,
                                               Refuse refuse) {
  Dialog dialog;
  dialog.refuse = std::move(refuse);
  dialog.kind = Dialog::Kind::ChooseItem;
  dialog.message =
      "Choose a file or folder on one of your drives. Anyone with its link can download it until the link turns off.";
  dialog.buttons = {"Create Link", "Cancel"};
  dialog.start_folder = start_folder;
  dialog.popup_label = "Link works for:";
  dialog.popup_rows = labels(kLifetimes);
  dialog.popup_selected = 1;
  auto answer = d.show(dialog);
  if (answer.button != 0 || !answer.path || answer.path->empty()) return std::nullopt;
  // Row 2 is 30 days, returned as 30 * 86,400 = 2,592,000 seconds. An index outside the table
  // gives 7 days, the row preselected above.
  uint64_t days = answer.row < std::size(kLifetimes) ? kLifetimes[answer.row].days : 7;
  return LinkChoice{*answer.path, days * kDay};
}

std::optional<PeopleChoice> choose_item_to_share_with_people(Dialogs& d,
                                                            const std::optional<std::filesystem::path>& start_folder,
                                                            Refuse refuse) {
  Dialog dialog;
  dialog.refuse = std::move(refuse);
  dialog.kind = Dialog::Kind::ChooseItem;
  dialog.message =
      "Choose a file or folder on one of your drives, and who to share it with. Only those email addresses can "
      "download it, after signing in with them.";
  dialog.buttons = {"Share", "Cancel"};
  dialog.start_folder = start_folder;
  dialog.field_label = "Share with:";
  dialog.placeholder = "Email addresses, separated by commas";
  dialog.popup_label = "Access until:";
  dialog.popup_rows = labels(kAccess);
  dialog.popup_selected = 0;
  auto answer = d.show(dialog);
  if (answer.button != 0 || !answer.path || answer.path->empty()) return std::nullopt;
  PeopleChoice choice{*answer.path, answer.text, std::nullopt};
  // A length of access, not a point in time: "1 week" gives 604,800 seconds. "No end date" has 0
  // days, so `until` stays empty rather than becoming 0 seconds.
  if (answer.row < std::size(kAccess) && kAccess[answer.row].days) choice.until = kAccess[answer.row].days * kDay;
  return choice;
}

std::variant<std::vector<std::string>, std::string> parse_emails(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  // Ends the address gathered so far: its normal form joins `out`, or the error sentence is
  // returned. An empty piece is no error, so a comma followed by a space, or a trailing separator,
  // is accepted.
  auto take = [&]() -> std::optional<std::string> {
    if (piece.empty()) return std::nullopt;
    std::string p = std::move(piece);
    piece.clear();
    auto normal = email::normalize_email(p);
    if (!normal) return "\u201c" + first_chars(p, 60) + "\u201d isn't an email address.";
    // Compared in normal form, so two spellings that normalise alike count once, at the place of
    // the first.
    if (std::find(out.begin(), out.end(), *normal) == out.end()) out.push_back(*normal);
    return std::nullopt;
  };
  size_t i = 0;
  while (i < text.size()) {
    // Remembers where the code point began, so its original bytes are copied without encoding them
    // again.
    size_t start = i;
    char32_t c = unicode::next_code_point(text, i);
    if (c == U',' || c == U';' || unicode::is_white_space(c)) {
      if (auto bad = take()) return *bad;
    } else {
      piece.append(text, start, i - start);
    }
  }
  if (auto bad = take()) return *bad;
  if (out.empty()) return std::string("Type the email address of the person to share with.");
  // Counted after repeats are dropped: 21 typed addresses with one repeated still pass.
  if (out.size() > kMostPeople) return "Share with at most " + std::to_string(kMostPeople) + " people at a time.";
  return out;
}

std::string time_left(uint64_t from, uint64_t to) {
  // The values are unsigned, so without this test an end already past would wrap to a huge span.
  uint64_t s = to > from ? to - from : 0;
  if (s < 60) return "less than a minute";
  // Units are cut down, not rounded: 172,799 s is "47 hours", 172,800 s is "2 days" and 7,199 s is
  // "119 minutes". Days and hours start at two, so they need no singular.
  if (s >= 2 * kDay) return std::to_string(s / kDay) + " days";
  if (s >= 7'200) return std::to_string(s / 3'600) + " hours";
  uint64_t minutes = s / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
}

}  // namespace kv::shell::dialogs
