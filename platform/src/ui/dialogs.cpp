/*
 * Turns a dialog description into an answer without drawing a window: from a queue of prepared
 * answerers, or from another thread that answers while show() sleeps on a condition variable. Both
 * routes pass a choice through refusal(), which can keep a panel open with a reason, and both fall
 * back on dismissed() when no answer is to come. For the second route, to_json() writes a dialog
 * out and answer_from_json() reads a reply to it.
 */
#include "platform/src/ui/dialogs.h"

#include <atomic>
#include <string>

namespace kv::platform::ui {

DialogAnswer dismissed(const Dialog& dialog) {
  DialogAnswer a;
  // One past the last index, so it matches no button: with {"Open", "Cancel"} it is 2.
  a.button = dialog.buttons.size();
  a.row = dialog.popup_selected;
  return a;
}

json::Json to_json(const Dialog& dialog) {
  json::Json j = json::Json::object();
  switch (dialog.kind) {
    case Dialog::Kind::Alert: j["kind"] = "alert"; break;
    case Dialog::Kind::AskText: j["kind"] = "ask_text"; break;
    case Dialog::Kind::ChooseItem: j["kind"] = "choose_item"; break;
  }
  j["title"] = dialog.title;
  j["message"] = dialog.message;
  j["buttons"] = dialog.buttons;
  if (dialog.kind != Dialog::Kind::Alert) j["placeholder"] = dialog.placeholder;
  if (dialog.kind == Dialog::Kind::ChooseItem) {
    // Unset options are written as null rather than left out, so each open panel has the same
    // keys.
    j["field_label"] = dialog.field_label ? json::Json(*dialog.field_label) : json::Json(nullptr);
    j["start_folder"] = dialog.start_folder ? json::Json(dialog.start_folder->string()) : json::Json(nullptr);
    j["popup_label"] = dialog.popup_label;
    j["popup_rows"] = dialog.popup_rows;
    j["popup_selected"] = dialog.popup_selected;
    j["refused"] = dialog.refused.empty() ? json::Json(nullptr) : json::Json(dialog.refused);
  }
  return j;
}

namespace {

// Why the panel refuses the choice `a` ends it with, if it does.
std::optional<std::string> refusal(const Dialog& dialog, const DialogAnswer& a) {
  // Only the first button together with a path takes an item, so Cancel (1) or a dismissal (2 with
  // two buttons) ends the panel without asking `refuse`.
  if (dialog.kind != Dialog::Kind::ChooseItem || !dialog.refuse || a.button != 0 || !a.path) return std::nullopt;
  return dialog.refuse(*a.path);
}

}  // namespace

DialogAnswer ScriptedDialogs::show(const Dialog& dialog) {
  // A copy, because a refusal's reason is written into it for the next round. With a refused path
  // and then an accepted one queued, shown_ gains two entries, the second carrying the reason.
  Dialog showing = dialog;
  for (;;) {
    Answerer next;
    {
      std::lock_guard lock(mu_);
      shown_.push_back(showing);
      if (answers_.empty()) return dismissed(dialog);
      next = std::move(answers_.front());
      answers_.pop_front();
    }
    // Runs with mu_ released: the mutex isn't recursive, so an answerer that calls push(), shown()
    // or left() on this object would otherwise deadlock.
    DialogAnswer a = next(showing);
    auto why = refusal(dialog, a);
    if (!why) return a;
    showing.refused = std::move(*why);
  }
}

void ScriptedDialogs::push(DialogAnswer answer) {
  push(Answerer([answer](const Dialog&) { return answer; }));
}

void ScriptedDialogs::push(Answerer answerer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answerer));
}

std::vector<Dialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

size_t ScriptedDialogs::left() const {
  std::lock_guard lock(mu_);
  return answers_.size();
}

DialogAnswer AutomationDialogs::show(const Dialog& dialog) {
  // Counted for the whole process, so no number is ever taken twice.
  static std::atomic<uint64_t> shown{0};
  std::unique_lock lock(mu_);
  if (closed_) return dismissed(dialog);
  // Incremented before use, so the first id is 1 and Waiting's default 0 names no dialog shown.
  pending_ = Waiting{++shown, dialog};
  answer_.reset();
  // No time limit: a modal waits for its user as long as the user takes.
  cv_.wait(lock, [&] { return answer_.has_value() || closed_; });
  pending_.reset();
  // Tests the answer, not closed_: an answer accepted just before the close still counts.
  if (!answer_) return dismissed(dialog);
  DialogAnswer a = std::move(*answer_);
  answer_.reset();
  return a;
}

std::optional<AutomationDialogs::Waiting> AutomationDialogs::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

Status AutomationDialogs::answer(uint64_t id, const std::function<Result<DialogAnswer>(const Dialog&)>& read) {
  std::lock_guard lock(mu_);
  // An accepted answer leaves pending_ set until show() wakes and clears it; testing answer_ as
  // well keeps a second answer from replacing the first in that gap.
  if (!pending_ || answer_) return Error("no dialog is waiting for an answer");
  if (pending_->id != id) {
    return Error("dialog " + std::to_string(id) + " isn't waiting for an answer; dialog " +
                 std::to_string(pending_->id) + " is");
  }
  // `read` runs under mu_, so it must not call back into this object. If it fails, nothing has
  // changed and the dialog keeps waiting.
  KV_TRY(DialogAnswer answer, read(pending_->dialog));
  // An index equal to the number of buttons passes, since it stands for a dismissal.
  if (answer.button > pending_->dialog.buttons.size()) return Error("the dialog has no such button");
  // The main thread waits in show() while the dialog is pending, and can't leave it
  // while this holds the lock.
  if (auto why = refusal(pending_->dialog, answer)) {
    // Kept in the pending copy so that pending() hands out the reason too. answer_ stays empty, so
    // show() goes on waiting.
    pending_->dialog.refused = *why;
    return Error(*why);
  }
  answer_ = std::move(answer);
  cv_.notify_all();
  return ok();
}

void AutomationDialogs::close_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Result<DialogAnswer> answer_from_json(const Dialog& dialog, const json::Node& request) {
  KV_TRY(auto fields, json::Fields::of(request, "an answer"));
  // Starting from a dismissal gives missing or null fields their meaning: no button closes the
  // dialog, no row leaves the pop-up as it was.
  DialogAnswer a = dismissed(dialog);
  KV_TRY(const json::Node* button, fields.optional("button"));
  if (button && button->is_string()) {
    // The text must match exactly; among buttons with equal text the first wins.
    size_t i = 0;
    while (i < dialog.buttons.size() && dialog.buttons[i] != button->text) ++i;
    if (i == dialog.buttons.size()) return Error("the dialog has no button \u201c" + button->text + "\u201d");
    a.button = i;
  } else if (button && !button->is_null()) {
    KV_TRY(uint64_t index, json::get_u64(*button));
    if (index > dialog.buttons.size()) return Error("the dialog has no button " + std::to_string(index));
    a.button = static_cast<size_t>(index);
  }
  KV_TRY(const json::Node* text, fields.optional("text"));
  if (text && !text->is_null()) {
    KV_TRY(a.text, json::get_string(*text));
  }
  KV_TRY(const json::Node* path, fields.optional("path"));
  if (path && !path->is_null()) {
    KV_TRY(std::string p, json::get_string(*path));
    a.path = std::filesystem::path(p);
  }
  KV_TRY(const json::Node* row, fields.optional("row"));
  if (row && !row->is_null()) {
    KV_TRY(uint64_t r, json::get_u64(*row));
    a.row = static_cast<size_t>(r);
  }
  return a;
}

}  // namespace kv::platform::ui
