#pragma once
// Modal dialogs: alerts with buttons, an alert with one text field, and an open panel
// for one file or folder with a pop-up (and optionally a text field) beside it. One
// description of a dialog, three backends: GTK on a desktop, scripted answers in tests,
// and automation, where the answer comes over the control socket.
//
// Every backend is called on the main thread and blocks it until the dialog ends.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/error.h"
#include "core/src/json.h"

namespace kv::platform::ui {

struct Dialog {
  enum class Kind { Alert, AskText, ChooseItem };
  Kind kind = Kind::Alert;
  std::string title;    // empty for an open panel
  std::string message;
  // Alert: its buttons, the first the default. Text field: {button, "Cancel"}.
  // Open panel: {prompt, "Cancel"}.
  std::vector<std::string> buttons;
  std::string placeholder;                 // the text field's
  std::optional<std::string> field_label;  // open panel: a text field with this label
  std::optional<std::filesystem::path> start_folder;
  std::string popup_label;                 // open panel: the pop-up beside it
  std::vector<std::string> popup_rows;
  size_t popup_selected = 0;
  // Open panel: why an item can't be taken (a sentence), none when it can. The panel
  // offers no refused item as chosen, and a choice refused as it is taken leaves the panel
  // open with the reason. Called on the main thread while the panel shows, or, for an
  // automation dialog, on the thread that answers it while the main thread waits.
  std::function<std::optional<std::string>(const std::filesystem::path&)> refuse;
  // Open panel: the reason its last choice was refused, while it stays open (set by the
  // backend that shows it).
  std::string refused;
};

struct DialogAnswer {
  // Index into the dialog's buttons; the number of buttons when it ended otherwise.
  size_t button = 0;
  std::string text;                          // the text field as typed
  std::optional<std::filesystem::path> path; // open panel: the chosen item
  size_t row = 0;                            // open panel: the pop-up's row
};

// The answer of a dialog closed without a button (window closed, program quitting).
DialogAnswer dismissed(const Dialog& dialog);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogAnswer show(const Dialog& dialog) = 0;
  // Dismisses the dialog shown, if any, and every later one at once (the program is
  // quitting); safe from any thread.
  virtual void close_all() {}
};

json::Json to_json(const Dialog& dialog);

// Answers given in order by the test; a dialog without an answer left is dismissed.
// Every dialog shown is kept; a panel whose choice is refused stays for the next answer,
// and is kept again as it shows then, with the reason.
class ScriptedDialogs final : public Dialogs {
 public:
  using Answerer = std::function<DialogAnswer(const Dialog&)>;
  DialogAnswer show(const Dialog& dialog) override;
  void push(DialogAnswer answer);
  void push(Answerer answerer);
  std::vector<Dialog> shown() const;
  size_t left() const;

 private:
  mutable std::mutex mu_;
  std::deque<Answerer> answers_;
  std::vector<Dialog> shown_;
};

// Shows each dialog as pending until an answer arrives from another thread (the control
// socket), so that a whole flow can be driven from outside. Each dialog shown is named by a
// number no other dialog takes in the process's life, and an answer names the dialog it is
// for: one meant for a dialog that has closed never reaches the one after it.
class AutomationDialogs final : public Dialogs {
 public:
  struct Waiting {
    uint64_t id = 0;
    Dialog dialog;
  };

  DialogAnswer show(const Dialog& dialog) override;
  // The dialog waiting for its answer, if any.
  std::optional<Waiting> pending() const;
  // Answers the dialog `id` names with what `read` makes of it; fails when that dialog isn't
  // the one waiting (answered, closed or never shown), or with `read`'s error, or with the
  // reason when the panel refuses the choice (it stays pending, with the reason).
  Status answer(uint64_t id, const std::function<Result<DialogAnswer>(const Dialog&)>& read);
  void close_all() override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Waiting> pending_;
  std::optional<DialogAnswer> answer_;
  bool closed_ = false;
};

// Reads an answer request of the control socket: "button" (an index or a button's
// text), "text", "path", "row", checked against the pending dialog.
Result<DialogAnswer> answer_from_json(const Dialog& dialog, const json::Node& request);

}  // namespace kv::platform::ui
