// Dialogs answered from outside through the control socket, and the desktop's
// clipboard and opens as the socket shows them.
#include <gtest/gtest.h>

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

TEST(AutomationDialogs, APendingDialogIsShownAndAnsweredOverTheSocket) {
  ControlHandlers h;
  h.dialogs = std::make_shared<AutomationDialogs>();
  EXPECT_EQ(ask(h, {{"op", "dialog"}})["dialog"], nullptr);
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"button", 0}})["error"], "no dialog is waiting for an answer");

  DialogAnswer got;
  std::thread modal([&] { got = h.dialogs->show(panel()); });
  while (!h.dialogs->pending()) std::this_thread::yield();
  auto shown = ask(h, {{"op", "dialog"}})["dialog"];
  EXPECT_EQ(shown["kind"], "choose_item");
  EXPECT_EQ(shown["buttons"], json::Json::array({"Share", "Cancel"}));
  EXPECT_EQ(shown["popup_rows"][1], "1 week");

  // Answers that don't fit the dialog are refused and leave it waiting.
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"button", "Delete"}})["error"], "the dialog has no button \u201cDelete\u201d");
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"button", 3}})["error"], "the dialog has no button 3");
  EXPECT_TRUE(h.dialogs->pending().has_value());

  auto done = ask(h, {{"op", "answer"}, {"button", "Share"}, {"text", "a@x.org"}, {"path", "/media/u/D/f"}, {"row", 1}});
  EXPECT_EQ(done["ok"], true) << done;
  modal.join();
  EXPECT_EQ(got.button, 0u);
  EXPECT_EQ(got.text, "a@x.org");
  EXPECT_EQ(got.path, std::filesystem::path("/media/u/D/f"));
  EXPECT_EQ(got.row, 1u);
  EXPECT_FALSE(h.dialogs->pending().has_value());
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
