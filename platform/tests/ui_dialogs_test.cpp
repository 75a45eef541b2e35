// Dialogs answered from outside through the control socket, and the desktop's
// clipboard and opens as the socket shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/src/ui/control_socket.h"

namespace kv::platform::ui {
namespace KV_UNITY_ID {

Dialog panel() {
  Dialog d;
  d.kind = Dialog::Kind::ChooseItem;
  d.message = "Choose a file";
  d.buttons = {"Share", "Cancel"};
  d.field_label = "Share with:";
  d.popup_label = "Access until:";
  d.popup_rows = {"No end date", "1 week"};
  return d;
}

json::Json ask(const ControlHandlers& h, const json::Json& request) {
  return answer_control_request(h, json::compact(request));
}

// The id of the dialog waiting, as the socket shows it, once one other than `not_this` waits.
json::Json waiting_id(const ControlHandlers& h, const json::Json& not_this = nullptr) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < end;
       std::this_thread::yield()) {
    auto shown = ask(h, {{"op", "dialog"}})["dialog"];
    if (shown.is_object() && shown["id"] != not_this) return shown["id"];
  }
  return nullptr;
}

// However a test ends, whatever still waits is dismissed and the modal thread joined.
struct Dismissing {
  AutomationDialogs& dialogs;
  std::thread& modal;
  ~Dismissing() {
    dialogs.close_all();
    if (modal.joinable()) modal.join();
  }
};

TEST(AutomationDialogs, APendingDialogIsShownAndAnsweredOverTheSocket) {
  ControlHandlers h;
  h.dialogs = std::make_shared<AutomationDialogs>();
  EXPECT_EQ(ask(h, {{"op", "dialog"}})["dialog"], nullptr);
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", 1}, {"button", 0}})["error"], "no dialog is waiting for an answer");

  DialogAnswer got;
  std::thread modal([&] { got = h.dialogs->show(panel()); });
  Dismissing dismissing{*h.dialogs, modal};
  const json::Json id = waiting_id(h);
  ASSERT_TRUE(id.is_number_unsigned()) << id;
  auto shown = ask(h, {{"op", "dialog"}})["dialog"];
  EXPECT_EQ(shown["kind"], "choose_item");
  EXPECT_EQ(shown["buttons"], json::Json::array({"Share", "Cancel"}));
  EXPECT_EQ(shown["popup_rows"][1], "1 week");

  // Answers that don't fit the dialog are refused and leave it waiting.
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", id}, {"button", "Delete"}})["error"],
            "the dialog has no button \u201cDelete\u201d");
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", id}, {"button", 3}})["error"], "the dialog has no button 3");
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"button", 0}})["error"],
            "the answer doesn't say which dialog it is for (\"dialog\": the id the dialog request shows)");
  EXPECT_TRUE(h.dialogs->pending().has_value());

  auto done = ask(h, {{"op", "answer"},
                      {"dialog", id},
                      {"button", "Share"},
                      {"text", "a@x.org"},
                      {"path", "/media/u/D/f"},
                      {"row", 1}});
  EXPECT_EQ(done["ok"], true) << done;
  modal.join();
  EXPECT_EQ(got.button, 0u);
  EXPECT_EQ(got.text, "a@x.org");
  EXPECT_EQ(got.path, std::filesystem::path("/media/u/D/f"));
  EXPECT_EQ(got.row, 1u);
  EXPECT_FALSE(h.dialogs->pending().has_value());
}

// An answer meant for a dialog that has closed since its asker looked, with another
// waiting in its place, is refused and leaves the new one waiting; the new one's id answers it.
TEST(AutomationDialogs, AnAnswerForADialogThatClosedNeverReachesTheNextOne) {
  ControlHandlers h;
  h.dialogs = std::make_shared<AutomationDialogs>();
  Dialog second = panel();
  second.message = "Choose another file";
  DialogAnswer first_got, second_got;
  std::thread modal([&] {
    first_got = h.dialogs->show(panel());
    second_got = h.dialogs->show(second);
  });
  Dismissing dismissing{*h.dialogs, modal};
  const json::Json first = waiting_id(h);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", first}, {"button", "Cancel"}})["ok"], true);
  const json::Json next = waiting_id(h, first);
  ASSERT_FALSE(next.is_null());

  auto stale = ask(h, {{"op", "answer"}, {"dialog", first}, {"button", "Share"}, {"path", "/media/u/D/f"}});
  EXPECT_EQ(stale["error"], "dialog " + json::compact(first) + " isn't waiting for an answer; dialog " +
                                json::compact(next) + " is");
  auto still = ask(h, {{"op", "dialog"}})["dialog"];
  EXPECT_EQ(still["id"], next);
  EXPECT_EQ(still["message"], "Choose another file");

  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", next}, {"button", "Share"}, {"path", "/media/u/D/g"}})["ok"], true);
  modal.join();
  EXPECT_EQ(first_got.button, 1u);
  EXPECT_EQ(second_got.button, 0u);
  EXPECT_EQ(second_got.path, std::filesystem::path("/media/u/D/g"));
}

TEST(AutomationDialogs, ClosingDismissesTheWaitingDialogAndEveryLaterOne) {
  auto dialogs = std::make_shared<AutomationDialogs>();
  DialogAnswer got;
  std::thread modal([&] { got = dialogs->show(panel()); });
  while (!dialogs->pending()) std::this_thread::yield();
  dialogs->close_all();
  modal.join();
  EXPECT_EQ(got.button, 2u);
  EXPECT_EQ(dialogs->show(panel()).button, 2u);
}

TEST(AutomationDialogs, TheDesktopsClipboardAndOpens) {
  ControlHandlers h;
  EXPECT_EQ(ask(h, {{"op", "clipboard"}})["error"], "the desktop isn't reachable here");
  h.desktop = std::make_shared<HeadlessDesktop>();
  EXPECT_EQ(ask(h, {{"op", "set-clipboard"}, {"text", "TARVOLK1AB"}})["ok"], true);
  EXPECT_EQ(h.desktop->paste(), "TARVOLK1AB");
  ASSERT_TRUE(h.desktop->copy("link").ok());
  EXPECT_EQ(ask(h, {{"op", "clipboard"}})["text"], "link");
  ASSERT_TRUE(h.desktop->open("/tmp/x.png").ok());
  ASSERT_TRUE(h.desktop->reveal("/tmp/y").ok());
  EXPECT_EQ(ask(h, {{"op", "desktop"}})["requests"], json::Json::array({"open /tmp/x.png", "reveal /tmp/y"}));
}

}  // namespace
}  // namespace kv::platform::ui
